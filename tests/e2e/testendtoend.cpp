#include "installedupdater.h"
#include "nginxserver.h"
#include "releaseserver.h"
#include "sampleproduct.h"
#include "treestate.h"
#include "updaterprocess.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

// The real updater processes against nginx: releases published with vxsign and
// vxpublish, an installation of release A on disk, and a run that must end with the
// installation exactly as release B, or, when something is wrong on the way, exactly
// as A.
class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void clientUpdateBringsAToB_data();
    void clientUpdateBringsAToB();
    void faultLeavesAAsItWas_data();
    void faultLeavesAAsItWas();
    void updaterUpdatesItselfThenTheClient();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Serves the published tree as it was published.
    void serve();
    // A fresh installation of release A for one test row, with its updater and a locally
    // modified manual; returns the installation directory.
    QString installA(const QString &runDir, const QString &updaterFiles);
    bool publishClient(ReleaseServer &server, int version, const QString &release, const QString &previous);

    QTemporaryDir m_dir;
    SampleProduct m_product{m_dir.filePath("product")};
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<ReleaseServer> m_served;
};

namespace {

constexpr int kClientVersion = 2;
constexpr int kFixedVersion = 3;
constexpr int kTwoStepVersion = 4;
const QString kSection = QStringLiteral("files");
const QString kClientArgs = QStringLiteral("--clientupdate client_linux_amd64 %1 #");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The directive of a preprocessed LZMA2 file: its third varint.
int directive(const QByteArray &packed)
{
    int pos = 0;
    quint32 value = 0;
    for (int field = 0; field < 3; ++field) {
        value = 0;
        for (int shift = 0; pos < packed.size(); shift += 7) {
            const quint8 byte = quint8(packed[pos++]);
            value |= quint32(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
    }
    return int(value);
}

} // namespace

void TestEndToEnd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The modes the updater gives new files follow from it.
    ::umask(022);
    QVERIFY2(m_product.build(), qPrintable(m_product.error()));

    // The updater as installed, and a second version of it for the self-update.
    const QString updater1 = writeInstalledUpdater(path("updater1"));
    QVERIFY2(updater1.isEmpty(), qPrintable(updater1));
    const QString updater2 = writeSecondUpdater(path("updater1"), path("updater2"));
    QVERIFY2(updater2.isEmpty(), qPrintable(updater2));

    // Client release B as version 2. The self-update's version 4 holds the updater's
    // release and a client release that carries the new updater; the version server
    // offers it.
    QVERIFY(copyTree(m_product.releaseA(), path("A+updater1")) &&
            copyTree(path("updater1"), path("A+updater1")));
    QVERIFY(copyTree(m_product.releaseB(), path("B+updater2")) &&
            copyTree(path("updater2"), path("B+updater2")));
    ReleaseServer pristine(path("pristine"), TESTKEY_PRIV);
    QVERIFY(publishClient(pristine, kClientVersion, m_product.releaseB(), m_product.releaseA()));
    QVERIFY(publishClient(pristine, kTwoStepVersion, path("B+updater2"), path("A+updater1")));
    QVERIFY2(
        pristine.publish(path("updater2"), kTwoStepVersion, {"--updater", "--previous", path("updater1")}),
        qPrintable(pristine.error()));
    QVERIFY2(pristine.offer(kTwoStepVersion, "3.2.0"), qPrintable(pristine.error()));

    QProcess keygen;
    keygen.start(VXSIGN, {"keygen", path("other.priv"), path("other.pub")});
    QVERIFY(keygen.waitForFinished(60000) && keygen.exitCode() == 0);

    m_served = std::make_unique<ReleaseServer>(path("served"), TESTKEY_PRIV);
    m_nginx = std::make_unique<NginxServer>(path("served"), path("nginx"));
    QVERIFY2(m_nginx->start(), qPrintable(m_nginx->errorText()));
}

void TestEndToEnd::cleanupTestCase()
{
    m_nginx.reset();
}

bool TestEndToEnd::publishClient(ReleaseServer &server, int version, const QString &release,
                                 const QString &previous)
{
    const QString ini = ReleaseServer::kClientIni;
    const bool published =
        server.publish(release, version,
                       {"--previous", previous, "--preinstall", "preinstall.sh check quiet", "--postinstall",
                        "postinstall.sh"}) &&
        // What vxpublish wrote passes its own check as a client would make it.
        server.verify(version, {previous}) &&
        // The install commands run from the temporary directory, where only plain files land.
        server.servePlain(version, ini, kSection, release, "preinstall.sh") &&
        server.servePlain(version, ini, kSection, release, "postinstall.sh") &&
        server.servePlain(version, ini, kSection, release, "notes.txt") &&
        server.serveGzip(version, ini, kSection, release, "data/table.dat") &&
        server.editIni(version, ini, [](QSettings &settings) {
            settings.remove("delete");
            settings.beginGroup("delete");
            // Every kind of delete line: deleted below 10 and at 12 (2: a directory with all
            // it holds; a value that is no number counts as 0), kept at 10, 11 and 13, and
            // nothing for a path that is not installed.
            const QList<QPair<QString, QString>> lines = {
                {"obsolete.txt", "0"},  {"old5.txt", "5"},    {"legacy12.txt", "12"},
                {"textvalue.txt", "x"}, {"plugins", "2"},     {"keep10.txt", "10"},
                {"keep11.txt", "11"},   {"keep13.txt", "13"}, {"missing.txt", "0"}};
            for (const auto &line : lines)
                settings.setValue(line.first, line.second);
            settings.endGroup();
        });
    if (!published)
        qWarning() << server.error();
    return published;
}

void TestEndToEnd::serve()
{
    QVERIFY(QDir(path("served")).removeRecursively());
    QVERIFY(copyTree(path("pristine"), path("served")));
}

QString TestEndToEnd::installA(const QString &runDir, const QString &updaterFiles)
{
    const QString install = runDir + "/install";
    copyTree(m_product.releaseA(), install);
    copyTree(updaterFiles, install);
    // Changed by its user: no patch fits it any more, so it must come whole.
    QFile manual(install + "/docs/manual.txt");
    manual.open(QIODevice::Append);
    manual.write("A note of the user.\n");
    manual.close();
    // Modes of their own: kept by the update when it leaves the file alone or replaces it,
    // except that nobody but the owner may write a replaced file.
    QFile::setPermissions(install + "/keep10.txt", QFile::ReadOwner | QFile::WriteOwner);
    QFile::setPermissions(install + "/docs/manual.txt", QFile::ReadOwner | QFile::WriteOwner);
    QFile::setPermissions(install + "/notes.txt", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                      QFile::WriteGroup | QFile::ReadOther |
                                                      QFile::WriteOther);
    return install;
}

void TestEndToEnd::clientUpdateBringsAToB_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("install commands succeed") << false;
    QTest::newRow("post-install command asks for a restart") << true;
}

void TestEndToEnd::clientUpdateBringsAToB()
{
    QFETCH(bool, restart);
    serve();
    if (restart)
        QVERIFY(m_served->editIni(kClientVersion, ReleaseServer::kClientIni, [](QSettings &ini) {
            ini.setValue("postinstall/postinstall.sh", QStringList{"linux64", "restart"});
        }));
    const QString runDir = path(QString("client-%1").arg(restart));
    const QString install = installA(runDir, path("updater1"));
    QStringList expected =
        expectedTreeAfter(install, m_product.releaseB(), {"preinstall.sh"}) + updaterState(install);
    expected.sort();
    const int requestsBefore = m_nginx->requests().size();

    UpdaterProcess updater(runDir, m_nginx->url(""));
    QVERIFY(explained(updater.run(install + "/update", kClientArgs.arg(kClientVersion).split(' ')) ==
                          UpdaterProcess::Outcome::Exited,
                      updater));
    QVERIFY(explained(updater.exitCode() == 0, updater));
    // The process ends at the restart question, before the session is cleaned up: its
    // record stays.
    const QStringList after = treeState(install, restart ? QStringList{"update.ini"} : QStringList());
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
    QCOMPARE(readAll(updater.tempDir() + "/preinstall-ran"), QByteArray("--check --quiet\n"));

    if (restart) {
        // The restart question was answered No: the client is told to check again and
        // is not started.
        QVERIFY(explained(updater.boxes().join('\n').startsWith("Confirm reboot\t"), updater));
        QVERIFY(QFileInfo::exists(updater.tempDir() + "/vx3_force_update_check"));
        QVERIFY(!QFileInfo::exists(updater.tempDir() + "/postinstall-ran"));
        QVERIFY(explained(!updater.log().contains("startVx3Client"), updater));
        return;
    }
    QCOMPARE(readAll(updater.tempDir() + "/postinstall-ran"), QByteArray("\n"));
    QTRY_COMPARE_WITH_TIMEOUT(readAll(updater.tempDir() + "/client-started"), "B " + install.toUtf8() + "\n",
                              20000);
    // The session is over: its record and its temporary files are gone.
    QVERIFY(!QFileInfo::exists(install + "/update.ini"));
    QCOMPARE(QDir(updater.tempDir()).entryList({"voxtrelle_temp_*"}, QDir::Dirs), QStringList());

    // Only what changed travelled: the programs and the library as patches, the manual
    // its user changed whole, and the rest in every form a file can be served in.
    QStringList requests = m_nginx->requests().mid(requestsBefore);
    requests.sort();
    const QString v = QString("GET /%1/").arg(kClientVersion);
    QCOMPARE(
        requests,
        QStringList(
            {v + "files/bin/vxhelper._lzma2_ 200", v + "files/data/big.bin._lzma2_ 200",
             v + "files/data/table.dat.gz 200", v + "files/docs/changes.txt._lzma2_ 200",
             v + "files/docs/manual.txt._lzma2_ 200", v + "files/lib/libvxsample.so_1_patch_ 200",
             v + "files/notes.txt 200", v + "files/postinstall.sh 200", v + "files/preinstall.sh 200",
             v + "files/vx3client_linux_amd64_1_patch_ 200", v + "files/vx3client_runscript.sh._lzma2_ 200",
             v + "vx3_client_linux_amd64.ini._lzma2_ 200", v + "vx3_client_linux_amd64.ini.sig 200"}));
    // The programs went through the disassemblers, the texts did not.
    QCOMPARE(directive(readAll(m_served->servedPath(kClientVersion, kSection, "bin/vxhelper._lzma2_"))), 2);
    QCOMPARE(directive(readAll(m_served->servedPath(kClientVersion, kSection, "docs/changes.txt._lzma2_"))),
             1);
}

void TestEndToEnd::faultLeavesAAsItWas_data()
{
    QTest::addColumn<QString>("fault");
    // A line of the updater's log or of nginx's that shows the fault was met.
    QTest::addColumn<QString>("evidence");
    // The version the run after the fault asks for: a broken release that was signed
    // stays broken, and its maker publishes a new version instead.
    QTest::addColumn<int>("fixedVersion");
    QTest::newRow("product ini signed with another key")
        << "signature"
        << "Failed to verify product ini, aborting" << kClientVersion;
    QTest::newRow("shipped updater, release signed with the test key")
        << "shipped"
        << "Failed to verify product ini, aborting" << kClientVersion;
    QTest::newRow("one file answers 404") << "404"
                                          << "/files/docs/changes.txt._lzma2_ 404" << kClientVersion;
    QTest::newRow("one file with a wrong digest") << "digest"
                                                  << "Signature check failed for" << kClientVersion;
    QTest::newRow("corrupt patch") << "patch"
                                   << "Patch result false" << kFixedVersion;
    QTest::newRow("failing pre-install command") << "preinstall"
                                                 << "Process exit code: 1" << kClientVersion;
    QTest::newRow("disk full while replacing") << "disk"
                                               << "big.bin\" false" << kClientVersion;
}

void TestEndToEnd::faultLeavesAAsItWas()
{
    QFETCH(QString, fault);
    QFETCH(QString, evidence);
    QFETCH(int, fixedVersion);
    serve();
    const QString ini = ReleaseServer::kClientIni;
    const QString runDir = path("fault-" + fault);
    const QString install = installA(runDir, path("updater1"));
    UpdaterProcess updater(runDir, m_nginx->url(""));
    if (fault == "signature") {
        QVERIFY(m_served->editIni(
            kClientVersion, ini, [](QSettings &) {}, path("other.priv")));
    } else if (fault == "shipped") {
        QVERIFY(QFile::remove(install + "/update") && QFile::copy(UPDATE_SHIPPED, install + "/update"));
    } else if (fault == "404") {
        QVERIFY(QFile::remove(m_served->servedPath(kClientVersion, kSection, "docs/changes.txt._lzma2_")));
    } else if (fault == "digest") {
        QFile notes(m_served->servedPath(kClientVersion, kSection, "notes.txt"));
        const QByteArray served = readAll(notes.fileName());
        QVERIFY(notes.open(QIODevice::WriteOnly | QIODevice::Truncate));
        notes.write(QByteArray(served).replace("B", "X"));
    } else if (fault == "patch") {
        const QString key = m_served->patchKey(kClientVersion, ini, kSection, "vx3client_linux_amd64");
        QVERIFY(!key.isEmpty());
        QByteArray patch = readAll(m_served->servedPath(kClientVersion, kSection, key));
        for (int i = patch.size() / 2; i < patch.size(); i += 7)
            patch[i] = char(patch[i] ^ 0x5a);
        QVERIFY(m_served->replaceServedFile(kClientVersion, ini, kSection, key, patch));
    } else if (fault == "preinstall") {
        QVERIFY(QFile(updater.tempDir() + "/preinstall-fails").open(QIODevice::WriteOnly));
    } else if (fault == "disk") {
        // Larger than every download, smaller than data/big.bin installed.
        updater.setFileSizeLimit(1 << 20);
    }
    const QStringList before = treeState(install);
    const int requestsBefore = m_nginx->requests().size();

    QVERIFY(explained(updater.run(install + "/update", kClientArgs.arg(kClientVersion).split(' ')) ==
                          UpdaterProcess::Outcome::Cancelled,
                      updater));
    // The session record stays for the next run; nothing else has changed.
    const QStringList afterFault = treeState(install, {"update.ini"});
    QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));
    const QString logs = updater.log() + m_nginx->requests().mid(requestsBefore).join('\n');
    QVERIFY(explained(logs.contains(evidence), updater));

    // With the fault gone, the next run ends at B.
    serve();
    if (fixedVersion != kClientVersion)
        QVERIFY(copyTree(path("pristine/%1").arg(kClientVersion), path("served/%1").arg(fixedVersion)));
    QFile::remove(updater.tempDir() + "/preinstall-fails");
    updater.setFileSizeLimit(0);
    QVERIFY(QFile::remove(install + "/update") && QFile::copy(path("updater1/update"), install + "/update"));
    QStringList expected =
        expectedTreeAfter(install, m_product.releaseB(), {"preinstall.sh"}) + updaterState(install);
    expected.sort();
    QVERIFY(explained(updater.run(install + "/update", kClientArgs.arg(fixedVersion).split(' ')) ==
                          UpdaterProcess::Outcome::Exited,
                      updater));
    QVERIFY(explained(updater.exitCode() == 0, updater));
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(updater.tempDir() + "/client-started"), 20000);
}

void TestEndToEnd::updaterUpdatesItselfThenTheClient()
{
    serve();
    const QString runDir = path("two-step");
    const QString install = installA(runDir, path("updater1"));
    QStringList expected = expectedTreeAfter(install, path("B+updater2"), {"preinstall.sh"});
    const int requestsBefore = m_nginx->requests().size();

    UpdaterProcess updater(runDir, m_nginx->url(""));
    // Started as a user would, without arguments: the updater asks the version server,
    // updates itself first and hands over.
    QVERIFY(explained(updater.run(install + "/update", {}) == UpdaterProcess::Outcome::Exited, updater));
    QVERIFY(explained(updater.exitCode() == 0, updater));
    // Step two runs the new updater from the session's temporary directory; it updates
    // the client, which it starts at the end.
    QTRY_COMPARE_WITH_TIMEOUT(readAll(updater.tempDir() + "/client-started"), "B " + install.toUtf8() + "\n",
                              120000);
    QTRY_VERIFY_WITH_TIMEOUT(!processRunsBelow(updater.tempDir()), 30000);
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
    QVERIFY(!QFileInfo::exists(install + "/update.ini"));

    // The version came from the version server; step one read the updater's ini, step
    // two the client's of the same version.
    const QString v = QString("GET /%1/").arg(kTwoStepVersion);
    const QStringList requests = m_nginx->requests().mid(requestsBefore);
    QCOMPARE(requests.first(), QString("GET /vx3-client-2 200"));
    QVERIFY(requests.contains(v + "update_linux_amd64.ini._lzma2_ 200"));
    QVERIFY(requests.contains(v + "updater/update_1_patch_ 200"));
    QVERIFY(requests.contains(v + "vx3_client_linux_amd64.ini._lzma2_ 200"));
    QVERIFY(requests.indexOf(v + "update_linux_amd64.ini._lzma2_ 200") <
            requests.indexOf(v + "vx3_client_linux_amd64.ini._lzma2_ 200"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "testendtoend.moc"

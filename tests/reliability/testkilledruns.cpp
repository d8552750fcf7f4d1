#include "installedupdater.h"
#include "nginxserver.h"
#include "releaseserver.h"
#include "sampleproduct.h"
#include "treestate.h"
#include "updaterprocess.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

// The real updater killed outright, as by a crash or a power cut, at chosen steps of a
// client update from release A to B and of both steps of a self-update: while
// downloading, while a new file is written beside the installed one, between keeping
// the installed file's old copy and putting the new one in place, while deleting and
// while an install command runs. After each kill every installed file is A's or B's,
// whole; the next ordinary run brings the installation to B.
class TestKilledRuns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedRunIsFinishedByTheNext_data();
    void killedRunIsFinishedByTheNext();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool publishClient(ReleaseServer &server, int version, const QString &release, const QString &previous);
    // The files below install that are neither A's nor B's file of the same path (nor
    // a new file written beside an installed one), one line each.
    QStringList unwholeFiles(const QString &install, const QString &releaseA, const QString &releaseB) const;
    // The files of release that are not below install.
    static QStringList missingFiles(const QString &install, const QString &release);
    // The last path in list order of a file of release that install does not hold as
    // release does.
    static QString lastFileNotYetB(const QString &install, const QString &release);

    QTemporaryDir m_dir;
    SampleProduct m_product{m_dir.filePath("product")};
    std::unique_ptr<NginxServer> m_nginx;
};

namespace {

constexpr int kClientVersion = 2;
constexpr int kTwoStepVersion = 4;
constexpr int kRunTimeoutMs = 180000;
// Every file of B fits below this size but data/big.bin (4 MiB): a run given it as the
// limit on what it writes fails in the replacing stage.
constexpr qint64 kBigFileDoesNotFit = 2 << 20;
const QString kSection = QStringLiteral("files");
// Where the updater writes a new file before it takes the installed name.
const QString kStagedSuffix = QStringLiteral(".vx-new");

QStringList clientArgs()
{
    return {"--clientupdate", "client_linux_amd64", QString::number(kClientVersion), "#"};
}

QByteArray digestOf(const QString &file)
{
    QFile in(file);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    return in.open(QIODevice::ReadOnly) && hash.addData(&in) ? hash.result() : QByteArray();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestKilledRuns::initTestCase()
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
    QVERIFY(copyTree(m_product.releaseA(), path("A+updater1")) &&
            copyTree(path("updater1"), path("A+updater1")));
    QVERIFY(copyTree(m_product.releaseB(), path("B+updater1")) &&
            copyTree(path("updater1"), path("B+updater1")));
    QVERIFY(copyTree(m_product.releaseB(), path("B+updater2")) &&
            copyTree(path("updater2"), path("B+updater2")));

    // Client release B as version 2; version 4 holds a new updater and a client release
    // that carries it, and the version server offers it.
    ReleaseServer server(path("served"), TESTKEY_PRIV);
    QVERIFY(publishClient(server, kClientVersion, m_product.releaseB(), m_product.releaseA()));
    QVERIFY(publishClient(server, kTwoStepVersion, path("B+updater2"), path("A+updater1")));
    QVERIFY2(server.publish(path("updater2"), kTwoStepVersion, {"--updater", "--previous", path("updater1")}),
             qPrintable(server.error()));
    QVERIFY2(server.offer(kTwoStepVersion, "3.2.0"), qPrintable(server.error()));

    m_nginx = std::make_unique<NginxServer>(path("served"), path("nginx"));
    QVERIFY2(m_nginx->start(), qPrintable(m_nginx->errorText()));
}

void TestKilledRuns::cleanupTestCase()
{
    m_nginx.reset();
}

bool TestKilledRuns::publishClient(ReleaseServer &server, int version, const QString &release,
                                   const QString &previous)
{
    const QString ini = ReleaseServer::kClientIni;
    const bool published =
        server.publish(release, version,
                       {"--previous", previous, "--preinstall", "preinstall.sh check quiet", "--postinstall",
                        "postinstall.sh"}) &&
        // The install commands run from the temporary directory, where only plain files land.
        server.servePlain(version, ini, kSection, release, "preinstall.sh") &&
        server.servePlain(version, ini, kSection, release, "postinstall.sh") &&
        server.servePlain(version, ini, kSection, release, "notes.txt") &&
        // Unpacked block by block, so that a run can end inside it.
        server.serveGzip(version, ini, kSection, release, "data/table.dat");
    if (!published)
        qWarning() << server.error();
    return published;
}

QStringList TestKilledRuns::unwholeFiles(const QString &install, const QString &releaseA,
                                         const QString &releaseB) const
{
    QStringList lines;
    QDirIterator it(install, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(install).relativeFilePath(file);
        if (relative == "update.ini" || relative.endsWith(kStagedSuffix))
            continue;
        const QByteArray digest = digestOf(file);
        const bool whole =
            (QFileInfo::exists(releaseA + "/" + relative) && digest == digestOf(releaseA + "/" + relative)) ||
            (QFileInfo::exists(releaseB + "/" + relative) && digest == digestOf(releaseB + "/" + relative));
        if (!whole)
            lines << relative + " (" + QString::number(QFileInfo(file).size()) + " bytes)";
    }
    return lines;
}

QStringList TestKilledRuns::missingFiles(const QString &install, const QString &release)
{
    QStringList missing;
    QDirIterator it(release, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(release).relativeFilePath(it.next());
        if (!QFileInfo::exists(install + "/" + relative))
            missing << relative;
    }
    return missing;
}

QString TestKilledRuns::lastFileNotYetB(const QString &install, const QString &release)
{
    QStringList paths;
    QDirIterator it(release, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(release).relativeFilePath(it.next());
    paths.sort();
    for (auto path = paths.crbegin(); path != paths.crend(); ++path)
        if (digestOf(install + "/" + *path) != digestOf(release + "/" + *path))
            return *path;
    return QString();
}

void TestKilledRuns::killedRunIsFinishedByTheNext_data()
{
    // Step name and count as the test updater reads them from VX_TEST_KILL_AT: it kills
    // itself the count-th time it reaches the step.
    QTest::addColumn<QString>("killAt");
    // Started without arguments, the updater updates itself to version 4 first and its
    // successor updates the client; otherwise a client update to version 2.
    QTest::addColumn<bool>("twoStep");
    // The killed run fails in the replacing stage and is killed while it undoes.
    QTest::addColumn<bool>("killedWhileUndoing");
    // A run after the killed one that continues its session and fails in the replacing
    // stage, whose undo must bring back what it replaced, before the run that finishes.
    QTest::addColumn<bool>("failedRetry");

    QTest::newRow("downloading the product ini") << "download:1" << false << false << false;
    QTest::newRow("downloading the files") << "download:6" << false << false << false;
    QTest::newRow("product ini unpacked") << "written:1" << false << false << false;
    QTest::newRow("pre-install command running") << "command:1" << false << false << false;
    QTest::newRow("a new file written beside the installed one") << "written:3" << false << false << false;
    QTest::newRow("inside a new file being written") << "unpack:1" << false << false << false;
    QTest::newRow("first old copy kept, new file not in place") << "aside:1" << false << false << false;
    QTest::newRow("third old copy kept, new file not in place") << "aside:3" << false << false << false;
    QTest::newRow("first new file in place") << "placed:1" << false << false << false;
    QTest::newRow("fifth new file in place") << "placed:5" << false << false << false;
    QTest::newRow("first obsolete file deleted") << "delete:1" << false << false << false;
    QTest::newRow("third obsolete file deleted") << "delete:3" << false << false << false;
    QTest::newRow("post-install command running") << "command:2" << false << false << false;
    // The original of a file being written must survive a retry that fails and undoes.
    QTest::newRow("inside a new file being written, retry fails") << "unpack:1" << false << false << true;
    QTest::newRow("old copy kept, retry fails") << "aside:2" << false << false << true;

    // The only moment an installed name is empty: between moving the new file out of the
    // way and the old copy back.
    QTest::newRow("undoing a failed run: first step") << "undo:1" << false << true << false;
    QTest::newRow("undoing a failed run: third step") << "undo:3" << false << true << false;
    QTest::newRow("undoing a failed run, retry fails") << "undo:1" << false << true << true;

    QTest::newRow("step one downloading") << "download:2" << true << false << false;
    QTest::newRow("step one: new updater written") << "written:2" << true << false << false;
    QTest::newRow("step two: old copy kept, new file not in place") << "aside:2" << true << false << false;
    QTest::newRow("step two: new file in place") << "placed:4" << true << false << false;
    QTest::newRow("step two: pre-install command running") << "command:1" << true << false << false;
}

void TestKilledRuns::killedRunIsFinishedByTheNext()
{
    QFETCH(QString, killAt);
    QFETCH(bool, twoStep);
    QFETCH(bool, killedWhileUndoing);
    QFETCH(bool, failedRetry);
    const QString runDir =
        path("run-" + QString(QTest::currentDataTag()).replace(QRegExp("[^a-z0-9]+"), "-"));
    const QString install = runDir + "/install";
    QVERIFY(copyTree(path("A+updater1"), install));
    const QString releaseB = path(twoStep ? "B+updater2" : "B+updater1");
    QStringList expected =
        twoStep ? expectedTreeAfter(install, releaseB, {"preinstall.sh"})
                : expectedTreeAfter(install, m_product.releaseB(), {"preinstall.sh"}) + updaterState(install);
    expected.sort();
    const QStringList args = twoStep ? QStringList() : clientArgs();
    const QString killed = "Killed at " + killAt;

    UpdaterProcess updater(runDir, m_nginx->url(""));
    updater.setEnvironmentVariable("VX_TEST_KILL_AT", killAt);
    if (killedWhileUndoing)
        updater.setFileSizeLimit(kBigFileDoesNotFit);
    updater.run(install + "/update", args, kRunTimeoutMs);
    // A kill in step two comes after step one has handed over and ended.
    const auto wasKilled = [&] { return updater.log().contains(killed); };
    QVERIFY(explained(wasKilled() || (twoStep && QTest::qWaitFor(wasKilled, 120000)), updater,
                      "never " + killed));
    QTRY_VERIFY_WITH_TIMEOUT(!processRunsBelow(updater.tempDir()), 30000);
    const QStringList unwhole = unwholeFiles(install, path("A+updater1"), releaseB);
    QVERIFY(explained(unwhole.isEmpty(), updater, "not whole: " + unwhole.join(", ")));

    if (failedRetry) {
        // The files the killed run had put in place stay; the new files it left half
        // written are removed before the retry looks at the installation.
        QStringList afterKill;
        for (const QString &line : treeState(install, {"update.ini"}))
            if (!line.section(' ', 0, 0).endsWith(kStagedSuffix))
                afterKill << line;
        // A directory where the retry writes the new version of the last file it replaces
        // fails it after it has put the others in place: it must undo them all.
        // A new version the killed run left there goes, as the retry would remove it.
        const QString blocker = lastFileNotYetB(install, releaseB) + kStagedSuffix;
        QFile::remove(install + "/" + blocker);
        QVERIFY(QDir().mkpath(install + "/" + blocker));
        UpdaterProcess retry(runDir, m_nginx->url(""));
        QVERIFY(explained(retry.run(install + "/update", args, kRunTimeoutMs) ==
                              UpdaterProcess::Outcome::Cancelled,
                          retry));
        QVERIFY(QDir(install).rmdir(blocker));
        // Its undo brings back every file it replaced as it found it, and what the killed
        // run had set aside comes back before: no file of A is lost, none is in part.
        const QStringList afterUndo = treeState(install, {"update.ini"});
        QStringList changed;
        for (const QString &line : qAsConst(afterKill))
            if (!afterUndo.contains(line))
                changed << line;
        QVERIFY(explained(changed.isEmpty(), retry, "changed: " + changed.join(", ")));
        const QStringList missing = missingFiles(install, path("A+updater1"));
        QVERIFY(explained(missing.isEmpty(), retry, "lost: " + missing.join(", ")));
        const QStringList unwholeAfterUndo = unwholeFiles(install, path("A+updater1"), releaseB);
        QVERIFY(explained(unwholeAfterUndo.isEmpty(), retry, "not whole: " + unwholeAfterUndo.join(", ")));
    }

    QFile::remove(updater.tempDir() + "/client-started");
    UpdaterProcess rerun(runDir, m_nginx->url(""));
    QVERIFY(explained(rerun.run(install + "/update", args, kRunTimeoutMs) == UpdaterProcess::Outcome::Exited,
                      rerun));
    QVERIFY(explained(rerun.exitCode() == 0, rerun));
    QTRY_COMPARE_WITH_TIMEOUT(readAll(rerun.tempDir() + "/client-started"), "B " + install.toUtf8() + "\n",
                              120000);
    QTRY_VERIFY_WITH_TIMEOUT(!processRunsBelow(rerun.tempDir()), 30000);
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, rerun, treeDiff(after, expected)));
}

QTEST_GUILESS_MAIN(TestKilledRuns)
#include "testkilledruns.moc"

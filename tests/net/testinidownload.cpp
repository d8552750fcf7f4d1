/*
 * Runs the product ini download stage end to end against a local HTTP server. Each data row seeds
 * a temporary directory with some mix of ini and signature, sets what the server sends for the
 * packed ini and the signature, and runs the stage under a Configuration that points at that
 * server. It then checks the final state, the exact request paths in order, the sub-task weights,
 * the progress ceiling and the stage's own messages. Signatures come from the signing tool run as
 * a separate process, so initTestCase must run first: it makes the key pair that every signature
 * and the stage's public key depend on.
 */
#include "patcherfixtures.h"
#include "pipeline/crypto.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "preprocessedfile.h"
#include "productini/productini.h"
#include "shell/configuration.h"
#include "streams.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

// These bytes are served packed and are expected on disk after success; a good signature is made
// over exactly these bytes.
const QByteArray kIni = "[files]\na.txt=0123::4\n";

} // namespace

// The product ini stage against a local update server, with a key pair made by
// the signing tool for this run.
class TestIniDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fetchesWhatIsMissing_data();
    void fetchesWhatIsMissing();

private:
    QString path(const QString &name) const { return m_keys.filePath(name); }
    // Fails the current test if the tool runs longer than 60 seconds or exits nonzero; the QVERIFY
    // and QCOMPARE macros return from this helper only, so the caller carries on.
    void vxsign(const QStringList &args) const;
    // Returns an empty array when the file can't be opened, so a missing file compares as empty
    // instead of failing here.
    QByteArray readAll(const QString &file) const;
    void writeAll(const QString &file, const QByteArray &content) const;
    // The signature of content under the run's key.
    QByteArray signatureOf(const QByteArray &content) const;

    // Holds the key pair and the scratch file used for signing for the whole run; initTestCase
    // also makes it the config directory.
    QTemporaryDir m_keys;
};

void TestIniDownload::vxsign(const QStringList &args) const
{
    QProcess p;
    p.start(VXSIGN, args);
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
}

QByteArray TestIniDownload::readAll(const QString &file) const
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestIniDownload::writeAll(const QString &file, const QByteArray &content) const
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray TestIniDownload::signatureOf(const QByteArray &content) const
{
    // The tool writes its signature beside the input as the input's name plus ".sig". Each call
    // overwrites the same scratch file, so this is not reentrant.
    writeAll(path("signed"), content);
    vxsign({"sign", path("key.priv"), path("signed")});
    return readAll(path("signed.sig"));
}

void TestIniDownload::initTestCase()
{
    QVERIFY(m_keys.isValid());
    // No update.ini of the machine's user may choose a channel or version.
    qputenv("VX3_CONFIG_DIR", m_keys.path().toUtf8());
    registerCrypto();
    // The pair is made once for all rows; key.pub is handed to each stage.
    vxsign({"keygen", path("key.priv"), path("key.pub")});
}

void TestIniDownload::fetchesWhatIsMissing_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<QStringList>("present"); // "ini", "stale ini", "sig": already in the temporary directory
    QTest::addColumn<QString>("serverPacked"); // "good", "garbage", "bomb", "huge" or "missing"
    QTest::addColumn<bool>("goodSignature");
    QTest::addColumn<QStringList>("requests"); // %1: the ini name
    QTest::addColumn<QString>("weights");      // of the sub-tasks, in order
    QTest::addColumn<QStringList>("messages"); // the stage's own and its ending; %T: temporary directory
    QTest::addColumn<bool>("succeeds");

    const QString packedPath = "/images/7/%1._lzma2_";
    const QString sigPath = "/images/7/%1.sig";
    // These are the weights when all four sub-tasks exist; they sum to one.
    const QString all = "0.3333 0.0000 0.3333 0.3334";
    QTest::newRow("client, nothing there")
        << true << QStringList() << "good" << true << QStringList{packedPath, sigPath} << all << QStringList()
        << true;
    QTest::newRow("updater, nothing there")
        << false << QStringList() << "good" << true << QStringList{packedPath, sigPath} << all
        << QStringList() << true;
    // The server has no packed ini, so success shows that only the signature was requested.
    QTest::newRow("ini there, signature missing")
        << true << QStringList{"ini"} << "missing" << true << QStringList{sigPath} << "0.3333 0.6667"
        << QStringList() << true;
    QTest::newRow("signature there, ini missing")
        << true << QStringList{"sig"} << "good" << true << QStringList{packedPath} << "0.3333 0.0000 0.6667"
        << QStringList() << true;
    // Any request would fail here, so success shows the stage fetched nothing and ran a single
    // sub-task of full weight.
    QTest::newRow("both there: no request") << true << QStringList{"ini", "sig"} << "missing" << true
                                            << QStringList() << "1.0000" << QStringList() << true;
    QTest::newRow("signature of something else")
        << true << QStringList() << "good" << false << QStringList{packedPath, sigPath} << all
        << QStringList{"Signature check failed for %T/%1", "Could not verify the product ini file. Aborting"}
        << false;
    // The signature is good for kIni, so the stale bytes fail the check; the stage then fetches
    // both files again and succeeds with the fresh ones.
    QTest::newRow("stale ini left by an earlier try is fetched once more")
        << true << QStringList{"stale ini", "sig"} << "good" << true << QStringList{packedPath, sigPath}
        << all
        << QStringList{"Signature check failed for %T/%1", "The product ini in the temporary directory could "
                                                           "not be verified; downloading it again"}
        << true;
    QTest::newRow("stale ini and a server that sends the same: fails after one more fetch")
        << true << QStringList{"stale ini", "sig"} << "good" << false << QStringList{packedPath, sigPath}
        << all
        << QStringList{"Signature check failed for %T/%1",
                       "The product ini in the temporary directory could not be verified; downloading it "
                       "again",
                       "Signature check failed for %T/%1", "Could not verify the product ini file. Aborting"}
        << false;
    // The body is small enough on the wire but unpacks past kMaxIniSize, so the stage fails after
    // the packed file and never requests the signature.
    QTest::newRow("packed ini that unpacks past the limit")
        << true << QStringList() << "bomb" << true << QStringList{packedPath} << all
        << QStringList{"Could not unpack '%T/%1._lzma2_' to '%T/%1'"} << false;
    const QString tooLarge =
        "%1._lzma2_ sent more than the expected " + QString::number(kMaxPackedIniSize) + " bytes";
    // The oversized body is requested five times, with the same report each time, before the stage
    // gives up.
    QTest::newRow("packed ini larger than the limit")
        << true << QStringList() << "huge" << true
        << QStringList{packedPath, packedPath, packedPath, packedPath, packedPath} << all
        << QStringList{tooLarge, tooLarge, tooLarge, tooLarge, tooLarge, "Unable to download %1._lzma2_"}
        << false;
    QTest::newRow("packed ini that does not unpack")
        << true << QStringList() << "garbage" << true << QStringList{packedPath} << all
        << QStringList{"Could not unpack '%T/%1._lzma2_' to '%T/%1'"} << false;
}

void TestIniDownload::fetchesWhatIsMissing()
{
    QFETCH(bool, client);
    QFETCH(QStringList, present);
    QFETCH(QString, serverPacked);
    QFETCH(bool, goodSignature);
    QFETCH(QStringList, requests);
    QFETCH(QString, weights);
    QFETCH(QStringList, messages);
    QFETCH(bool, succeeds);

    const QString iniName = productIniName(client);
    QTemporaryDir temp;
    TestHttpServer server;
    QVERIFY(server.listen());
    // In rows with a bad signature, the signature is still well formed and made by the run's key,
    // but it covers other bytes, so it fails only because of the content.
    const QByteArray signature = signatureOf(goodSignature ? kIni : QByteArray("another ini"));
    const QHash<QString, QByteArray> packed = {
        {"good", packedLzma2(kIni)},
        {"garbage", "garbage"},
        // Small on the wire, far larger than any product ini once unpacked.
        {"bomb", packedLzma2(QByteArray(kMaxIniSize + 1, ' '))},
        {"huge", QByteArray(kMaxPackedIniSize + 1, 'x')},
    };
    // For "missing", no response is set, and the reply is whatever TestHttpServer gives for an
    // unknown path.
    if (serverPacked != "missing")
        server.setResponse("/images/7/" + iniName.toUtf8() + "._lzma2_",
                           TestHttpServer::Response::ok(packed.value(serverPacked)));
    server.setResponse("/images/7/" + iniName.toUtf8() + ".sig", TestHttpServer::Response::ok(signature));
    if (present.contains("ini"))
        writeAll(temp.filePath(iniName), kIni);
    // This overwrites any "ini" written above; no row sets both.
    if (present.contains("stale ini"))
        writeAll(temp.filePath(iniName), "[files]\nstale=1\n");
    if (present.contains("sig"))
        writeAll(temp.filePath(iniName + ".sig"), signature);

    Configuration config;
    // Client or updater mode decides iniName, and with it every path the server expects.
    QVERIFY(config.parseCommandLineOptions(client ? QStringList{"update", "--clientupdate", "client", "7"}
                                                  : QStringList{"update", "update", "7"}));
    QVERIFY(config.initalizeStart(temp.path(), temp.path()));
    // This is a static, so it holds for every stage built afterwards; each row points it at its
    // own server.
    Configuration::s_updateImagesUrl = server.url("/images/").toString();
    QNetworkAccessManager manager;
    // Keeps a system proxy from intercepting requests meant for the local server.
    manager.setProxy(QNetworkProxy::NoProxy);

    // 0.1 is the stage's share of the overall progress; it is checked below as the ceiling of
    // every update.
    IniDownloadTaskSpecification stage(&manager, &config, nullptr, 0.1);
    stage.setPublicKey(readAll(path("key.pub")));
    QStringList seen;
    connect(&stage, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    qreal highest = 0;
    connect(&stage, &TaskSpecification::updateProgress,
            [&highest](qreal done) { highest = qMax(highest, done); });
    stage.execute();
    // The stage works through the event loop, which this macro keeps running for up to 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(stage.state() != TaskSpecification::TASK_RUNNING, 30000);

    QCOMPARE(stage.state(), succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    // The stage's share of the run's progress bar is never overdrawn.
    QVERIFY2(highest <= 0.1 + 1e-9, qPrintable(QString::number(highest)));
    QStringList paths;
    for (const TestHttpServer::Request &r : server.requests())
        paths << QString::fromUtf8(r.path);
    // replaceInStrings changes requests in place. Count and order must match exactly, so repeated
    // fetches count.
    QCOMPARE(paths, requests.replaceInStrings("%1", iniName));
    QStringList subWeights;
    for (const TaskSpecification *task : stage.subTasks())
        subWeights << QString::number(task->weight(), 'f', 4);
    QCOMPARE(subWeights.join(' '), weights);
    // Downloads say what they fetch; the stage's own words come first and last.
    QCOMPARE(seen.value(0), QString("Download / check product ini"));
    // Drops each message starting with "Downloading ", then the title. For example, "Download /
    // check product ini", "Downloading x", "Signature check failed…" leaves only "Signature check
    // failed…".
    seen = seen.filter(QRegularExpression("^(?!Downloading )")).mid(1);
    QCOMPARE(seen, messages.replaceInStrings("%T", temp.path()).replaceInStrings("%1", iniName));
    if (succeeds) {
        // Both files must hold the good bytes, even in rows that began with a stale ini.
        QCOMPARE(readAll(temp.filePath(iniName)), kIni);
        QCOMPARE(readAll(temp.filePath(iniName + ".sig")), signature);
    }
}

QTEST_GUILESS_MAIN(TestIniDownload)
#include "testinidownload.moc"

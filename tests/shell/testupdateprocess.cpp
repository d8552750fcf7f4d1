/*
 * Runs the built update executable as a child process with an environment that confines it to a
 * temporary directory and to 127.0.0.1. The vxboxcloser plugin is loaded into it to answer and log
 * its message boxes. rejectsUnusableCommandLine checks that a bad version argument gives exit code
 * 1 and an "Invalid version nr" box. A log file is written only when a vx3_update_log file or
 * directory exists in TMPDIR. failedVersionCheckStartsNoSession checks that an unreachable,
 * missing or unreadable version answer gives exit code 1 and an error box, and that no session
 * directory is created, even while the box is held open.
 */
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built `update` executable with a private temporary directory.
class TestUpdateProcess : public QObject
{
    Q_OBJECT

private slots:
    void rejectsUnusableCommandLine_data();
    void rejectsUnusableCommandLine();
    void failedVersionCheckStartsNoSession_data();
    void failedVersionCheckStartsNoSession();
};

namespace {
// The environment of an `update` run that reaches nothing but 127.0.0.1 and
// answers its message boxes, logging them to `boxLog`.
QProcessEnvironment updateEnvironment(const QTemporaryDir &temp, const QString &versionUrl,
                                      const QString &boxLog)
{
    // Config and runtime directories are made inside the temporary directory, so the run writes
    // nothing outside it.
    const QString config = temp.filePath("config");
    const QString runtime = temp.filePath("runtime");
    QDir().mkdir(config);
    QDir().mkdir(runtime);
    // The runtime directory is made owner-only, as an XDG runtime directory is expected to be.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", temp.path());
    env.insert("VX3_CONFIG_DIR", config);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Its own single-instance name, apart from other updaters the tests run.
    env.insert("HOME", temp.path());
    env.insert("VX3_VERSION_URL", versionUrl);
    env.insert("VX3_BANNER_HOST", "127.0.0.1");
    // These three variables load the box-closing test plugin and tell it where to append one line
    // per box.
    env.insert("QT_PLUGIN_PATH", TEST_PLUGIN_PATH);
    env.insert("QT_QPA_GENERIC_PLUGINS", "vxboxcloser");
    env.insert("VX_TEST_BOX_LOG", boxLog);
    return env;
}

// Concatenates every file in the log directory, skipping any it cannot open; a missing directory
// gives an empty result.
QByteArray readLog(const QTemporaryDir &temp)
{
    const QDir logDir(temp.filePath("voxtrelle_update_log"));
    QByteArray all;
    for (const QString &name : logDir.entryList(QDir::Files)) {
        QFile log(logDir.filePath(name));
        if (log.open(QIODevice::ReadOnly))
            all += log.readAll();
    }
    return all;
}
} // namespace

void TestUpdateProcess::rejectsUnusableCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    // "file" and "dir" create vx3_update_log in TMPDIR as a plain file or as a directory, and
    // "none" creates nothing.
    QTest::addColumn<QString>("marker"); // none, file, dir
    QTest::addColumn<QByteArray>("box"); // title and text of the error box
    // Each box-log line is the title, a tab and the text, ended by a line feed.
    const QByteArray abc = "Error\tInvalid version nr (abc)\n";
    QTest::newRow("plain form, version not a number")
        << QStringList{"client_linux_amd64", "abc"} << "file" << abc;
    QTest::newRow("flag form, version not a number")
        << QStringList{"--clientupdate", "client_linux_amd64", "12x", "#"} << "file"
        << QByteArray("Error\tInvalid version nr (12x)\n");
    // A directory named vx3_update_log turns logging on just as a file does.
    QTest::newRow("marker is a directory") << QStringList{"client_linux_amd64", "abc"} << "dir" << abc;
    // Without the marker, the run must create no log directory and print nothing to stderr, yet
    // the box is still shown.
    QTest::newRow("no marker") << QStringList{"client_linux_amd64", "abc"} << "none" << abc;
}

void TestUpdateProcess::rejectsUnusableCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QString, marker);
    QFETCH(QByteArray, box);
    QTemporaryDir temp;
    if (marker == "file")
        QVERIFY(QFile(temp.filePath("vx3_update_log")).open(QIODevice::WriteOnly));
    else if (marker == "dir")
        QVERIFY(QDir().mkdir(temp.filePath("vx3_update_log")));

    QProcess update;
    const QString boxLog = temp.filePath("boxes");
    // The version URL is never meant to answer, since the command line is rejected before any
    // request.
    update.setProcessEnvironment(updateEnvironment(temp, "http://127.0.0.1:9/vx3-client-2", boxLog));
    update.start(UPDATE_EXECUTABLE, args);
    QVERIFY(update.waitForFinished(60000));
    QCOMPARE(update.exitStatus(), QProcess::NormalExit);
    QCOMPARE(update.exitCode(), 1);
    QFile boxes(boxLog);
    QVERIFY(boxes.open(QIODevice::ReadOnly));
    QCOMPARE(boxes.readAll(), box);

    const QDir logDir(temp.filePath("voxtrelle_update_log"));
    if (marker == "none") {
        QVERIFY(!logDir.exists());
        QCOMPARE(update.readAllStandardError(), QByteArray());
        return;
    }
    const QStringList logs = logDir.entryList(QDir::Files);
    // A single run writes exactly one log file.
    QCOMPARE(logs.size(), 1);
    QFile log(logDir.filePath(logs[0]));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    // Log lines carry tab-separated fields, with the level and the message at the end.
    QVERIFY(lines.first().endsWith("\t|\tDebug\t|\tVoxtrelle updater started"));
    QVERIFY2(lines.last().endsWith("\t|\tDebug\t|\tFailed to parse command line options, aborting"),
             lines.last().constData());
}

void TestUpdateProcess::failedVersionCheckStartsNoSession_data()
{
    // An empty answer selects the unreachable URL below instead of the test server.
    QTest::addColumn<QByteArray>("answer"); // empty: the server is not there
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("box");
    // The doubled backslash is the box log's escaped line feed: the box text itself has a line
    // break there.
    const QByteArray failed = "Error\tFailed to query latest client\\nversion from update server.\n";
    QTest::newRow("unreachable") << QByteArray() << 0 << failed;
    QTest::newRow("not found") << QByteArray("x") << 404 << failed;
    // A 200 answer whose body cannot be parsed must fail the same way as no answer at all.
    QTest::newRow("garbage") << QByteArray("\xff\xff\xff garbage") << 200 << failed;
}

// The error box stays open past the start delay, as it does for a user who
// reads it: the session must still not start, and the run must fail.
void TestUpdateProcess::failedVersionCheckStartsNoSession()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, box);
    QTemporaryDir temp;
    QVERIFY(QFile(temp.filePath("vx3_update_log")).open(QIODevice::WriteOnly));
    TestHttpServer server;
    QVERIFY(server.listen());
    server.setResponse("/versions", TestHttpServer::Response::withStatus(status, answer));
    const QString versionUrl =
        answer.isEmpty() ? QString("http://127.0.0.1:9/versions") : server.url("/versions").toString();

    QProcess update;
    const QString boxLog = temp.filePath("boxes");
    QProcessEnvironment env = updateEnvironment(temp, versionUrl, boxLog);
    // The box closer waits 3000 ms before answering, long enough for the start delay to pass while
    // the box is open.
    env.insert("VX_TEST_BOX_DELAY_MS", "3000");
    update.setProcessEnvironment(env);
    update.start(UPDATE_EXECUTABLE, {"--clientupdate"});
    QVERIFY(update.waitForStarted());
    // This polls with the event loop running instead of blocking in waitForFinished, so the
    // in-process TestHttpServer can answer the request.
    QTRY_VERIFY_WITH_TIMEOUT(update.state() == QProcess::NotRunning, 60000);
    QCOMPARE(update.exitStatus(), QProcess::NormalExit);
    QCOMPARE(update.exitCode(), 1);
    QFile boxes(boxLog);
    QVERIFY(boxes.open(QIODevice::ReadOnly));
    QCOMPARE(boxes.readAll(), box);
    const QByteArray log = readLog(temp);
    // "onStartUpdate" in the log proves that the start delay ran out while the box was still
    // showing.
    QVERIFY2(log.contains("onStartUpdate"), "the start delay must have passed while the box was open");
    QVERIFY2(!log.contains("Starting update"), log.constData());
    // A session would have created a voxtrelle_temp_* directory in TMPDIR, and there must be none.
    QCOMPARE(QDir(temp.path()).entryList({"voxtrelle_temp_*"}, QDir::Dirs), QStringList());
}

QTEST_GUILESS_MAIN(TestUpdateProcess)
#include "testupdateprocess.moc"

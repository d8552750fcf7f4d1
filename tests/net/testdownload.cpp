/*
 * Tests downloading single files and file lists from a local TestHttpServer that stands in for the
 * update image server, with faults such as error statuses, cut, reset or stalled connections,
 * trickles, surplus data and digest mismatches. init gives each test function a fresh temporary
 * directory, server, access manager and Configuration, and cleanup drops them again. The
 * configuration points the image URL at the server, so a remote path p is requested as
 * /images/1234/p. Single files go through DownloadTaskSpecification and lists through
 * DownloadFileListTaskSpecification; a Recorder captures their signals, so tests compare messages,
 * progress and the number of end signals.
 */
#include "pipeline/downloadfilelisttaskspecification.h"
#include "pipeline/downloadfiletaskspecification.h"
#include "pipeline/downloadtaskspecification.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "testhttpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using Response = TestHttpServer::Response;

namespace {

// Appears in every requested URL and is passed on the command line as the version being updated.
constexpr int kVersion = 1234;

// Deterministic bytes, so an expected body can be rebuilt anywhere: for example i=1 with seed 0
// gives 7. The i/251 term keeps the sequence from repeating every 256 bytes, and the seed makes
// files of equal size differ.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + seed * 13 + i / 251) % 256);
    return data;
}

// Lower-case hex, the digest form that DownloadEntry carries; the list test also passes upper-case
// digests.
QString sha512(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// The tests rely on this response delivering the first offset bytes of body and then sending
// nothing more on that connection.
Response stallAfter(const QByteArray &body, qint64 offset)
{
    Response r = Response::ok(body);
    r.fault = Response::Fault::StallAfter;
    r.faultOffset = offset;
    return r;
}

// Everything a task reports, in order.
struct Recorder
{
    QStringList messages;
    QStringList errors;
    QList<qreal> progress;
    // Counts finished and canceled together, so waiting for ends == 1 catches either end, and a
    // task that ended twice would show 2.
    int ends = 0;

    // The connections have no context object, so they stay in place until the task is destroyed.
    void attach(TaskSpecification *task)
    {
        QObject::connect(task, &TaskSpecification::message, [this](const QString &m) { messages << m; });
        QObject::connect(task, &TaskSpecification::error, [this](const QString &e) { errors << e; });
        QObject::connect(task, &TaskSpecification::updateProgress, [this](qreal p) { progress << p; });
        QObject::connect(task, &TaskSpecification::finished, [this] { ++ends; });
        QObject::connect(task, &TaskSpecification::canceled, [this] { ++ends; });
    }
    // Counts exact matches only, not prefixes.
    int count(const QString &text) const { return messages.count(text); }
};

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endsAsServerBehaves_data();
    void endsAsServerBehaves();
    void retriesAfterFifteenIdlePollsFromByteZero();
    void tricklesTimeOutLikeSilence_data();
    void tricklesTimeOutLikeSilence();
    void reportsExpectedSize_data();
    void reportsExpectedSize();
    void capsProgressAtOne();
    void cancelMidTransferLeavesNoFile();

    void downloadsListIntoTempDir();
    void emptyListNeedsNoDownloads();
    void failsWithoutRequestWhenTargetUnwritable();
    void rejectsFilesNotMatchingDigest_data();
    void rejectsFilesNotMatchingDigest();
    void siblingFailureAbortsRunningDownloads();
    void limitsParallelDownloads_data();
    void limitsParallelDownloads();
    void downloadsThroughConfiguredProxy();

private:
    // For example "files/data.bin" becomes "/images/1234/files/data.bin", the path under which the
    // server keys responses and counts requests.
    QString remoteUrlPath(const QString &remotePath) const
    {
        return QString("/images/%1/%2").arg(kVersion).arg(remotePath);
    }
    void serve(const QString &remotePath, const Response &response)
    {
        m_server->setResponse(remoteUrlPath(remotePath).toUtf8(), response);
    }
    int requests(const QString &remotePath) const
    {
        return m_server->requestCount(remoteUrlPath(remotePath).toUtf8());
    }
    // The temporary directory is also the configuration's temporary and installation directory, so
    // lists download their files here.
    QString local(const QString &name) const { return m_temp->filePath(name); }
    // A missing file reads as "<missing>", so it can never compare equal to an expected body, not
    // even an empty one.
    QByteArray readLocal(const QString &name) const
    {
        QFile f(local(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Writes the updater's own update.ini ([update] group) and re-reads the configuration.
    void writeUpdateIni(const QString &key, const QString &value);
    void makeConfiguration();
    // Drives the download counters until the task has received `bytes`.
    static bool hasReceived(TaskSpecification *task, qulonglong bytes);

    // Lives for the whole run and is set as VX3_CONFIG_DIR in initTestCase, before any
    // Configuration is built.
    QTemporaryDir m_configDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    std::unique_ptr<Configuration> m_config;
};

void TestDownload::initTestCase()
{
    // Keep the user's own channel file out of the run.
    qputenv("VX3_CONFIG_DIR", m_configDir.path().toUtf8());
}

void TestDownload::init()
{
    // Removes an update.ini that an earlier writeUpdateIni may have left beside the test binary,
    // before the new configuration reads it.
    QFile::remove(QCoreApplication::applicationDirPath() + "/update.ini");
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->listen());
    m_manager = std::make_unique<QNetworkAccessManager>();
    // Without NoProxy, a system proxy setting could route requests meant for the local server
    // elsewhere.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    makeConfiguration();
}

void TestDownload::cleanup()
{
    // Configuration and access manager go before the server they talk to; the temporary directory
    // goes last.
    m_config.reset();
    m_manager.reset();
    m_server.reset();
    m_temp.reset();
    QFile::remove(QCoreApplication::applicationDirPath() + "/update.ini");
}

void TestDownload::makeConfiguration()
{
    m_config = std::make_unique<Configuration>();
    // A client update of client_linux_amd64 from version kVersion, with both directories set to
    // the fresh temporary directory.
    QVERIFY(m_config->parseCommandLineOptions(
        {"update", "--clientupdate", "client_linux_amd64", QString::number(kVersion)}));
    QVERIFY(m_config->initalizeStart(m_temp->path(), m_temp->path()));
    m_config->getProxySettings();
    // The image URL is static, so it has to be set again after every configuration build;
    // downloadsThroughConfiguredProxy overrides it afterwards, and the next init puts it back.
    Configuration::s_updateImagesUrl = m_server->url("/images/").toString();
}

void TestDownload::writeUpdateIni(const QString &key, const QString &value)
{
    {
        // Scoped so that QSettings writes the file when it is destroyed, before makeConfiguration
        // reads it.
        QSettings ini(QCoreApplication::applicationDirPath() + "/update.ini", QSettings::IniFormat);
        ini.setValue("update/" + key, value);
    }
    makeConfiguration();
}

bool TestDownload::hasReceived(TaskSpecification *task, qulonglong bytes)
{
    // Each call is a progress poll, and polls count towards the task's idle time-out, so callers
    // that retry this function should need only a few calls.
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    return done == bytes;
}

void TestDownload::endsAsServerBehaves_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<QStringList>("messages"); // patterns; %1 stands for the remote path
    QTest::addColumn<int>("endState");
    QTest::addColumn<bool>("fileKept");
    QTest::addColumn<int>("requestCount");

    const QString start = "^Downloading %1$";
    const QString done = "^Downloading %1 finished$";
    const QString unable = "^Unable to download %1$";
    const QString anyError = "^.+$";
    const int finished = TaskSpecification::TASK_FINISHED;
    const int failed = TaskSpecification::TASK_FAILED;
    // Each failing scenario expects the start line, five per-attempt lines and then "Unable to
    // download": the task gives up after five attempts.
    QStringList notFound{start}, redirected{start}, tooLong{start}, cutEveryTime{start};
    for (int i = 0; i < 5; ++i) {
        notFound << "^%1 returned 404$";
        redirected << "^%1 returned 302$";
        tooLong << "^%1 sent more than the expected 100 bytes$";
        cutEveryTime << anyError;
    }
    notFound << unable;
    redirected << unable;
    tooLong << unable;
    cutEveryTime << unable;

    QTest::newRow("complete, size known")
        << "ok" << qint64(20000) << QStringList{start, done} << finished << true << 1;
    QTest::newRow("complete, size unknown")
        << "ok" << qint64(-1) << QStringList{start, done} << finished << true << 1;
    QTest::newRow("empty file") << "empty" << qint64(0) << QStringList{start, done} << finished << true << 1;
    QTest::newRow("404") << "404" << qint64(20000) << notFound << failed << false << 5;
    QTest::newRow("302 is not followed") << "302" << qint64(20000) << redirected << failed << false << 5;
    QTest::newRow("cut once, then complete")
        << "cut once" << qint64(20000) << QStringList{start, anyError, done} << finished << true << 2;
    QTest::newRow("reset once, then complete")
        << "reset once" << qint64(20000) << QStringList{start, anyError, done} << finished << true << 2;
    QTest::newRow("cut every time") << "cut always" << qint64(20000) << cutEveryTime << failed << false << 5;
    QTest::newRow("more data than expected") << "ok" << qint64(100) << tooLong << failed << false << 5;
}

void TestDownload::endsAsServerBehaves()
{
    QFETCH(QString, scenario);
    QFETCH(qint64, expectedSize);
    QFETCH(QStringList, messages);
    QFETCH(int, endState);
    QFETCH(bool, fileKept);
    QFETCH(int, requestCount);

    const QString remote = "files/data.bin";
    // 20000 bytes, except in the empty scenario.
    const QByteArray body = scenario == "empty" ? QByteArray() : pattern(20000);
    int served = 0;
    // The handler counts requests, so the "once" scenarios can fault only the first answer.
    m_server->setHandler(remoteUrlPath(remote).toUtf8(), [&](const TestHttpServer::Request &) {
        ++served;
        Response r = Response::ok(body);
        if (scenario == "404")
            r = Response::withStatus(404, "missing");
        else if (scenario == "302")
            r = Response::redirect(302, m_server->url(remoteUrlPath("files/elsewhere.bin")));
        else if (scenario == "cut always" || (scenario == "cut once" && served == 1))
            r.fault = Response::Fault::CloseAfter;
        else if (scenario == "reset once" && served == 1)
            r.fault = Response::Fault::ResetAfter;
        // Set in every case but only used when a fault is set: a cut or reset comes after 7000 of
        // the 20000 bytes.
        r.faultOffset = 7000;
        return r;
    });
    // The redirect target is served, so a followed redirect would have succeeded; the zero count
    // for it below shows it was not followed.
    serve("files/elsewhere.bin", Response::ok(body));

    // An expected size of -1 means the size is unknown; weight 1.0.
    DownloadTaskSpecification task(m_manager.get(), remote, kVersion, local("data.bin"), expectedSize,
                                   nullptr, 1.0);
    Recorder rec;
    rec.attach(&task);
    task.execute();
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(int(task.state()), endState);
    QCOMPARE(rec.messages.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        // The remote path is escaped because its '.' would otherwise match any character.
        const QRegularExpression re(QString(messages[i]).replace("%1", QRegularExpression::escape(remote)));
        QVERIFY2(re.match(rec.messages[i]).hasMatch(), qPrintable(rec.messages[i] + " !~ " + re.pattern()));
    }
    // Failures here arrive as messages, never as error signals.
    QVERIFY(rec.errors.isEmpty());
    QCOMPARE(requests(remote), requestCount);
    QCOMPARE(requests("files/elsewhere.bin"), 0);
    QCOMPARE(QFile::exists(local("data.bin")), fileKept);
    if (fileKept)
        QCOMPARE(readLocal("data.bin"), body);
    if (endState == TaskSpecification::TASK_FINISHED)
        QCOMPARE(task.doneFrac(), 1.0);
}

void TestDownload::retriesAfterFifteenIdlePollsFromByteZero()
{
    const QString remote = "files/slow.bin";
    const QByteArray body = pattern(1000, 3);
    int served = 0;
    m_server->setHandler(remoteUrlPath(remote).toUtf8(), [&](const TestHttpServer::Request &) {
        // The first request stalls at 250 of 1000 bytes and the retry gets the whole body.
        return ++served == 1 ? stallAfter(body, 250) : Response::ok(body);
    });

    DownloadTaskSpecification task(m_manager.get(), remote, kVersion, local("slow.bin"), 1000, nullptr, 1.0);
    Recorder rec;
    rec.attach(&task);
    task.execute();
    // Watch the progress signal rather than polling: every poll counts towards the time-out.
    QTRY_COMPARE(task.doneFrac(), 0.25);

    // The poll normally comes once a second from the engine; here the test is the clock.
    for (int poll = 1; poll <= 15; ++poll) {
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadProgress(done, total, speed, downloading);
        QVERIFY2(downloading, qPrintable(QString("poll %1").arg(poll)));
        // Done and total stay at 250 and 1000; the speed is 250 for the first poll only, because
        // no bytes arrive after it.
        QCOMPARE(done, qulonglong(250));
        QCOMPARE(total, qulonglong(1000));
        QCOMPARE(speed, poll == 1 ? qulonglong(250) : qulonglong(0));
        QVERIFY(!rec.messages.contains("file files/slow.bin timed out"));
    }
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    // The sixteenth idle poll triggers the time-out: the task reports it, stops downloading and
    // sets its progress back to 0.
    task.getDownloadProgress(done, total, speed, downloading);
    QVERIFY(!downloading);
    QCOMPARE(rec.count("file files/slow.bin timed out"), 1);
    QCOMPARE(task.doneFrac(), 0.0);

    QTRY_COMPARE(rec.ends, 1);
    QCOMPARE(task.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(served, 2);
    // The retry carries no Range header, so it starts over from byte zero instead of resuming.
    QVERIFY(m_server->requests().at(1).header("Range").isEmpty());
    QCOMPARE(readLocal("slow.bin"), body);
}

void TestDownload::tricklesTimeOutLikeSilence_data()
{
    // One piece between two polls; the test polls ten times faster than the engine.
    QTest::addColumn<int>("bytesPerPiece");
    QTest::addColumn<bool>("timesOut");
    // Rows: 1 or 50 bytes per 100 ms piece time out like silence, while 4096 bytes per piece does
    // not.
    QTest::newRow("a byte at a time") << 1 << true;
    QTest::newRow("a few bytes at a time") << 50 << true;
    QTest::newRow("kilobytes at a time") << 4096 << false;
}

void TestDownload::tricklesTimeOutLikeSilence()
{
    QFETCH(int, bytesPerPiece);
    QFETCH(bool, timesOut);
    const QString remote = "files/trickle.bin";
    // 40 pieces 100 ms apart, about four seconds of transfer.
    const QByteArray body = pattern(bytesPerPiece * 40, 5);
    Response r = Response::ok(body);
    r.chunkSize = bytesPerPiece;
    r.chunkIntervalMs = 100;
    serve(remote, r);

    DownloadTaskSpecification task(m_manager.get(), remote, kVersion, local("trickle.bin"), body.size(),
                                   nullptr, 1.0);
    Recorder rec;
    rec.attach(&task);
    task.execute();
    // Data arrive between all polls, yet a trickle is no progress.
    QTRY_VERIFY(task.doneFrac() > 0);
    // At most 16 polls 100 ms apart, the same count that ends in a time-out when nothing arrives;
    // the loop stops early if the task ends.
    for (int poll = 1; poll <= 16 && rec.ends == 0; ++poll) {
        QTest::qWait(100);
        qulonglong done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadProgress(done, total, speed, downloading);
    }
    QCOMPARE(rec.count("file files/trickle.bin timed out"), timesOut ? 1 : 0);
    // After a time-out the task retries, so cancel stops it instead of waiting through more
    // attempts.
    if (timesOut) {
        task.cancel();
        return;
    }
    // 30 seconds leaves plenty of room for the roughly four-second transfer.
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends, 1, 30000);
    QCOMPARE(task.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(readLocal("trickle.bin"), body);
}

void TestDownload::reportsExpectedSize_data()
{
    QTest::addColumn<qint64>("constructedSize");
    QTest::addColumn<qulonglong>("reportedTotal");
    QTest::addColumn<qreal>("fraction"); // of the weight after 250 bytes; -1: not checked

    // The expected fraction is 250 bytes over the total: 250/2000 = 0.125 and 250/1000 = 0.25,
    // then multiplied by the task's weight of 0.5. With an unknown size the total comes from the
    // server's 1000 bytes.
    QTest::newRow("unknown: the server's size") << qint64(-1) << qulonglong(1000) << qreal(-1);
    QTest::newRow("known: kept") << qint64(2000) << qulonglong(2000) << qreal(0.125);
    QTest::newRow("known and equal") << qint64(1000) << qulonglong(1000) << qreal(0.25);
}

void TestDownload::reportsExpectedSize()
{
    QFETCH(qint64, constructedSize);
    QFETCH(qulonglong, reportedTotal);
    QFETCH(qreal, fraction);

    // Pieces far enough apart that the access manager reports progress for them, and few:
    // each check below is a progress poll, and a trickle of polls without much data times out.
    Response r = stallAfter(pattern(1000), 250);
    // 125-byte pieces 150 ms apart: the 250 bytes arrive in two pieces before the stall.
    r.chunkSize = 125;
    r.chunkIntervalMs = 150;
    serve("files/sized.bin", r);
    DownloadTaskSpecification task(m_manager.get(), "files/sized.bin", kVersion, local("sized.bin"),
                                   constructedSize, nullptr, 0.5);
    task.execute();
    // hasReceived is a progress poll, so QTRY's retries count towards the time-out; the two pieces
    // arrive within a few retries.
    QTRY_VERIFY(hasReceived(&task, 250));
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    task.getDownloadProgress(done, total, speed, downloading);
    QCOMPARE(total, reportedTotal);
    QVERIFY(downloading);
    if (fraction >= 0)
        QCOMPARE(task.doneFrac(), fraction * 0.5);
    // Cancels the stalled transfer so it does not outlive the test.
    task.cancel();
}

void TestDownload::capsProgressAtOne()
{
    // 1200 bytes where 1000 were announced: progress climbs to the full weight and no further,
    // and the surplus fails the attempt.
    Response r = Response::ok(pattern(1200));
    // 250-byte pieces: four reach the announced 1000 and the fifth is surplus.
    r.chunkSize = 250;
    r.chunkIntervalMs = 30;
    serve("files/long.bin", r);

    DownloadTaskSpecification task(m_manager.get(), "files/long.bin", kVersion, local("long.bin"), 1000,
                                   nullptr, 0.5);
    Recorder rec;
    rec.attach(&task);
    task.execute();
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(task.state(), TaskSpecification::TASK_FAILED);
    // Each of the five attempts fails on the surplus, then the task fails.
    QCOMPARE(rec.count("files/long.bin sent more than the expected 1000 bytes"), 5);
    // Progress reaches exactly the weight 0.5 at 1000 bytes, and no value goes past it.
    QVERIFY(rec.progress.contains(0.5));
    for (qreal p : qAsConst(rec.progress))
        QVERIFY2(p >= 0 && p <= 0.5, qPrintable(QString::number(p)));
    // A failed download leaves no file behind.
    QVERIFY(!QFile::exists(local("long.bin")));
}

void TestDownload::cancelMidTransferLeavesNoFile()
{
    // 30000 of 100000 bytes and then a stall, so doneFrac stops at 0.3.
    serve("files/big.bin", stallAfter(pattern(100000), 30000));
    DownloadTaskSpecification task(m_manager.get(), "files/big.bin", kVersion, local("big.bin"), 100000,
                                   nullptr, 1.0);
    Recorder rec;
    rec.attach(&task);
    task.execute();
    QTRY_COMPARE(task.doneFrac(), 0.3);
    QVERIFY(QFile::exists(local("big.bin")));

    // cancel acts at once: the state, the end signal and the file's removal are visible without
    // spinning the event loop.
    task.cancel();
    QCOMPARE(task.state(), TaskSpecification::TASK_CANCELED);
    QCOMPARE(rec.ends, 1);
    QVERIFY(!QFile::exists(local("big.bin")));
    QCOMPARE(rec.messages, QStringList{"Downloading files/big.bin"});
    // done starts at 1 so that the check for 0 can only pass if cancel reset the counter.
    qulonglong done = 1, total = 0, speed = 0;
    bool downloading = false;
    task.getDownloadProgress(done, total, speed, downloading);
    QVERIFY(!downloading);
    QCOMPARE(done, qulonglong(0));
}

void TestDownload::downloadsListIntoTempDir()
{
    // Nested names force the list to create a, b and b/c below the temporary directory.
    const QStringList names{"a/x.bin", "a/y.bin", "z.bin", "b/c/d.bin"};
    QList<DownloadEntry> entries;
    quint64 totalSize = 0;
    for (int i = 0; i < names.size(); ++i) {
        // Sizes 3000 to 6000 with seeds 0 to 3, 18000 bytes in all.
        const QByteArray body = pattern(3000 + i * 1000, i);
        serve("client/" + names[i], Response::ok(body));
        // The digest's letter case does not matter.
        entries.append(
            {"client", names[i], i % 2 ? sha512(body).toUpper() : sha512(body), quint64(body.size())});
        totalSize += quint64(body.size());
    }

    DownloadFileListTaskSpecification list(&entries, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    list.execute();
    QCOMPARE(rec.messages.value(0), QString("Downloading files"));
    // The directories exist as soon as execute returns, before any download has ended.
    QVERIFY(QFileInfo(local("a")).isDir());
    QVERIFY(QFileInfo(local("b/c")).isDir());
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(readLocal(names[i]), pattern(3000 + i * 1000, i));
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = true;
    list.getDownloadProgress(done, total, speed, downloading);
    // Done and total are both the 18000 bytes of all files.
    QCOMPARE(total, totalSize);
    QCOMPARE(done, totalSize);
    QVERIFY(!downloading);
    QCOMPARE(list.doneFrac(), 1.0);
}

void TestDownload::emptyListNeedsNoDownloads()
{
    QList<DownloadEntry> entries;
    DownloadFileListTaskSpecification list(&entries, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    // An empty list finishes inside execute with a single message and makes no sub tasks.
    list.execute();
    QCOMPARE(rec.ends, 1);
    QCOMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(rec.messages, QStringList{"No downloads needed"});
    QVERIFY(list.subTasks().isEmpty());
}

void TestDownload::failsWithoutRequestWhenTargetUnwritable()
{
    // A plain file where a directory is needed, and a directory where the file should go.
    {
        // An empty file named blocked keeps the list from creating the directory blocked.
        QFile blocker(local("blocked"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // A directory named taken.bin keeps the task from opening that path as a file.
    QVERIFY(QDir(m_temp->path()).mkdir("taken.bin"));
    serve("client/blocked/x.bin", Response::ok("x"));
    serve("client/taken.bin", Response::ok("x"));

    QList<DownloadEntry> blocked{{"client", "blocked/x.bin", sha512("x"), 1}};
    DownloadFileListTaskSpecification list(&blocked, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder listRec;
    listRec.attach(&list);
    list.execute();
    QCOMPARE(list.state(), TaskSpecification::TASK_FAILED);
    QCOMPARE(listRec.ends, 1);
    QCOMPARE(
        listRec.messages,
        QStringList{QString("Could not create dir %1/blocked").arg(QDir(m_temp->path()).canonicalPath())});

    DownloadTaskSpecification task(m_manager.get(), "client/taken.bin", kVersion, local("taken.bin"), 1,
                                   nullptr, 1.0);
    Recorder taskRec;
    taskRec.attach(&task);
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::TASK_FAILED);
    QCOMPARE(taskRec.ends, 1);
    QCOMPARE(taskRec.errors,
             QStringList{QString("Unable to create file %1 for saving").arg(local("taken.bin"))});
    QVERIFY(QFileInfo(local("taken.bin")).isDir());

    // Both failures happen before any request reaches the server.
    QCOMPARE(m_server->requests().size(), 0);
}

void TestDownload::rejectsFilesNotMatchingDigest_data()
{
    QTest::addColumn<int>("badAnswers");
    QTest::addColumn<int>("endState");
    QTest::addColumn<int>("checkFailures");

    // Rows: one bad answer fails the check once, the file is fetched again and the list finishes;
    // answers that are always bad fail the check twice and the list fails. Both rows make exactly
    // two requests.
    QTest::newRow("damaged once, fetched again") << 1 << int(TaskSpecification::TASK_FINISHED) << 1;
    QTest::newRow("wrong every time") << 100 << int(TaskSpecification::TASK_FAILED) << 2;
}

void TestDownload::rejectsFilesNotMatchingDigest()
{
    QFETCH(int, badAnswers);
    QFETCH(int, endState);
    QFETCH(int, checkFailures);

    const QByteArray good = pattern(5000);
    QByteArray bad = good;
    // Corrupts one byte, so the size still matches but the digest does not.
    bad[4000] = 'X';
    int served = 0;
    m_server->setHandler(remoteUrlPath("client/lib/x.so").toUtf8(), [&](const TestHttpServer::Request &) {
        return Response::ok(++served <= badAnswers ? bad : good);
    });
    serve("client/ok.txt", Response::ok("fine"));
    QList<DownloadEntry> entries{{"client", "lib/x.so", sha512(good), quint64(good.size())},
                                 {"client", "ok.txt", sha512("fine"), 4}};

    DownloadFileListTaskSpecification list(&entries, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    // One ignoreMessage per expected debug line.
    if (checkFailures)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Signature check failed for"));
    if (checkFailures > 1)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Signature check failed for"));
    list.execute();
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(int(list.state()), endState);
    QCOMPARE(rec.count(QString("Signature check failed for %1").arg(local("lib/x.so"))), checkFailures);
    QCOMPARE(served, 2);
    if (endState == TaskSpecification::TASK_FINISHED)
        QCOMPARE(readLocal("lib/x.so"), good);
    else
        QVERIFY(!QFile::exists(local("lib/x.so")));
}

void TestDownload::siblingFailureAbortsRunningDownloads()
{
    // Both bodies stall after 1000 of 50000 bytes, so these downloads are still running when
    // missing.bin gives up.
    serve("client/one.bin", stallAfter(pattern(50000), 1000));
    serve("client/two.bin", stallAfter(pattern(50000), 1000));
    // client/missing.bin is not served: 404 five times.
    QList<DownloadEntry> entries{{"client", "one.bin", sha512(pattern(50000)), 50000},
                                 {"client", "two.bin", sha512(pattern(50000)), 50000},
                                 {"client", "missing.bin", sha512("x"), 1}};

    DownloadFileListTaskSpecification list(&entries, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    // The list keeps a file's tasks only while they run: watch them from the
    // first failure, when all three still run.
    QList<int> fileEnds;
    connect(&list, &TaskSpecification::message, this, [&](const QString &m) {
        if (m != "Unable to download client/missing.bin")
            return;
        // At the final failure all three file tasks are still held by the list.
        QCOMPARE(list.subTasks().size(), 3);
        for (TaskSpecification *file : list.subTasks()) {
            // Records each file task's state when it ends.
            auto record = [&fileEnds, file] { fileEnds << file->state(); };
            connect(file, &TaskSpecification::finished, this, record);
            connect(file, &TaskSpecification::canceled, this, record);
        }
    });
    list.execute();
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(list.state(), TaskSpecification::TASK_FAILED);
    const int failed = TaskSpecification::TASK_FAILED;
    // The two aborted downloads end as failed too, like the missing one.
    QCOMPARE(fileEnds, (QList<int>{failed, failed, failed}));
    QCOMPARE(rec.count("Unable to download client/missing.bin"), 1);
    QCOMPARE(rec.count("Abort downloading client/one.bin"), 1);
    QCOMPARE(rec.count("Abort downloading client/two.bin"), 1);
    // Aborted downloads leave no partial file.
    QVERIFY(!QFile::exists(local("one.bin")));
    QVERIFY(!QFile::exists(local("two.bin")));
    QVERIFY(!QFile::exists(local("missing.bin")));
}

void TestDownload::limitsParallelDownloads_data()
{
    QTest::addColumn<QString>("streams"); // empty: update.ini without the key
    QTest::addColumn<int>("peak");

    // Without the key, and with streams=0, at most 6 downloads run at once.
    QTest::newRow("default") << QString() << 6;
    QTest::newRow("streams=1") << "1" << 1;
    QTest::newRow("streams=0 means default") << "0" << 6;
}

void TestDownload::limitsParallelDownloads()
{
    QFETCH(QString, streams);
    QFETCH(int, peak);

    if (!streams.isEmpty())
        writeUpdateIni("streams", streams);
    QList<DownloadEntry> entries;
    // Nine files, more than the default limit of 6, so the limit is reached; each 400-byte body
    // arrives in four pieces 100 ms apart.
    for (int i = 0; i < 9; ++i) {
        Response slow = Response::ok(pattern(400, i));
        slow.chunkSize = 100;
        slow.chunkIntervalMs = 100; // long enough for all first requests to arrive
        serve(QString("client/f%1").arg(i), slow);
        entries.append({"client", QString("f%1").arg(i), sha512(pattern(400, i)), 400});
    }

    DownloadFileListTaskSpecification list(&entries, m_manager.get(), m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    int received = 0;
    int highest = 0;
    // At each request, the downloads in flight are the requests received so far minus the files
    // whose "finished" message has come, and the highest count is kept. This relies on each file
    // being requested only once.
    connect(m_server.get(), &TestHttpServer::requestReceived, this, [&] {
        ++received;
        int ended = 0;
        for (const QString &m : qAsConst(rec.messages))
            ended += m.endsWith(" finished") ? 1 : 0;
        highest = qMax(highest, received - ended);
    });
    list.execute();
    // A file's tasks are made when its turn comes and go once it is done.
    QCOMPARE(list.findChildren<DownloadFileTaskSpecification *>().size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(rec.ends, 1, 20000);

    QCOMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    // One request per file, so no file was retried.
    QCOMPARE(received, 9);
    QCOMPARE(highest, peak);
    // File tasks can still be going away when the list ends, so this waits for them.
    QTRY_COMPARE(list.findChildren<DownloadFileTaskSpecification *>().size(), 0);
}

void TestDownload::downloadsThroughConfiguredProxy()
{
    // The proxy answers for an origin that does not exist, so the files can only have come
    // through it.
    TestHttpServer proxy;
    QVERIFY(proxy.listen());
    const QByteArray body = pattern(7000);
    // Through an HTTP proxy the request target is the absolute URL, and the proxy server keys its
    // response by it.
    const QByteArray absolute =
        QString("http://updates.invalid/images/%1/client/via.bin").arg(kVersion).toUtf8();
    proxy.setResponse(absolute, Response::ok(body));
    // Writes the proxy into update.ini and rebuilds the configuration from it.
    writeUpdateIni("proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
    // Must come after writeUpdateIni, whose makeConfiguration points the image URL back at the
    // local server.
    Configuration::s_updateImagesUrl = "http://updates.invalid/images/";

    UpdateEngine engine(m_config.get(), nullptr);
    // The engine's own access manager is used, so this checks the proxy the engine sets up from
    // the configuration.
    auto *manager = engine.findChild<QNetworkAccessManager *>();
    QVERIFY(manager);
    QList<DownloadEntry> entries{{"client", "via.bin", sha512(body), quint64(body.size())}};
    DownloadFileListTaskSpecification list(&entries, manager, m_config.get(), nullptr, 1.0);
    Recorder rec;
    rec.attach(&list);
    list.execute();
    QTRY_COMPARE(rec.ends, 1);

    QCOMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(proxy.requestCount(absolute), 1);
    QCOMPARE(readLocal("via.bin"), body);
}

QTEST_GUILESS_MAIN(TestDownload)
#include "testdownload.moc"

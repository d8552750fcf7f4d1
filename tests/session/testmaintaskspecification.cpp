/*
 * Runs MainTaskSpecification against a local HTTP server that plays the image host, with fresh
 * temporary directories for each test. Each test builds a Configuration from updater command-line
 * arguments, serves a signed product ini through TestRelease and starts the task, which lays out
 * its stages as sub-tasks. The checks cover the stage classes and their normalized weights for
 * client and updater runs. They also check that stages run one at a time and act on the lists from
 * the ini. Finally, a failed verification, a cancel or a failed download must stop the run,
 * leaving the later stages idle.
 */
#include "productini/productini.h"
#include "session/maintaskspecification.h"
#include "shell/configuration.h"
#include "testhttpserver.h"
#include "testrelease.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {
// The Qt meta-object class name gives the concrete type of each stage, in order.
QStringList classNames(const QList<TaskSpecification *> &tasks)
{
    QStringList names;
    for (const TaskSpecification *task : tasks)
        names << QString::fromLatin1(task->metaObject()->className());
    return names;
}

QStringList weights(const QList<TaskSpecification *> &tasks)
{
    QStringList result;
    // Four decimals let the computed weights match scaled() despite floating-point rounding.
    for (const TaskSpecification *task : tasks)
        result << QString::number(task->weight(), 'f', 4);
    return result;
}

QStringList scaled(const QList<qreal> &shares)
{
    qreal total = 0;
    for (qreal share : shares)
        total += share;
    QStringList result;
    for (qreal share : shares)
        result << QString::number(share / total, 'f', 4);
    return result;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}
} // namespace

class TestMainTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        // For the whole test case, image downloads point at the test server and configuration goes
        // to a temporary directory.
        qputenv("VX3_UPDATE_IMAGES_URL", m_server.url("/images/").toString().toUtf8());
        qputenv("VX3_CONFIG_DIR", m_configDir.path().toUtf8());
        // slow.bin sends 10 of its 1000 bytes and then stalls, which keeps a download running long
        // enough to cancel. gone.bin answers 404 to make a download fail.
        TestHttpServer::Response stalled = TestHttpServer::Response::ok(m_slow);
        stalled.fault = TestHttpServer::Response::Fault::StallAfter;
        stalled.faultOffset = 10;
        m_server.setResponse("/images/1234/data/slow.bin", stalled);
        m_server.setResponse("/images/1234/data/gone.bin", TestHttpServer::Response::withStatus(404));
    }

    void init()
    {
        // New directories for each test keep files written or deleted by one test out of the next.
        m_temp.reset(new QTemporaryDir);
        m_install.reset(new QTemporaryDir);
    }

    void stagesFollowTheKindOfRun_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("startMessage");
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<QStringList>("stageWeights");
        QTest::newRow("client") << QStringList{"--clientupdate", "client_linux_amd64", "1234", "#"}
                                << "Starting update process for client"
                                << QStringList{"IniDownloadTaskSpecification",
                                               "MakeDownloadReplaceListTaskSpecification",
                                               "DownloadFileListTaskSpecification",
                                               "PrePostInstallListTaskSpecification",
                                               "FileReplaceListTaskSpecification",
                                               "FileDeleteListTaskSpecification",
                                               "PrePostInstallListTaskSpecification"}
                                << scaled({0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.1});
        QTest::newRow("updater") << QStringList{"--nouser", "update_linux_amd64", "1234", "#"}
                                 << "Starting update process for updater"
                                 << QStringList{"IniDownloadTaskSpecification",
                                                "MakeDownloadReplaceListTaskSpecification",
                                                "DownloadFileListTaskSpecification",
                                                "PrePostInstallListTaskSpecification",
                                                "UpdateSelfUnzipTaskSpecification",
                                                "PrePostInstallListTaskSpecification"}
                                 << scaled({0.1, 0.05, 0.4, 0.1, 0.4, 0.1});
    }
    void stagesFollowTheKindOfRun()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, startMessage);
        QFETCH(QStringList, stages);
        QFETCH(QStringList, stageWeights);
        auto config = makeConfig(args);
        // Everything is up to date: every stage after the ini has nothing to do.
        writeFile(m_install->filePath("a.txt"), "A");
        // serveIni picks the client or updater ini name, to match the kind of run parsed from
        // args.
        serveIni(config->isClientUpdate(), "[files]\n" + TestRelease::fileLine("a.txt", "A") + "\n");

        MainTaskSpecification task(&m_manager, config.get(), nullptr, 1.0);
        task.setPublicKey(m_release.publicKey());
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        qreal highest = 0;
        connect(&task, &TaskSpecification::updateProgress,
                [&highest](qreal done) { highest = qMax(highest, done); });
        task.execute();
        // The first message announces which kind of run was parsed from the arguments.
        QCOMPARE(messages.value(0).value(0).toString(), startMessage);
        QCOMPARE(classNames(task.subTasks()), stages);
        QCOMPARE(weights(task.subTasks()), stageWeights);
        // One sub-task at a time means the stages run in sequence.
        QCOMPARE(task.maxParallel(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(task.state(), TaskSpecification::TASK_FINISHED);
        // Every stage ended, in the order it was laid out.
        QCOMPARE(classNames(task.endedSubTasks()), stages);
        // The bar fills exactly once.
        QVERIFY2(highest <= 1.0 + 1e-9, qPrintable(QString::number(highest)));
    }

    void stagesRunOneAfterAnotherOnTheirLists()
    {
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        const QByteArray content = "fresh";
        m_server.setResponse("/images/1234/data/new.bin", TestHttpServer::Response::ok(content));
        writeFile(m_install->filePath("obsolete.txt"), "old");
        // The ini asks for new.bin under [data] and for obsolete.txt to be deleted, so the
        // download stage and the delete stage both have work.
        serveIni(true,
                 "[data]\n" + TestRelease::fileLine("new.bin", content) + "\n[delete]\nobsolete.txt=0\n");

        MainTaskSpecification task(&m_manager, config.get(), nullptr, 1.0);
        task.setPublicKey(m_release.publicKey());
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.execute();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QFile installed(m_install->filePath("new.bin"));
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), content);
        QVERIFY(!QFile::exists(m_install->filePath("obsolete.txt")));
        // Progress ends at exactly 1.0 once every stage is done.
        QCOMPARE(progress.last().at(0).toReal(), 1.0);

        // A second run finds everything in place and fetches nothing more.
        task.reset();
        // reset() drops the sub-tasks and returns the task to idle, so the next execute() starts
        // from an empty stage list.
        QVERIFY(task.subTasks().isEmpty());
        QCOMPARE(task.state(), TaskSpecification::TASK_IDLE);
        task.execute();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 30000);
        // There is still only one request for new.bin, because the installed copy already matches
        // the ini.
        QCOMPARE(m_server.requestCount("/images/1234/data/new.bin"), 1);
    }

    void endingStageStopsTheRun_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("forged");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<int>("endState");
        QTest::addColumn<int>("stagesRun");
        // The forged ini ends the run after the ini stage alone. A cancel or a 404 ends it with
        // three stages ended: ini, list and download.
        QTest::newRow("product ini that fails verification")
            << "slow.bin" << true << false << int(TaskSpecification::TASK_FAILED) << 1;
        QTest::newRow("cancel during downloads")
            << "slow.bin" << false << true << int(TaskSpecification::TASK_CANCELED) << 3;
        QTest::newRow("failed download")
            << "gone.bin" << false << false << int(TaskSpecification::TASK_FAILED) << 3;
    }
    void endingStageStopsTheRun()
    {
        QFETCH(QString, file);
        QFETCH(bool, forged);
        QFETCH(bool, cancel);
        QFETCH(int, endState);
        QFETCH(int, stagesRun);
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        writeFile(m_install->filePath("kept.txt"), "kept");
        const QByteArray ini =
            "[data]\n" + TestRelease::fileLine(file.toUtf8(), m_slow) + "\n[delete]\nkept.txt=0\n";
        // The forged ini comes from a separate TestRelease, not from m_release, whose public key
        // the task is given below. The row expects verification to fail.
        if (forged)
            TestRelease().serve(m_server, "/images/", 1234, productIniName(true), ini);
        else
            serveIni(true, ini);

        MainTaskSpecification task(&m_manager, config.get(), nullptr, 1.0);
        task.setPublicKey(m_release.publicKey());
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        // Several rows request slow.bin from the same server, so the count is taken relative to
        // this baseline.
        const int slowRequests = m_server.requestCount("/images/1234/data/slow.bin");
        task.execute();
        if (cancel) {
            // Cancelling only after the stalled download has reached the server makes the cancel
            // land during the download stage.
            QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount("/images/1234/data/slow.bin"), slowRequests + 1,
                                      30000);
            task.cancel();
        }
        // Every row, a failure as well as a cancel, ends with one canceled signal.
        QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 60000);
        QCOMPARE(int(task.state()), endState);
        QCOMPARE(task.endedSubTasks().size(), stagesRun);
        for (const TaskSpecification *later : task.subTasks().mid(stagesRun))
            QCOMPARE(later->state(), TaskSpecification::TASK_IDLE);
        // The delete stage never ran, so kept.txt, which is listed under [delete], is still there.
        QVERIFY(QFile::exists(m_install->filePath("kept.txt")));
    }

private:
    std::unique_ptr<Configuration> makeConfig(const QStringList &args)
    {
        auto config = std::make_unique<Configuration>();
        // QVERIFY returns from the enclosing function when it fails. Wrapping the checks in a
        // lambda lets makeConfig still return the config. "update" takes the program-name slot
        // before the real arguments.
        [&] {
            QVERIFY(config->parseCommandLineOptions(QStringList{"update"} + args));
            config->getProxySettings();
            QVERIFY(config->initalizeStart(m_temp->path(), m_install->path()));
        }();
        return config;
    }

    void serveIni(bool client, const QByteArray &ini)
    {
        // 1234 is the version the test arguments ask for, so the ini lands under /images/1234/.
        m_release.serve(m_server, "/images/", 1234, productIniName(client), ini);
    }

    // This is the content of slow.bin, and in endingStageStopsTheRun also the content the ini
    // lists for either file.
    const QByteArray m_slow = QByteArray(1000, 'a');
    TestRelease m_release;
    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_configDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_install;
};

QTEST_GUILESS_MAIN(TestMainTaskSpecification)
#include "testmaintaskspecification.moc"

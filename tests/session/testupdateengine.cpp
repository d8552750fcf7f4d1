#include "productini/productini.h"
#include "session/banner.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "testhttpserver.h"
#include "testlog.h"
#include "testrelease.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {
// Sets the modification time of a file or directory to the given number of days ago.
void age(const QString &path, int days)
{
    const time_t when = time(nullptr) - time_t(days) * 24 * 60 * 60;
    const timespec times[2] = {{when, 0}, {when, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Everything the engine says on its message signal, in order.
class Messages
{
public:
    explicit Messages(UpdateEngine *engine)
    {
        QObject::connect(engine, &UpdateEngine::message, [this](const QString &text) { lines << text; });
    }
    QStringList lines;
};
} // namespace

class TestUpdateEngine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        TestLog::install();
        QVERIFY(m_server.listen());
        qputenv("VX3_UPDATE_IMAGES_URL", m_server.url(QStringLiteral("/images/")).toString().toUtf8());
        // An IPv6-only banner host: the client looks it up but sends nothing.
        qputenv("VX3_BANNER_HOST", "::1");
        QVERIFY(m_configDir.isValid());
        qputenv("VX3_CONFIG_DIR", m_configDir.path().toUtf8());
    }

    void init()
    {
        TestLog::clear();
        m_temp.reset(new QTemporaryDir);
        QVERIFY(m_temp->isValid());
        m_outside.reset(new QTemporaryDir);
        qputenv("TMPDIR", m_temp->path().toUtf8());
        QFile::remove(UpdateIniData::iniPath());
    }

    void cleanup()
    {
        QFile::remove(UpdateIniData::iniPath());
        qunsetenv("TMPDIR");
    }

    void continuesPreviousSessionOfSameVersion()
    {
        const QString dir = sessionDir(5);
        writeFile(dir + "/data/kept.bin", "x");
        const QString install = m_outside->path();
        UpdateIniData::modify(1234, dir, install, "client_linux_amd64");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        Messages messages(&engine);
        QVERIFY(engine.initialize());

        QCOMPARE(engine.state(), UpdateEngine::POST_INIT);
        QVERIFY(messages.lines.contains("Previous update session for v. 1234 found"));
        QCOMPARE(config->tempDir(), dir);
        QCOMPARE(config->installDir(), install);
        QVERIFY(QFile::exists(dir + "/data/kept.bin"));
        int version = 0;
        QString recordDir;
        QString recordInstall;
        QVERIFY(UpdateIniData::get(&version, nullptr, &recordDir, &recordInstall));
        QCOMPARE(version, 1234);
        QCOMPARE(recordDir, dir);
        QCOMPARE(recordInstall, install);
    }

    void discardsPreviousSessionOfOtherVersion()
    {
        const QString dir = sessionDir(0);
        writeFile(dir + "/data/sub/old.bin", "x");
        writeFile(dir + "/.hidden", "x");
        UpdateIniData::modify(1233, dir, m_outside->path(), "client_linux_amd64");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        Messages messages(&engine);
        QVERIFY(engine.initialize());

        QCOMPARE(messages.lines,
                 QStringList({QString("Cleanup previous session (v. 1233, %1) files...").arg(dir), "Ok"}));
        QVERIFY(!QFileInfo::exists(dir + "/data/sub/old.bin"));
        QVERIFY(QFileInfo(config->tempDir()).isDir());
        QVERIFY(UpdateEngine::isSessionDir(config->tempDir()));
        QCOMPARE(config->installDir(), QCoreApplication::applicationDirPath());
        int version = 0;
        QVERIFY(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
        QCOMPARE(version, 1234);
    }

    void neverDeletesOutsideASessionDir_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("dir outside the temp dir") << "outside";
        QTest::newRow("other name in the temp dir") << "name";
        QTest::newRow("link to a dir elsewhere") << "link";
        QTest::newRow("temp dir itself") << "temp";
    }
    void neverDeletesOutsideASessionDir()
    {
        QFETCH(QString, kind);
        const QString foreign = m_outside->path() + "/voxtrelle_temp_7";
        writeFile(foreign + "/precious.txt", "keep");
        QString recorded = foreign;
        if (kind == "name") {
            recorded = m_temp->path() + "/documents";
            writeFile(recorded + "/precious.txt", "keep");
        } else if (kind == "link") {
            recorded = m_temp->path() + "/voxtrelle_temp_8";
            QVERIFY(QFile::link(foreign, recorded));
        } else if (kind == "temp") {
            recorded = m_temp->path();
            writeFile(recorded + "/precious.txt", "keep");
        }
        UpdateIniData::modify(1233, recorded, QString(), "client_linux_amd64");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        Messages messages(&engine);
        QVERIFY(engine.initialize());

        QVERIFY(QFile::exists(recorded + "/precious.txt"));
        QVERIFY(QFile::exists(foreign + "/precious.txt"));
        QVERIFY(messages.lines.isEmpty());
        QVERIFY(config->tempDir() != recorded);
        QVERIFY(UpdateEngine::isSessionDir(config->tempDir()));
    }

    void removesStaleSessionDirsBeforeCreatingOne_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("link");
        QTest::addColumn<int>("dirAgeDays");
        QTest::addColumn<int>("fileAgeDays");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("reused");
        const int stale = UpdateEngine::StaleSessionDays + 1;
        const QString own = "voxtrelle_temp_0";
        QTest::newRow("stale") << own << false << stale << stale << false << true << true;
        QTest::newRow("stale dir with a recent file")
            << own << false << stale << 0 << false << false << false;
        QTest::newRow("recent dir") << own << false << 1 << stale << false << false << false;
        QTest::newRow("other name") << "voxtrelle_tmp_0" << false << stale << stale << false << false
                                    << false;
        QTest::newRow("link to a stale dir elsewhere")
            << own << true << stale << stale << false << false << false;
        QTest::newRow("stale but recorded for this version")
            << own << false << stale << stale << true << false << true;
    }
    void removesStaleSessionDirsBeforeCreatingOne()
    {
        QFETCH(QString, name);
        QFETCH(bool, link);
        QFETCH(int, dirAgeDays);
        QFETCH(int, fileAgeDays);
        QFETCH(bool, recorded);
        QFETCH(bool, removed);
        QFETCH(bool, reused);
        const QString dir = m_temp->path() + "/" + name;
        const QString real = link ? m_outside->path() + "/" + name : dir;
        writeFile(real + "/data/file.bin", "x");
        if (link)
            QVERIFY(QFile::link(real, dir));
        age(real + "/data/file.bin", fileAgeDays);
        age(real + "/data", dirAgeDays);
        age(real, dirAgeDays);
        if (recorded)
            UpdateIniData::modify(1234, dir, m_outside->path(), "client_linux_amd64");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QVERIFY(engine.initialize());

        QCOMPARE(QFileInfo::exists(real + "/data/file.bin"), !removed);
        QCOMPARE(config->tempDir() == dir, reused);
        QVERIFY(UpdateEngine::isSessionDir(config->tempDir()));
    }

    void startsAfterThousandAbandonedSessionDirs()
    {
        // Every run whose hand-over failed left its dir behind; with all numbers
        // taken, no run could create one.
        for (int n = 0; n < 1000; ++n)
            age(sessionDir(n), UpdateEngine::StaleSessionDays + 1);

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy fatal(config.get(), &Configuration::fatalError);
        QVERIFY(engine.initialize());

        QCOMPARE(fatal.count(), 0);
        QCOMPARE(config->tempDir(), m_temp->path() + "/voxtrelle_temp_0");
        QVERIFY(!QFileInfo::exists(m_temp->path() + "/voxtrelle_temp_999"));
    }

    void linksInsideSessionDirAreNotFollowed()
    {
        const QString dir = sessionDir(3);
        writeFile(m_outside->path() + "/precious/file.txt", "keep");
        writeFile(dir + "/sub/own.bin", "x");
        QVERIFY(QFile::link(m_outside->path() + "/precious", dir + "/sub/link"));
        UpdateIniData::modify(1233, dir, QString(), "client_linux_amd64");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        Messages messages(&engine);
        QVERIFY(engine.initialize());

        QVERIFY(QFile::exists(m_outside->path() + "/precious/file.txt"));
        QVERIFY(!QFile::exists(dir + "/sub/own.bin"));
        QVERIFY(messages.lines.contains("Failed to remove directory"));
        QVERIFY(config->tempDir() != dir);
    }

    void cancelTakesEffectOnlyWhileRunning()
    {
        TestHttpServer::Response stalled = TestHttpServer::Response::ok(QByteArray(1000, 'a'));
        stalled.fault = TestHttpServer::Response::Fault::StallAfter;
        stalled.faultOffset = 100;
        m_server.setResponse("/images/1234/data/slow.bin", stalled);
        serveIni(true, "[data]\n" + TestRelease::fileLine("slow.bin", QByteArray(1000, 'a')) + "\n");

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        engine.setPublicKey(m_release.publicKey());
        Messages messages(&engine);
        QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
        QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
        QVERIFY(engine.initialize());
        engine.cancelUpdate();
        QCOMPARE(engine.state(), UpdateEngine::POST_INIT);

        QVERIFY(engine.startUpdate());
        // The poll reports the transfer while it runs.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(3).toBool(), 10000);
        // The product ini's two small files are counted with it.
        QVERIFY(progress.last().at(1).toULongLong() > 1000ULL);
        QCOMPARE(canceled.count(), 0);

        engine.cancelUpdate();
        QTRY_COMPARE(canceled.count(), 1);
        QCOMPARE(engine.state(), UpdateEngine::CANCELED);
        QVERIFY(messages.lines.contains("User aborted update"));
        QCOMPARE(progress.last(), QVariantList({0ULL, 0ULL, 0ULL, false}));
        // The session stays for the next run to continue.
        QVERIFY(QFileInfo(config->tempDir()).isDir());
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

        engine.resetAfterCancel();
        QCOMPARE(engine.state(), UpdateEngine::PRE_INIT);
        messages.lines.clear();
        QVERIFY(engine.initialize());
        QVERIFY(messages.lines.contains("Previous update session for v. 1234 found"));
    }

    void failedRunIsNotReportedAsUserAbort()
    {
        m_server.setResponse("/images/1234/data/missing.bin", TestHttpServer::Response::withStatus(404));
        serveIni(true, "[data]\n" + TestRelease::fileLine("missing.bin", "x") + "\n");
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        engine.setPublicKey(m_release.publicKey());
        Messages messages(&engine);
        QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
        QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
        QVERIFY(engine.initialize());
        QVERIFY(engine.startUpdate());

        QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 60000);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(engine.state(), UpdateEngine::CANCELED);
        QVERIFY(!messages.lines.contains("User aborted update"));
    }

    void clientRunDownloadsAndRemovesItsSession()
    {
        const QByteArray content = "new library contents";
        m_server.setResponse("/images/1234/lib/libvx.so", TestHttpServer::Response::ok(content));
        // Continues a session that installs into a directory of its own.
        const QString install = m_outside->path();
        writeFile(install + "/obsolete.txt", "old");
        serveIni(true,
                 "[lib]\n" + TestRelease::fileLine("libvx.so", content) + "\n[delete]\nobsolete.txt=0\n");
        UpdateIniData::modify(1234, sessionDir(2), install, "client_linux_amd64");
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        engine.setPublicKey(m_release.publicKey());
        Messages messages(&engine);
        QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
        QSignalSpy progress(&engine, &UpdateEngine::updateProgress);
        QVERIFY(engine.initialize());
        const QString temp = config->tempDir();
        QVERIFY(engine.startUpdate());

        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(m_server.requestCount("/images/1234/lib/libvx.so"), 1);
        QFile installed(install + "/libvx.so");
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), content);
        QVERIFY(!QFile::exists(install + "/obsolete.txt"));
        QVERIFY(QFile::exists(install));
        QCOMPARE(engine.state(), UpdateEngine::FINISHED);
        QCOMPARE(progress.last().at(0).toReal(), 1.0);
        QVERIFY(messages.lines.contains("Starting update process for client"));
        QVERIFY(messages.lines.contains("Temporary files removed."));
        QCOMPARE(messages.lines.last(), QString("Update successfully finished"));
        QVERIFY(!QFileInfo::exists(temp));
        QVERIFY(!QFileInfo::exists(UpdateIniData::iniPath()));
    }

    void updaterRunPreparesStepTwoAndRemovesOnlyTheRecord()
    {
        const QByteArray updater = "the new updater";
        m_server.setResponse("/images/1234/updater/update", TestHttpServer::Response::ok(updater));
        // Not installed beside this test: the new updater is fetched whole.
        serveIni(false, "[updater]\n" + TestRelease::fileLine("update", updater) + "\n");
        auto config = makeConfig({"--nouser", "update_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        engine.setPublicKey(m_release.publicKey());
        Messages messages(&engine);
        QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
        QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
        QVERIFY(engine.initialize());
        QVERIFY(QFileInfo::exists(UpdateIniData::iniPath()));
        QVERIFY(engine.startUpdate());

        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(messages.lines.contains("Starting update process for updater"));
        QVERIFY(messages.lines.contains("Removed temporary update.ini"));
        QVERIFY(!QFileInfo::exists(UpdateIniData::iniPath()));
        QVERIFY(QFileInfo(config->tempDir()).isDir());
        QCOMPARE(progress.last(), QVariantList({0ULL, 0ULL, 0ULL, false}));
        // The new updater waits in the temporary directory with the record it continues from.
        QFile newUpdater(config->tempDir() + "/update");
        QVERIFY(newUpdater.open(QIODevice::ReadOnly));
        QCOMPARE(newUpdater.readAll(), updater);
        QVERIFY(newUpdater.permissions() & QFileDevice::ExeOwner);
        QSettings record(config->tempDir() + "/update.ini", QSettings::IniFormat);
        QCOMPARE(record.value("current/version").toInt(), 1234);
        QCOMPARE(record.value("current/type").toString(), QString("client_linux_amd64"));
        QCOMPARE(record.value("current/dir").toString(), config->tempDir());
    }

    void proxySettings_data()
    {
        QTest::addColumn<QString>("proxyText");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("none") << "" << true << int(QNetworkProxy::NoProxy) << "" << 0;
        QTest::newRow("host and port") << "http://proxy.example:8080" << true << int(QNetworkProxy::HttpProxy)
                                       << "proxy.example" << 8080;
        QTest::newRow("default port")
            << "http://proxy.example" << true << int(QNetworkProxy::HttpProxy) << "proxy.example" << 3128;
        QTest::newRow("user info dropped") << "http://ann:secret@proxy.example:81" << true
                                           << int(QNetworkProxy::HttpProxy) << "proxy.example" << 81;
        QTest::newRow("no host") << "proxy.example:8080" << false << 0 << "" << 0;
        QTest::newRow("not a url") << "http://[broken" << false << 0 << "" << 0;
    }
    void proxySettings()
    {
        QFETCH(QString, proxyText);
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        {
            QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
            settings.setValue("update/proxy", proxyText);
        }
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        auto *manager = engine.findChild<QNetworkAccessManager *>();
        QVERIFY(manager);
        if (valid) {
            QCOMPARE(int(manager->proxy().type()), type);
            QCOMPARE(manager->proxy().hostName(), host);
            if (port)
                QCOMPARE(int(manager->proxy().port()), port);
            QVERIFY(manager->proxy().user().isEmpty());
            QVERIFY(manager->proxy().password().isEmpty());
            QVERIFY(engine.initialize());
            QCoreApplication::processEvents();
            QCOMPARE(fatal.count(), 0);
        } else {
            // Reported once whoever owns the engine has connected, and no session starts with it.
            QTRY_COMPARE(fatal.count(), 1);
            QCOMPARE(fatal.at(0).at(0).toString(),
                     QString("'%1' is an invalid proxy specification").arg(proxyText));
            QVERIFY(!engine.initialize());
            QCOMPARE(engine.state(), UpdateEngine::PRE_INIT);
            QVERIFY(config->tempDir().isEmpty());
            QCoreApplication::processEvents();
            QCOMPARE(fatal.count(), 1);
        }
    }

    void bannerDownloadIsLimited_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("contentLength");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("270000 with length") << 270000 << true << true;
        QTest::newRow("270001 with length") << 270001 << true << false;
        QTest::newRow("270000 without length") << 270000 << false << true;
        QTest::newRow("270001 without length") << 270001 << false << false;
        QTest::newRow("far too large without length") << 5000000 << false << false;
    }
    void bannerDownloadIsLimited()
    {
        QFETCH(int, size);
        QFETCH(bool, contentLength);
        QFETCH(bool, delivered);
        TestHttpServer::Response response = TestHttpServer::Response::ok(QByteArray(size, 'b'));
        response.sendContentLength = contentLength;
        const QByteArray path = "/banner/" + QByteArray::number(size) + (contentLength ? "l" : "n") + ".jpg";
        m_server.setResponse(path, response);

        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        QVERIFY(QMetaObject::invokeMethod(&engine, "onBannerFound",
                                          Q_ARG(QString, m_server.url(QString::fromLatin1(path)).toString()),
                                          Q_ARG(QString, QString("https://www.example/offer"))));
        if (delivered) {
            QTRY_COMPARE(found.count(), 1);
            QCOMPARE(found.at(0).at(0).toByteArray().size(), size);
            QCOMPARE(found.at(0).at(1).toString(), QString("https://www.example/offer"));
        } else {
            QTRY_VERIFY(TestLog::countStartingWith("Banner size too large: ") > 0);
            QTest::qWait(200);
            QCOMPARE(found.count(), 0);
        }
        QCOMPARE(m_server.requestCount(path), 1);
    }

    void bannerUrlMustBeAWebUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("local file") << "file:///etc/hostname";
        QTest::newRow("invalid") << "http://[broken";
    }
    void bannerUrlMustBeAWebUrl()
    {
        QFETCH(QString, url);
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        QVERIFY(QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, url),
                                          Q_ARG(QString, QString("https://www.example/"))));
        QVERIFY(TestLog::countStartingWith("Banner url is invalid:") > 0);
        QTest::qWait(100);
        QCOMPARE(found.count(), 0);
    }

    void bannerComesFromCacheWithoutServer()
    {
        writeFile(m_temp->path() + "/voxtrelle_banner.jpg", "image bytes");
        writeFile(m_temp->path() + "/voxtrelle_banner.txt",
                  QUrl::toPercentEncoding("https://www.example/ä?x=1&y=2"));
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        engine.getBanner();
        QCOMPARE(found.count(), 1);
        QCOMPARE(found.at(0).at(0).toByteArray(), QByteArray("image bytes"));
        QCOMPARE(found.at(0).at(1).toString(), QString("https://www.example/ä?x=1&y=2"));
        QVERIFY(!engine.findChild<Banner *>());
        QCOMPARE(TestLog::countStartingWith("Looking up banner server"), 0);
    }

    void linkedCacheIsIgnored()
    {
        writeFile(m_outside->path() + "/image", "image bytes");
        writeFile(m_outside->path() + "/link", "https%3A%2F%2Fevil.example%2F");
        QVERIFY(QFile::link(m_outside->path() + "/image", m_temp->path() + "/voxtrelle_banner.jpg"));
        QVERIFY(QFile::link(m_outside->path() + "/link", m_temp->path() + "/voxtrelle_banner.txt"));
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        engine.getBanner();
        QCOMPARE(found.count(), 0);
        QVERIFY(engine.findChild<Banner *>());
    }

    void incompleteCacheAsksBannerServer()
    {
        writeFile(m_temp->path() + "/voxtrelle_banner.jpg", "image bytes");
        auto config = makeConfig({"--clientupdate", "client_linux_amd64", "1234", "#"});
        UpdateEngine engine(config.get(), nullptr);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        engine.getBanner();
        QCOMPARE(found.count(), 0);
        QVERIFY(engine.findChild<Banner *>());
        QVERIFY(TestLog::countStartingWith("Looking up banner server") > 0);
    }

    void brokenPreconditionEndsProcessNamingIt_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("start before initialize") << "startUpdate"
                                                 << "m_State == POST_INIT";
        QTest::newRow("initialize twice") << "initialize"
                                          << "m_State == PRE_INIT";
        QTest::newRow("reset without cancel") << "resetAfterCancel"
                                              << "m_State==CANCELED";
    }
    void brokenPreconditionEndsProcessNamingIt()
    {
        QFETCH(QString, call);
        QFETCH(QString, assertion);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_temp->path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--break-precondition", call});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(child.readAllStandardError().contains(assertion.toLatin1()), qPrintable(assertion));
    }

    void removesLeftoversOfSelfUpdates()
    {
        const QString dir = m_outside->path();
        const QStringList old = {"_old_update", "_old_libQt5Core.so.5", "_old_libsqlite.so",
                                 "_old_libqgif.so"};
        const QStringList qt4 = {"libQtCore.so.4", "libQtSql.so.4"};
        const QStringList kept = {"update", "libQt5Core.so.5", "_old_other", "libQtCore.so.5"};
        for (const QString &name : old + qt4 + kept)
            writeFile(dir + "/" + name, "x");
        UpdateEngine::removeOldFiles(dir);
        UpdateEngine::removeQt4Files(dir);
        for (const QString &name : old + qt4)
            QVERIFY2(!QFile::exists(dir + "/" + name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(dir + "/" + name), qPrintable(name));
    }

private:
    std::unique_ptr<Configuration> makeConfig(const QStringList &args)
    {
        auto config = std::make_unique<Configuration>();
        [&] { QVERIFY(config->parseCommandLineOptions(QStringList{"update"} + args)); }();
        return config;
    }
    QString sessionDir(int n)
    {
        const QString dir = m_temp->path() + "/voxtrelle_temp_" + QString::number(n);
        QDir().mkpath(dir);
        return dir;
    }
    void serveIni(bool client, const QByteArray &ini)
    {
        m_release.serve(m_server, "/images/", 1234, productIniName(client), ini);
    }

    TestRelease m_release;
    TestHttpServer m_server;
    QTemporaryDir m_configDir;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_outside;
};

// Child mode for the assertion test: breaks one precondition, which must end the process.
static int runBrokenPrecondition(const QString &which)
{
    Configuration config;
    if (!config.parseCommandLineOptions({"update", "--clientupdate", "client_linux_amd64", "1234", "#"}))
        return 3;
    UpdateEngine engine(&config, nullptr);
    if (which == "startUpdate") {
        engine.startUpdate();
    } else if (which == "initialize") {
        engine.initialize();
        engine.initialize();
    } else if (which == "resetAfterCancel") {
        engine.resetAfterCancel();
    }
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--break-precondition")
        return runBrokenPrecondition(QString::fromLatin1(argv[2]));
    TestUpdateEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testupdateengine.moc"

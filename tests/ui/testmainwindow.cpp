/*
 * Drives MainWindow through client and updater runs against a local TestHttpServer that serves
 * signed TestRelease files, with environment variables pointing the update and version URLs at it.
 * Each test builds its Configuration and MainWindow through makeWindow. init gives each test fresh
 * temporary and config directories, and cleanup tears down the window before its configuration.
 * Modal message boxes are answered by BoxAnswerer, which polls the top-level widgets on a timer,
 * so tests that open boxes or run QApplication::exec do not block. The checks cover progress and
 * download text, the version header, single-instance raising, abort and cancel dialogs, fatal
 * errors and exit codes, force-update markers, the banner and its cache, link opening, the form
 * layout and the German translation.
 */
#include "UpdateMessage.pb.h"
#include "productini/productini.h"
#include "session/updatechecker.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/singleinstancechecker.h"
#include "shell/updateinidata.h"
#include "testhttpserver.h"
#include "testlog.h"
#include "testrelease.h"
#include "ui/mainwindow.h"
#include "ui/urlclicklabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>
#include <functional>
#include <memory>

namespace {
// A QVERIFY failure here marks the test as failed and returns from this helper only; the calling
// test goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A file that is missing or cannot be opened reads as an empty array, so tests can compare its
// contents directly.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers every message box that opens, recording what it said. An optional
// action runs while the first box is still open (inside its event loop).
class BoxAnswerer : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
    };

    // Polling every 10 ms starts at construction, so the answerer must exist before the code that
    // opens a box runs its event loop.
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
        m_timer.start(10);
    }

    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }

    QList<Box> boxes;
    std::function<void()> whileFirstOpen;

private:
    // Runs from the timer, which also fires inside a box's own modal loop. That is how a box that
    // blocks the test still gets answered.
    void poll()
    {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *widget : widgets) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || box->property("answered").toBool())
                continue;
            // The property marks a box as seen, so a later poll that runs before the box has
            // closed does not record or click it twice.
            box->setProperty("answered", true);
            boxes << Box{box->windowTitle(), box->text()};
            // The action is moved out and cleared before it is called, so it runs only once, even
            // if it opens boxes that nested polls then answer.
            if (whileFirstOpen) {
                const auto action = std::move(whileFirstOpen);
                whileFirstOpen = nullptr;
                action();
            }
            // A box without the chosen button gets its first button clicked. For example, an
            // Ok-only box is still closed when the answer is No.
            QAbstractButton *button = box->button(m_answer);
            (button ? button : box->buttons().first())->click();
        }
    }

    QTimer m_timer;
    QMessageBox::StandardButton m_answer;
};

// Stands in for the desktop's browser.
class UrlOpenRecorder : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

QByteArray pngBytes()
{
    // 468 x 60 is the banner size checked in formIsFixedAndCentred and in the size of the cached
    // image.
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    // The release for productIniName(true) lists slow.bin. Its response stalls after 10 of its
    // 1000 bytes, so a client session that fetches it stays RUNNING. The release for
    // productIniName(false) carries the updater file. /version is given the Stall fault.
    void initTestCase()
    {
        TestLog::install();
        QVERIFY(m_server.listen());
        TestHttpServer::Response stalled = TestHttpServer::Response::ok(QByteArray(1000, 'a'));
        stalled.fault = TestHttpServer::Response::Fault::StallAfter;
        stalled.faultOffset = 10;
        m_server.setResponse("/images/1234/data/slow.bin", stalled);
        m_release.serve(m_server, "/images/", 1234, productIniName(true),
                        "[data]\n" + TestRelease::fileLine("slow.bin", QByteArray(1000, 'a')) + "\n");
        // Not installed beside this test: the new updater is fetched whole.
        m_server.setResponse("/images/1234/updater/update", TestHttpServer::Response::ok("new updater"));
        m_release.serve(m_server, "/images/", 1234, productIniName(false),
                        "[updater]\n" + TestRelease::fileLine("update", "new updater") + "\n");
        m_server.setResponse(
            "/version",
            TestHttpServer::Response{200, {}, {}, {}, true, TestHttpServer::Response::Fault::Stall, 0, 0, 0});
        qputenv("VX3_UPDATE_IMAGES_URL", m_server.url("/images/").toString().toUtf8());
        qputenv("VX3_VERSION_URL", m_server.url("/version").toString().toUtf8());
        // IPv6 only: the banner client sends nothing, keeping the banner test's port quiet.
        qputenv("VX3_BANNER_HOST", "::1");
        // The windows of these tests close without ending the test's event loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    // TMPDIR is cleared first so both directories are made in the default place, not inside a
    // directory from an earlier test. TMPDIR then points at m_temp, where the tests look for
    // markers and the banner cache.
    void init()
    {
        TestLog::clear();
        qunsetenv("TMPDIR");
        m_temp.reset(new QTemporaryDir);
        m_configDir.reset(new QTemporaryDir);
        QVERIFY(m_temp->isValid() && m_configDir->isValid());
        qputenv("TMPDIR", m_temp->path().toUtf8());
        qputenv("VX3_CONFIG_DIR", m_configDir->path().toUtf8());
        // Removes any ini left behind, so settings such as a proxy written by one test do not
        // reach the next.
        QFile::remove(UpdateIniData::iniPath());
    }

    void cleanup()
    {
        // The window is destroyed before the Configuration whose raw pointer it was given.
        m_window.reset();
        m_config.reset();
        QFile::remove(UpdateIniData::iniPath());
        qunsetenv("TMPDIR");
    }

    void progressBarShowsPerMille_data()
    {
        QTest::addColumn<QList<qreal>>("reports");
        QTest::addColumn<int>("value");
        // 0.4567 of 1000 gives 456.7, which is cut to 456. In the next row 1.15 would be 1150, so
        // that report is dropped and the bar keeps 500. In the last row a final 1.0 fills the bar
        // to 1000.
        QTest::newRow("truncated") << QList<qreal>{0.4567} << 456;
        QTest::newRow("above the range ignored") << QList<qreal>{0.5, 1.15} << 500;
        QTest::newRow("final report fills it") << QList<qreal>{0.5, 1.15, 1.0} << 1000;
    }
    void progressBarShowsPerMille()
    {
        QFETCH(QList<qreal>, reports);
        QFETCH(int, value);
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        for (qreal report : reports)
            QVERIFY(QMetaObject::invokeMethod(m_window.get(), "onProgressUpdate", Q_ARG(qreal, report)));
        QCOMPARE(m_window->findChild<QProgressBar *>("totalProgressBar")->value(), value);
    }

    void downloadLineShowsThroughputAndTimeLeft()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        m_window->show();
        auto *line = m_window->findChild<QLabel *>("downloadLabel");
        QVERIFY(line);
        // The line stays hidden until the first progress report arrives.
        QVERIFY(!line->isVisible());
        // One second of 1 MiB with 3 MiB of 4 MiB left to go.
        emit engine()->downloadProgress(1 << 20, 4 << 20, 1 << 20, true);
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), QString("1.00 MiB of 4.00 MiB · 1.00 MiB/s · about 3 s left"));
        // The poll once the downloads have ended.
        emit engine()->downloadProgress(0, 0, 0, false);
        QVERIFY(!line->isVisible());
    }

    void versionHeader_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("channelIni");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("absent");
        // With no channel ini, the stable channel is shown. A client update names its version and
        // is step two; an updater update is step one.
        QTest::newRow("client update, stable, named version")
            << QStringList{"--clientupdate", "client_linux_amd64", "1234", "3.1 Spring"} << QString()
            << QStringList{"Update to Voxtrelle 3.1 Spring", "<strong>Stable channel</strong>",
                           "Step two: Updating Voxtrelle client"}
            << "Step one";
        // A version of "#" gives no "Update to" text, and the channel ini written into the config
        // directory selects alpha.
        QTest::newRow("updater update, alpha, no version string")
            << QStringList{"--nouser", "update_linux_amd64", "1234", "#"}
            << "[Channel]\nalpha=http://127.0.0.1:1/alpha\nalphaRevno=1234\n"
            << QStringList{"<strong>Alpha channel</strong>", "Step one: Updating updater"} << "Update to";
    }
    void versionHeader()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, channelIni);
        QFETCH(QStringList, expected);
        QFETCH(QString, absent);
        // Written before the window is built.
        if (!channelIni.isEmpty())
            writeFile(m_configDir->path() + "/update.ini", channelIni.toUtf8());
        makeWindow(args);
        m_window->updateVersionLabel();
        const QString text = m_window->findChild<QLabel *>("versionLabel")->text();
        for (const QString &part : expected)
            QVERIFY2(text.contains(part), qPrintable(text));
        QVERIFY2(!text.contains(absent), qPrintable(text));
    }

    // The test's window acts as the running instance. A notification of "x" must not raise it;
    // only "#" brings it forward over the other window.
    void otherInstanceRaisesWindowOnlyForHash()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        QWidget other;
        m_window->show();
        other.show();
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);

        QVERIFY(SingleInstanceChecker::notifyRunningInstance("x"));
        // Gives the "x" message time to arrive, so the unchanged active window really shows that
        // it was ignored.
        QTest::qWait(200);
        QCOMPARE(QApplication::activeWindow(), &other);

        QVERIFY(SingleInstanceChecker::notifyRunningInstance("#"));
        QTRY_COMPARE(QApplication::activeWindow(), m_window.get());
    }

    // The first No keeps the window and the session. The Yes is then given through a zero timer,
    // so the close runs inside QApplication::exec, which the confirmed abort quits. exec returns
    // 0, while the window's own exitCode reports NotUpdatedExitCode.
    void closingDuringSessionAsksUntilConfirmed()
    {
        startStalledSession();
        BoxAnswerer answerer(QMessageBox::No);
        QVERIFY(!m_window->close());
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).title, QString("Question"));
        QCOMPARE(answerer.boxes.at(0).text,
                 QString("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
        QVERIFY(m_window->isVisible());
        QVERIFY(engine()->isSessionActive());

        answerer.setAnswer(QMessageBox::Yes);
        QTimer::singleShot(0, m_window.get(), [this] { QVERIFY(!m_window->close()); });
        // The confirmed abort ends the application's event loop once the cancellation arrives,
        // and the process says that nothing was updated.
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(m_window->exitCode(), MainWindow::NotUpdatedExitCode);
        QCOMPARE(answerer.boxes.size(), 2);
        QCOMPARE(engine()->state(), UpdateEngine::CANCELED);
        // The confirmed abort ends the process: no cancellation report, no further question.
        QVERIFY(!output().contains("Update cancelled"));
        QVERIFY(output().contains("User aborted update"));
        // A second close after the abort must not ask again; the wait gives the answerer's poll
        // time to catch any new box.
        m_window->close();
        QTest::qWait(100);
        QCOMPARE(answerer.boxes.size(), 2);
    }

    // The action starts and cancels a second session while the first cancellation box is still
    // open. Output then holds two "Update cancelled" lines, but only one box is ever shown.
    void cancellationBoxIsShownOnce()
    {
        startStalledSession();
        BoxAnswerer answerer(QMessageBox::Ok);
        answerer.whileFirstOpen = [this] {
            // A second run is cancelled while the first box is still open.
            QVERIFY(engine()->initialize());
            QVERIFY(engine()->startUpdate());
            engine()->cancelUpdate();
            QTRY_COMPARE(output().count("Update cancelled"), 2);
        };
        engine()->cancelUpdate();
        QTRY_COMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).title, QString("Update"));
        QCOMPARE(answerer.boxes.at(0).text, QString("Update cancelled. Push \"Details\" to check reasons."));
        QCOMPARE(output().count("Update cancelled"), 2);
        QCOMPARE(m_window->findChild<QProgressBar *>("totalProgressBar")->value(), 0);
        // Closed now, the process will say that nothing was updated.
        QCOMPARE(m_window->exitCode(), MainWindow::NotUpdatedExitCode);
        // The window stays and does not start another session by itself.
        QVERIFY(QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"));
        // After the cancellation, onStartUpdate leaves the engine in PRE_INIT.
        QCOMPARE(engine()->state(), UpdateEngine::PRE_INIT);
        QTest::qWait(100);
        QCOMPARE(answerer.boxes.size(), 1);
    }

    // An error box is modal and answered inside the emit, so it is already recorded on the next
    // line. The session stays RUNNING.
    void errorIsShownAndRunGoesOn()
    {
        startStalledSession();
        BoxAnswerer answerer(QMessageBox::Ok);
        emit engine()->error("Download of x failed");
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).title, QString("Error"));
        QCOMPARE(answerer.boxes.at(0).text, QString("Download of x failed"));
        QVERIFY(output().contains("Download of x failed"));
        QCOMPARE(engine()->state(), UpdateEngine::RUNNING);
    }

    void fatalErrorsEndTheEventLoop_data()
    {
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("configuration") << QByteArray("onFatalConfigError") << 1;
        QTest::newRow("engine") << QByteArray("onFatalError") << 2;
    }
    // The slot name comes from the data row. A zero timer calls it once exec is running, so the
    // exit code it sets is what exec returns: 1 for configuration errors and 2 for engine errors.
    void fatalErrorsEndTheEventLoop()
    {
        QFETCH(QByteArray, slot);
        QFETCH(int, exitCode);
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        BoxAnswerer answerer(QMessageBox::Ok);
        QTimer::singleShot(0, m_window.get(), [&] {
            QMetaObject::invokeMethod(m_window.get(), slot.constData(), Q_ARG(QString, QString("broken")));
        });
        QCOMPARE(QApplication::exec(), exitCode);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).text, QString("broken"));
    }

    void invalidProxyIsReportedBeforeAnySession()
    {
        {
            QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
            settings.setValue("update/proxy", "proxy.example:8080");
        }
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        BoxAnswerer answerer(QMessageBox::Ok);
        QTimer::singleShot(0, m_window.get(), SLOT(onStartUpdate()));
        // A proxy without a scheme ends the loop with 2, and no session is started.
        QCOMPARE(QApplication::exec(), 2);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).text,
                 QString("'proxy.example:8080' is an invalid proxy specification"));
        QCOMPARE(engine()->state(), UpdateEngine::PRE_INIT);
    }

    void failedVersionCheckShowsErrorAndFails()
    {
        // The failing version URL is set only while the window is built; it is then restored so
        // later tests get the stalled /version.
        m_server.setResponse("/versions-gone", TestHttpServer::Response::withStatus(404));
        qputenv("VX3_VERSION_URL", m_server.url("/versions-gone").toString().toUtf8());
        makeWindow({"--clientupdate"});
        qputenv("VX3_VERSION_URL", m_server.url("/version").toString().toUtf8());
        m_window->show();

        QMessageBox *box = nullptr;
        // The version answer arrives asynchronously, so the wait allows up to 20 s for the error
        // box to appear.
        QTRY_VERIFY_WITH_TIMEOUT((box = m_window->findChild<QMessageBox *>()) && box->isVisible(), 20000);
        QCOMPARE(box->windowTitle(), QString("Error"));
        QCOMPARE(box->text(), QString("Failed to query latest client\nversion from update server."));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Abort));
        QVERIFY(!m_config->isReady());
        // The application's own loop, as in main: closing the box must end it with a failure code.
        QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Abort)->click(); });
        QCOMPARE(QApplication::exec(), 1);
        QCOMPARE(engine()->state(), UpdateEngine::PRE_INIT);
    }

    void sessionWaitsForTheVersionServer()
    {
        // A serialized Versions message with one stable channel at 1234 named "3.2.0".
        com::voxtrelle::update::Versions versions;
        versions.set_licenseagreementid(1);
        auto *channel = versions.add_channels();
        channel->set_name("stable");
        channel->set_version_number(1234);
        channel->set_version_string("3.2.0");
        m_server.setResponse("/versions", TestHttpServer::Response::ok(
                                              QByteArray::fromStdString(versions.SerializeAsString())));
        qputenv("VX3_VERSION_URL", m_server.url("/versions").toString().toUtf8());
        makeWindow({"--clientupdate"});
        qputenv("VX3_VERSION_URL", m_server.url("/version").toString().toUtf8());

        // The start timer may fire before the answer: no session with an unknown target.
        QVERIFY(m_config->isVersionPending());
        QVERIFY(QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"));
        QCOMPARE(engine()->state(), UpdateEngine::PRE_INIT);
        QVERIFY(!QFile::exists(UpdateIniData::iniPath()));

        // The answer starts it, and the header names the version.
        QTRY_VERIFY(engine()->state() != UpdateEngine::PRE_INIT);
        QCOMPARE(m_config->newVersion(), 1234);
        QVERIFY(m_window->findChild<QLabel *>("versionLabel")->text().contains("Update to Voxtrelle 3.2.0"));
        QVERIFY(output().contains("Starting update process for client"));
    }

    // An updater run hides its window and hands the client arguments to the updater in the
    // temporary directory. The expected log line repeats the test's own arguments after the
    // updater path.
    void updaterRunHandsOverToNewUpdater()
    {
        makeWindow({"--nouser", "update_linux_amd64", "1234", "#"});
        m_window->show();
        QVERIFY(QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"));
        QCOMPARE(engine()->state(), UpdateEngine::RUNNING);
        QTRY_VERIFY(!m_window->isVisible());
        const QString expected =
            QString("startClientUpdater \"%1\" (\"--clientupdate\", \"client_linux_amd64\", "
                    "\"1234\", \"#\")")
                .arg(m_config->tempDir());
        QVERIFY2(TestLog::lines().contains(expected), qPrintable(TestLog::lines().join('\n')));
        QCOMPARE(m_window->exitCode(), 0);
    }

    // Yes leaves vx3_force_update and No leaves vx3_force_update_check, and each row checks that
    // the other marker is absent.
    void rebootAnswerLeavesMarker_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("notWritten");
        QTest::newRow("yes") << int(QMessageBox::Yes) << "vx3_force_update"
                             << "vx3_force_update_check";
        QTest::newRow("no") << int(QMessageBox::No) << "vx3_force_update_check"
                            << "vx3_force_update";
    }
    void rebootAnswerLeavesMarker()
    {
        QFETCH(int, answer);
        QFETCH(QString, written);
        QFETCH(QString, notWritten);
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        BoxAnswerer answerer{QMessageBox::StandardButton(answer)};
        // An install command's request reaches the window through the engine.
        QTimer::singleShot(0, engine(), &UpdateEngine::reboot_with_confirmation);
        // Whatever the answer, the updater ends without restarting anything itself.
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(answerer.boxes.size(), 1);
        QCOMPARE(answerer.boxes.at(0).title, QString("Confirm reboot"));
        QVERIFY(QFileInfo(m_temp->path() + "/" + written).isFile());
        QVERIFY(!QFileInfo::exists(m_temp->path() + "/" + notWritten));
    }

    // The marker name is a symbolic link to a file outside m_temp. The write must leave that file
    // unchanged and report a failure in the output pane.
    void markerIsNotWrittenThroughLink()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        QTemporaryDir elsewhere;
        const QString victim = elsewhere.path() + "/victim";
        writeFile(victim, "precious");
        QVERIFY(QFile::link(victim, m_temp->path() + "/vx3_force_update"));
        m_window->write_force_update_file("vx3_force_update");
        QCOMPARE(readFile(victim), QByteArray("precious"));
        QVERIFY(output().contains("Failed to store force update notice"));
    }

    void markersAreRemovedOnlyByUpdaterRun_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("removed");
        QTest::newRow("updater run") << QStringList{"--nouser", "update_linux_amd64", "1234", "#"} << true;
        QTest::newRow("client run") << QStringList{"--clientupdate", "client_linux_amd64", "1234", "#"}
                                    << false;
    }
    // Both markers exist before the window is built. Only an updater run deletes them.
    void markersAreRemovedOnlyByUpdaterRun()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, removed);
        writeFile(m_temp->path() + "/vx3_force_update", "");
        writeFile(m_temp->path() + "/vx3_force_update_check", "");
        makeWindow(args);
        m_window->delete_force_update_files();
        QCOMPARE(QFile::exists(m_temp->path() + "/vx3_force_update"), !removed);
        QCOMPARE(QFile::exists(m_temp->path() + "/vx3_force_update_check"), !removed);
    }

    // The link has a space and a non-ASCII character. The tooltip shows only the scheme and host,
    // while the label keeps the full link. The cache holds the image as JPG and the link
    // percent-encoded, which decodes back to the same text.
    void bannerIsShownAndCached()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        const QString link = "https://www.example.com/offer?a=b c&ä";
        emit engine()->bannerFound(pngBytes(), link);
        auto *banner = m_window->findChild<UrlClickLabel *>("banner");
        QVERIFY(!banner->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(banner->toolTip(), QString("Click to open \"https://www.example.com\""));
        QCOMPARE(banner->url(), link);
        QImage cached;
        QVERIFY(cached.load(m_temp->path() + "/voxtrelle_banner.jpg", "JPG"));
        QCOMPARE(cached.size(), QSize(468, 60));
        const QByteArray encoded = readFile(m_temp->path() + "/voxtrelle_banner.txt");
        QCOMPARE(encoded, QUrl::toPercentEncoding(link));
        QCOMPARE(QString::fromUtf8(QByteArray::fromPercentEncoding(encoded)), link);

        // A client run's window removes the cache when it closes.
        m_window->show();
        QVERIFY(m_window->close());
        QVERIFY(!QFile::exists(m_temp->path() + "/voxtrelle_banner.jpg"));
        QVERIFY(!QFile::exists(m_temp->path() + "/voxtrelle_banner.txt"));
    }

    // Data that does not decode as an image leaves the banner empty and writes no cache.
    void bannerThatIsNoImageIsIgnored()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        emit engine()->bannerFound("<html>not found</html>", "https://www.example.com/");
        QVERIFY(m_window->findChild<UrlClickLabel *>("banner")->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(!QFile::exists(m_temp->path() + "/voxtrelle_banner.jpg"));
        QVERIFY(!QFile::exists(m_temp->path() + "/voxtrelle_banner.txt"));
    }

    // Both cache names are links to files elsewhere. The banner is still shown, but neither target
    // may change.
    void bannerCacheIsNotWrittenThroughLinks()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        QTemporaryDir elsewhere;
        for (const char *name : {"voxtrelle_banner.jpg", "voxtrelle_banner.txt"}) {
            writeFile(elsewhere.path() + "/" + name, "precious");
            QVERIFY(QFile::link(elsewhere.path() + "/" + name, m_temp->path() + "/" + name));
        }
        emit engine()->bannerFound(pngBytes(), "https://www.example.com/");
        QVERIFY(!m_window->findChild<UrlClickLabel *>("banner")->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(readFile(elsewhere.path() + "/voxtrelle_banner.jpg"), QByteArray("precious"));
        QCOMPARE(readFile(elsewhere.path() + "/voxtrelle_banner.txt"), QByteArray("precious"));
    }

    void clickOpensOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://www.example.com/x" << true;
        QTest::newRow("http upper case") << "HTTP://www.example.com/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("local path") << "/usr/bin/xterm" << false;
        QTest::newRow("other scheme") << "smb://host/share" << false;
        QTest::newRow("empty") << "" << false;
    }
    // The recorder takes every scheme tried, so no real browser or file manager opens. Handlers
    // are removed before the checks, so a failed check does not leave them installed. Only http
    // and https open, in any letter case; an empty string and a local path open nothing.
    void clickOpensOnlyWebLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        UrlOpenRecorder recorder;
        for (const char *scheme : {"http", "https", "file", "smb"})
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        UrlClickLabel label(nullptr);
        label.setUrl(url);
        label.show();
        QTest::mouseClick(&label, Qt::RightButton);
        for (const char *scheme : {"http", "https", "file", "smb"})
            QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(recorder.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(recorder.opened.at(0), QUrl(url, QUrl::TolerantMode));
    }

    void formIsFixedAndCentred()
    {
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        QCOMPARE(m_window->windowTitle(), QString("Voxtrelle 3 Client Update"));
        // Placed by the form's initial 486 x 298 in the middle of the available area.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // For an available area of 1920 x 1040, the window would sit at (960 - 243, 520 - 149) =
        // (717, 371).
        QCOMPARE(m_window->pos(), QPoint(available.width() / 2 - 486 / 2, available.height() / 2 - 298 / 2));
        QCOMPARE(m_window->findChild<QWidget *>("banner")->size(), QSize(468, 60));
        QCOMPARE(m_window->findChild<QWidget *>("voxtrelleLabel")->size(), QSize(48, 48));
        QVERIFY(!m_window->findChild<QLabel *>("voxtrelleLabel")->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(m_window->findChild<UrlClickLabel *>("voxtrelleLabel")->url(),
                 QString("https://www.voxtrelle.com/"));
        m_window->show();
        auto *details = m_window->findChild<QTextEdit *>("outputTextEdit");
        auto *button = m_window->findChild<QAbstractButton *>("detailsButton");
        QVERIFY(!details->isVisible());
        // Each click on the details button toggles the output pane.
        button->click();
        QVERIFY(details->isVisible());
        button->click();
        QVERIFY(!details->isVisible());

        // Opening the pane shows the latest lines.
        for (int i = 0; i < 50; ++i)
            emit engine()->message(QString("line %1").arg(i));
        // With the pane closed and scrolled to the top, opening it must move to the bottom. The
        // QTRY waits are there because layout and scrolling happen after the click.
        details->verticalScrollBar()->setValue(0);
        button->click();
        QTRY_VERIFY(details->verticalScrollBar()->maximum() > 0);
        QTRY_COMPARE(details->verticalScrollBar()->value(), details->verticalScrollBar()->maximum());
    }

    void germanTranslationIsBuilt()
    {
        QTranslator translator;
        // The .qm file is read from the build's translations directory. The translator is removed
        // at the end so later tests see English text.
        QVERIFY(translator.load("update_de", VX_TRANSLATIONS_DIR));
        QCoreApplication::installTranslator(&translator);
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        m_window->updateVersionLabel();
        QCOMPARE(m_window->windowTitle(), QString("Voxtrelle 3 Client-Aktualisierung"));
        QVERIFY(m_window->findChild<QLabel *>("versionLabel")->text().contains("Kanal Stabil"));
        QCOMPARE(QObject::tr("Error"), QString("Fehler"));
        QCoreApplication::removeTranslator(&translator);
    }

private:
    // "update" is prepended as the program name. The version-check factory is set before parsing,
    // and the release's public key is given to the engine so the served files verify.
    void makeWindow(const QStringList &args)
    {
        m_config.reset(new Configuration);
        m_config->setVersionCheckFactory([](QObject *parent) { return new UpdateChecker(parent); });
        QVERIFY(m_config->parseCommandLineOptions(QStringList{"update"} + args));
        m_window.reset(new MainWindow(m_config.get()));
        engine()->setPublicKey(m_release.publicKey());
    }

    // The server is shared across tests, so the request count is taken first. The wait ends once
    // this session has made its own request for slow.bin, which then stalls.
    void startStalledSession()
    {
        const int before = m_server.requestCount("/images/1234/data/slow.bin");
        makeWindow({"--clientupdate", "client_linux_amd64", "1234", "#"});
        m_window->show();
        QVERIFY(QMetaObject::invokeMethod(m_window.get(), "onStartUpdate"));
        QCOMPARE(engine()->state(), UpdateEngine::RUNNING);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount("/images/1234/data/slow.bin"), before + 1, 20000);
    }

    // The engine is looked up as a child of the window rather than kept, so it always belongs to
    // the current window.
    UpdateEngine *engine() const { return m_window->findChild<UpdateEngine *>(); }
    QString output() const { return m_window->findChild<QTextEdit *>("outputTextEdit")->toPlainText(); }

    // Members are destroyed in reverse order, so the window goes before the configuration, the
    // directories and the server.
    TestRelease m_release;
    TestHttpServer m_server;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<QTemporaryDir> m_configDir;
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<MainWindow> m_window;
};

// QTEST_MAIN creates the QApplication that the widgets and message boxes need.
QTEST_MAIN(TestMainWindow)
#include "testmainwindow.moc"

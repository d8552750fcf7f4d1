/*
 * Starts the updater's window process. It checks the protobuf version, routes logging to the log
 * file, deletes files left by earlier self-updates, and exits when another instance is already
 * running. It then loads translations and shows the main window, which is asked to start the
 * update two seconds after the event loop begins. The process exit code is the event loop's when
 * nonzero, otherwise the window's.
 */
#include "allocationpolicy.h"
#include "session/updatechecker.h"
#include "session/updateengine.h"
#include "shell/certificateauthorities.h"
#include "shell/configuration.h"
#include "shell/logfile.h"
#include "shell/singleinstancechecker.h"
#include "shell/updateversions.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <google/protobuf/stubs/common.h>

#ifdef VX_TEST_KILL_POINTS
#include "testkillpoints.h"
#endif

namespace {

// Milliseconds from scheduling to the onStartUpdate call; by then the window has been shown and
// the event loop is running.
constexpr int StartDelayMs = 2000;

// Files that earlier self-updates set aside or that older versions shipped.
void removeLeftovers(const QString &appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    for (const char *sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(appDir + QLatin1String(sub));
    // QDir::rmdir removes only an empty directory, so "old" goes away only if the sweep above
    // emptied it.
    QDir(appDir).rmdir(QStringLiteral("old"));
    qDebug() << "Removing old files done";
}

void loadTranslations(QApplication &app, QTranslator &own, QTranslator &qt, const QString &appDir)
{
    const QString locale = QLocale::system().name();
    // A missing translation leaves the built-in texts; nothing to report.
    own.load(QStringLiteral("update_") + locale, appDir + QStringLiteral("/translations"));
    qt.load(QStringLiteral("qt_") + locale, appDir + QStringLiteral("/translations"));
    app.installTranslator(&own);
    app.installTranslator(&qt);
}

void shutdown()
{
    // The log is closed first; after ShutdownProtobufLibrary no protobuf object may be used.
    LogFile::instance()->close();
    google::protobuf::ShutdownProtobufLibrary();
}

} // namespace

int main(int argc, char **argv)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Unpacking and patching hold file-sized buffers one after another; they go
    // back to the system when freed instead of staying with the process.
    vxpatch::KeepLargeAllocationsMapped();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    // Creates the log singleton before logMessageHandler is installed, so it exists before the
    // first message is routed.
    LogFile::instance();
    qInstallMessageHandler(logMessageHandler);
#ifdef VX_TEST_KILL_POINTS
    armTestKillPoints();
#endif

    QApplication app(argc, argv);
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Voxtrelle updater started";

    CertificateAuthorities::addFromEnvironment();
    removeLeftovers(appDir);
    // Runs after the leftover sweep, so even a launch that quits here cleans up; in that case this
    // instance exits with 0.
    if (SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    QTranslator ownTranslator;
    QTranslator qtTranslator;
    loadTranslations(app, ownTranslator, qtTranslator, appDir);

    Configuration configuration;
    configuration.setVersionCheckFactory([](QObject *parent) { return new UpdateChecker(parent); });
    MainWindow window(&configuration);

    // A parse failure exits with 1 before the window is shown or the update is scheduled.
    if (!configuration.parseCommandLineOptions()) {
        qDebug() << "Failed to parse command line options, aborting";
        return 1;
    }

    // The window is the context object, so the call is dropped if the window is destroyed first;
    // invokeMethod finds onStartUpdate by name through the meta-object system.
    QTimer::singleShot(StartDelayMs, &window,
                       [&window] { QMetaObject::invokeMethod(&window, "onStartUpdate"); });
    window.updateVersionLabel();
    window.show();
    window.delete_force_update_files();
    const int exitCode = app.exec();

    shutdown();
    // A nonzero event-loop status wins; after a normal quit (0), the window's exitCode() is
    // returned.
    return exitCode != 0 ? exitCode : window.exitCode();
}

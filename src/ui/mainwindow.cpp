/*
 * Drives the updater's window from signals. The constructor connects UpdateEngine, Configuration
 * and the single-instance checker to slots, and each Configuration::ready first refreshes the
 * header, then starts the session once nothing is pending. Engine signals feed the log, the
 * progress bar and the download line. A finished session hands over after HandOverDelayMs to the
 * client or to a new updater and closes the window. A cancel quits when the user asked to close,
 * and otherwise resets the engine. Reboot confirmation and banner data leave files in the temp dir
 * through openForWriteNoFollow.
 */
#include "ui/mainwindow.h"

#include "productini/productini.h"
#include "session/banner.h"
#include "session/updateengine.h"
#include "shell/configuration.h"
#include "shell/processtools.h"
#include "shell/singleinstancechecker.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <fcntl.h>
#include <unistd.h>

// The form's resources live in this static library; they must be registered
// explicitly (outside any namespace).
static void initResources()
{
    Q_INIT_RESOURCE(update);
}

namespace {
// Pause in milliseconds between a finished session and starting the client or the new updater.
constexpr int HandOverDelayMs = 1000;
// Fractions from 0 to 1 go to the progress bar as integers out of this scale: 0.25 becomes 250.
constexpr int ProgressScale = 1000;
} // namespace

const char MainWindow::HomePageUrl[] = "https://www.voxtrelle.com/";
// Marker names in QDir::tempPath(). onRebootWithConfirmation creates the first when the user
// accepts a reboot and the second when they decline. delete_force_update_files removes both, but
// only outside a client update.
const char MainWindow::ForceUpdateFile[] = "vx3_force_update";
const char MainWindow::ForceUpdateCheckFile[] = "vx3_force_update_check";

MainWindow::MainWindow(Configuration *configuration)
    : QWidget(nullptr), m_ui(new Ui::MainWindow), m_configuration(configuration)
{
    initResources();

    // The engine is created and connected before the form is set up, so no later getBanner() or
    // start can emit to an unconnected slot.
    m_engine = new UpdateEngine(configuration, this);
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);
    connect(m_engine, &UpdateEngine::reboot_with_confirmation, this, &MainWindow::onRebootWithConfirmation);

    m_ui->setupUi(this);
    // Queued, so the slot runs on a later pass of the event loop, after any directly connected
    // handler of the same click.
    connect(m_ui->detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
            Qt::QueuedConnection);
    m_ui->voxtrelleLabel->setUrl(QLatin1String(HomePageUrl));
    m_ui->outputTextEdit->hide();

    auto *checker = new SingleInstanceChecker(this);
    connect(checker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);

    connect(configuration, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
    connect(configuration, &Configuration::versionCheckFailed, this, &MainWindow::onVersionCheckFailed);
    // The server's answer names the version the header shows.
    connect(configuration, &Configuration::ready, this, &MainWindow::updateVersionLabel);
    // Slots of one signal run in connection order, so the header already shows the new version
    // when onStartUpdate runs.
    connect(configuration, &Configuration::ready, this, &MainWindow::onStartUpdate);

    // Requested after setupUi, so a banner that arrives, even at once, finds the banner widget in
    // place.
    m_engine->getBanner();

    // Centred in the available area by its size only, as the window has always been placed.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // For example, an available area of 1920 by 1040 and a window of 600 by 400 give the position
    // (660, 320); the area's own x and y are not added.
    move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
}

MainWindow::~MainWindow() = default;

void MainWindow::updateVersionLabel()
{
    QString channelName;
    switch (m_configuration->channel()) {
    case CHANNEL_STABLE:
        channelName = tr("Stable");
        break;
    case CHANNEL_BETA:
        channelName = tr("Beta");
        break;
    case CHANNEL_ALPHA:
        channelName = tr("Alpha");
        break;
    }
    QString text;
    // Without a new version string there is no headline; the channel and step lines are always
    // set.
    if (!m_configuration->newVersionString().isEmpty())
        text = QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
               tr("Update to Voxtrelle %1").arg(m_configuration->newVersionString()) +
               QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:4px\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channelName) +
            QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">") +
            (m_configuration->isClientUpdate() ? tr("Step two: Updating Voxtrelle client")
                                               : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    m_ui->versionLabel->setText(text);
}

QString MainWindow::tempFilePath(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

bool MainWindow::openForWriteNoFollow(const QString &path, QFile &file)
{
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link, O_TRUNC empties
    // an existing file, and 0644 applies only to a newly created one.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // On success the QFile owns the descriptor and closes it when it is closed or destroyed; on
    // failure the descriptor is closed here so it does not leak.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void MainWindow::write_force_update_file(const QString &name)
{
    QFile file;
    // The marker's existence is its content: the file is created or truncated to empty, then
    // closed when file goes out of scope.
    if (!openForWriteNoFollow(tempFilePath(name), file)) {
        m_ui->outputTextEdit->append(tr("Failed to store force update notice"));
        qDebug() << "Failed to store force update notice";
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << bool(m_configuration->isClientUpdate());
    if (m_configuration->isClientUpdate())
        return;
    QFile::remove(tempFilePath(QLatin1String(ForceUpdateFile)));
    QFile::remove(tempFilePath(QLatin1String(ForceUpdateCheckFile)));
}

void MainWindow::showCriticalBox(const QString &text)
{
    QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    showCriticalBox(errorMessage);
    // showCriticalBox is modal, so exit code 1 is requested only after the user dismisses the box.
    QCoreApplication::exit(1);
}

void MainWindow::onVersionCheckFailed()
{
    // Shown with open() rather than exec(), so this slot returns at once; the box deletes itself
    // when closed.
    auto *box = new QMessageBox(QMessageBox::Critical, QObject::tr("Error"),
                                tr("Failed to query latest client\nversion from update server."),
                                QMessageBox::Abort, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The run failed, so the process must not report success.
    connect(box, &QMessageBox::finished, qApp, [] { QCoreApplication::exit(1); });
    box->open();
}

void MainWindow::onFatalError(QString errorMessage)
{
    showCriticalBox(errorMessage);
    // Exit code 2 tells engine failures apart from the configuration failures, which exit with 1.
    QCoreApplication::exit(2);
}

void MainWindow::onError(QString errorMessage)
{
    m_ui->outputTextEdit->append(errorMessage);
    showCriticalBox(errorMessage);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_updateFinished << m_updateStarted;
    // Reached from each Configuration::ready. Once a session has started or finished, every later
    // call returns here.
    if (m_updateFinished || m_updateStarted)
        return;
    if (m_engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_configuration->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // Without the server's answer the target would be version 0; ready() or the
    // configuration's error ends the wait.
    if (m_configuration->isVersionPending()) {
        qDebug() << "Waiting for the version server before starting";
        return;
    }
    // m_updateStarted is set only after initialize() succeeds, so a failed initialization leaves
    // the next ready() free to try again.
    if (!m_engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    m_updateStarted = true;
    m_engine->startUpdate();
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QString versionString = m_configuration->newVersionString();
    // The arguments are the switch, the product type, the numeric version and the version text.
    // "#" is sent in place of an empty version string, so that argument is never empty.
    const QStringList arguments = {QStringLiteral("--clientupdate"), productType(QStringLiteral("client")),
                                   QString::number(m_configuration->newVersion()),
                                   versionString.isEmpty() ? QStringLiteral("#") : versionString};
    ProcessTools::startClientUpdater(m_configuration->tempDir(), arguments);
    close();
}

void MainWindow::onStartVX3Client()
{
    if (!m_configuration->isClientUpdate())
        return;
    ProcessTools::startVx3Client(m_configuration->installDir());
    close();
}

void MainWindow::onAppendText(QString text)
{
    m_ui->outputTextEdit->append(text);
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    m_ui->totalProgressBar->setValue(int(doneFrac * ProgressScale));
}

void MainWindow::onDownloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                                    bool downloading)
{
    // Leaving a download drops the smoothed rate, so the next download builds its estimate afresh
    // from its first sample.
    if (!downloading) {
        m_downloadEstimate.reset();
        m_ui->downloadLabel->hide();
        return;
    }
    m_downloadEstimate.addSample(downloadDone, downloadTotal, speed);
    m_ui->downloadLabel->setText(downloadText());
    m_ui->downloadLabel->show();
}

QString MainWindow::downloadText() const
{
    const QLocale locale;
    const DownloadEstimate &estimate = m_downloadEstimate;
    QString text = tr("%1 of %2")
                       .arg(locale.formattedDataSize(qint64(estimate.done())),
                            locale.formattedDataSize(qint64(estimate.total())));
    text += QStringLiteral(" · ") + tr("%1/s").arg(locale.formattedDataSize(qint64(estimate.rate())));
    const qint64 seconds = estimate.secondsLeft();
    if (seconds < 0)
        return text;
    QString left;
    // For example, 59 s gives "about 59 s left" and 61 s gives (61 + 59) / 60 = 2 min. 3700 s
    // gives 1 h and (100 + 59) / 60 = 2 min, so minutes are rounded up.
    if (seconds < 60)
        left = tr("about %1 s left").arg(seconds);
    else if (seconds < 3600)
        left = tr("about %1 min left").arg((seconds + 59) / 60);
    else
        left = tr("about %1 h %2 min left").arg(seconds / 3600).arg((seconds % 3600 + 59) / 60);
    return text + QStringLiteral(" · ") + left;
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_updateFinished = true;
    // Once onRebootWithConfirmation has run, the session ends without starting the client or a new
    // updater.
    if (m_rebootRequested)
        return;
    if (m_configuration->isClientUpdate())
        QTimer::singleShot(HandOverDelayMs, this, &MainWindow::onStartVX3Client);
    else
        QTimer::singleShot(HandOverDelayMs, this, &MainWindow::onStartNewUpdater);
}

void MainWindow::onUpdateCanceled()
{
    m_updateCancelled = true;
    // A cancel the user asked for by closing ends the process; m_updateCancelled makes exitCode()
    // return NotUpdatedExitCode.
    if (m_closeRequested) {
        QCoreApplication::quit();
        return;
    }
    m_updateFinished = false;
    m_engine->resetAfterCancel();
    m_ui->outputTextEdit->append(tr("Update cancelled"));
    m_ui->totalProgressBar->setValue(0);
    // QMessageBox::critical runs a nested event loop in which another cancel can arrive; that one
    // only logs and resets.
    if (m_cancelBoxOpen)
        return;
    m_cancelBoxOpen = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    m_cancelBoxOpen = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // While a session runs, the close is always refused. Confirming asks the engine to cancel, and
    // onUpdateCanceled quits once the cancel arrives.
    if (m_engine->isSessionActive()) {
        event->ignore();
        if (m_closeRequested)
            return;
        const auto answer = QMessageBox::question(
            this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes) {
            m_closeRequested = true;
            m_engine->cancelUpdate();
        }
        return;
    }
    if (m_configuration->isClientUpdate()) {
        qDebug() << "*** Deleting temp banner";
        QFile::remove(tempFilePath(QLatin1String(Banner::ImageCacheFile)));
        QFile::remove(tempFilePath(QLatin1String(Banner::LinkCacheFile)));
    }
    event->accept();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // Set first, so an onUpdateFinished that arrives while the question box is open starts no
    // hand-over.
    m_rebootRequested = true;
    const auto answer =
        QMessageBox::question(this, tr("Confirm reboot"),
                              tr("<p>A computer restart is required to proceed with the client update. If "
                                 "you do not reboot now, the "
                                 "Voxtrelle update will be cancelled.</p><p>Do you want to reboot now?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Either answer leaves a marker file and quits the event loop; only Yes beeps.
    if (answer == QMessageBox::Yes) {
        write_force_update_file(QLatin1String(ForceUpdateFile));
        QApplication::beep();
    } else {
        write_force_update_file(QLatin1String(ForceUpdateCheckFile));
    }
    QCoreApplication::quit();
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    qDebug() << "Banner data available";
    QPixmap pixmap;
    if (!pixmap.loadFromData(bannerImage)) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    const QUrl url(clickUrl, QUrl::TolerantMode);
    // The tooltip shows only the link's decoded scheme and host, not its path or query.
    m_ui->banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host(QUrl::FullyDecoded)));
    m_ui->banner->setUrl(clickUrl);
    m_ui->banner->setPixmap(pixmap);
    qDebug() << "Banner pixmap loaded";

    QFile image;
    // The pixmap is cached as JPG and the link percent-encoded in the temp dir; closeEvent removes
    // both in a client update run.
    if (openForWriteNoFollow(tempFilePath(QLatin1String(Banner::ImageCacheFile)), image))
        pixmap.save(&image, "JPG");
    QFile link;
    if (openForWriteNoFollow(tempFilePath(QLatin1String(Banner::LinkCacheFile)), link))
        link.write(QUrl::toPercentEncoding(clickUrl));
}

void MainWindow::onDetailsPressed()
{
    if (!m_ui->outputTextEdit->isVisible())
        return;
    QScrollBar *bar = m_ui->outputTextEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}

/*
 * Drives one update session. It configures the network proxy, finds and vets the session record
 * and directory left by earlier runs, builds the main task tree and forwards its signals, and
 * polls download progress while the tree runs. The state goes PRE_INIT, then POST_INIT after
 * initialize(), then RUNNING after startUpdate(), then FINISHED or CANCELED; resetAfterCancel()
 * returns a canceled engine to PRE_INIT. Every directory it deletes must pass isSessionDir(), and
 * removal never follows symbolic links. Banners come from the temp-dir cache when both cache files
 * are usable, and otherwise from a Banner lookup followed by a size-limited HTTP download.
 */
#include "session/updateengine.h"

#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"
#include "session/banner.h"
#include "session/maintaskspecification.h"
#include "shell/assertion.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "tasks/replacejournal.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <unistd.h>

namespace {
// Used when the proxy URL gives no port.
constexpr quint16 DefaultProxyPort = 3128;

const char *const Qt4Files[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};

// Names of files left from older installs; removeOldFiles() deletes each of them with an "_old_"
// prefix.
const char *const OldFiles[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so"};

// The newest modification time of a directory and everything below it, links not followed.
QDateTime lastChange(const QString &dir)
{
    // Starts from the directory's own time, so an empty directory still yields a valid result.
    QDateTime newest = QFileInfo(dir).lastModified();
    QDirIterator it(dir,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        newest = qMax(newest, it.fileInfo().lastModified());
    }
    return newest;
}

// The cache lives in the shared temp dir: links and oversized files are not ours and are ignored.
QByteArray readCacheFile(const QString &path)
{
    // 1 MiB. The read below is capped at the same size in case the file grows after the check.
    constexpr qint64 MaxCacheFileSize = 1 << 20;
    const QFileInfo info(path);
    if (info.isSymLink() || info.size() > MaxCacheFileSize)
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(MaxCacheFileSize);
}
} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent), m_State(PRE_INIT), m_config(config), m_mainTask(nullptr), m_timer(new QTimer(this)),
      m_networkManager(new QNetworkAccessManager(this)), p_BannerReply(nullptr)
{
    connect(m_config, &Configuration::message, this, &UpdateEngine::message);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    // Run in the constructor, so a bad proxy setting is known before initialize() is called.
    setupProxy();
}

UpdateEngine::~UpdateEngine()
{
    // A running task tree still holds replies of the network manager, which as an
    // older child would otherwise be destroyed first.
    delete m_mainTask;
}

void UpdateEngine::setupProxy()
{
    m_config->getProxySettings();
    const QString proxyText = m_config->proxy();
    if (proxyText.isEmpty()) {
        // An empty setting means a direct connection, not the application-wide or system proxy.
        m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QUrl url(proxyText, QUrl::TolerantMode);
    // "host:port" parses as a valid URL without a host; it would send every
    // request to no proxy at all, so it counts as invalid too.
    if (!url.isValid() || url.host().isEmpty()) {
        m_proxyError = QStringLiteral("'%1' is an invalid proxy specification").arg(proxyText);
        qDebug() << "Invalid proxy" << proxyText;
        // Nobody is connected yet while the owner constructs us: report it from
        // the event loop, before any session can start.
        QMetaObject::invokeMethod(
            this, [this] { emit fatalError(m_proxyError); }, Qt::QueuedConnection);
        return;
    }
    m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded),
                                             quint16(url.port(DefaultProxyPort))));
}

bool UpdateEngine::isSessionDir(const QString &dir)
{
    // A path counts as a session dir only when it is a real directory, not a link, named
    // voxtrelle_temp_ plus digits, lying directly in the temp dir and owned by the current user.
    // With /tmp as the temp dir, "/tmp/voxtrelle_temp_42" can pass, but "voxtrelle_temp_42x" or a
    // match inside a subdirectory of /tmp cannot.
    if (dir.isEmpty())
        return false;
    const QFileInfo info(QDir::cleanPath(dir));
    if (info.isSymLink() || !info.isDir())
        return false;
    static const QRegularExpression name(QStringLiteral("^voxtrelle_temp_[0-9]+$"));
    if (!name.match(info.fileName()).hasMatch())
        return false;
    // Canonical paths resolve links in the temp path itself. An empty result, as for a path that
    // does not exist, is rejected.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    return !parent.isEmpty() && parent == temp && info.ownerId() == ::getuid();
}

// On failure the outputs are left untouched; null outputs are skipped.
bool UpdateEngine::readSessionRecord(int *version, QString *dir, QString *vx3dir)
{
    int recordVersion = 0;
    QString recordDir;
    QString recordVx3dir;
    if (!UpdateIniData::get(&recordVersion, nullptr, &recordDir, &recordVx3dir))
        return false;
    // The record lives in a file anyone who can write the install dir may edit;
    // it must never make us delete anything but our own session directory.
    if (!isSessionDir(recordDir)) {
        qDebug() << "Session record names no session directory:" << recordDir;
        return false;
    }
    if (version)
        *version = recordVersion;
    if (dir)
        *dir = recordDir;
    if (vx3dir)
        *vx3dir = recordVx3dir;
    return true;
}

bool UpdateEngine::removeSessionDir(const QString &dir)
{
    // removeDirectoryContents() leaves links in place, so rmdir() fails and false is returned when
    // any remain.
    removeDirectoryContents(dir);
    const QFileInfo info(QDir::cleanPath(dir));
    QDir parent(info.absolutePath());
    if (!parent.exists())
        return false;
    return parent.rmdir(info.fileName());
}

void UpdateEngine::removeStaleSessionDirs()
{
    // Compared against the newest time of any entry in the tree, not only that of the directory
    // itself.
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addDays(-StaleSessionDays);
    // Another installation's run may be using its dir right now: only one that
    // nobody has written to for days is taken to be abandoned.
    const QDir temp(QDir::tempPath());
    // The glob also matches names with non-digits after the prefix; isSessionDir() filters those
    // out.
    for (const QString &name :
         temp.entryList({QStringLiteral("voxtrelle_temp_*")}, QDir::Dirs | QDir::Hidden)) {
        const QString path = temp.filePath(name);
        if (!isSessionDir(path) || lastChange(path) >= staleBefore)
            continue;
        const bool removed = removeSessionDir(path);
        qDebug() << "Removed stale session directory" << path << removed;
    }
}

// Returns false and stays in PRE_INIT on a bad proxy, a crypto failure or a failed
// initalizeStart(). On success the session record names this run's temp dir and the state is
// POST_INIT.
bool UpdateEngine::initialize()
{
    VX_ASSERT(m_State == PRE_INIT);
    if (!m_proxyError.isEmpty()) {
        qDebug() << "Not starting a session with an invalid proxy";
        return false;
    }
    try {
        registerCrypto();
    } catch (const crypt_exception &e) {
        // The crypto failure is reported here; the proxy case was already reported by the
        // constructor's queued call.
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }

    int version = 0;
    QString dir;
    QString vx3dir;
    if (readSessionRecord(&version, &dir, &vx3dir)) {
        qDebug() << "Current version =" << version << "/ new version =" << m_config->newVersion();
        // Whether the session goes on or is dropped, the installation must be whole
        // before anything is compared or the session's old copies are deleted.
        ReplaceJournal(dir).replay();
        // With the same target version, the old dir and vx3dir are passed on to initalizeStart()
        // so the session resumes.
        if (version == m_config->newVersion()) {
            qDebug() << "Continuing previous session";
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(version));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(
                QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
            emit message(removeSessionDir(dir) ? QStringLiteral("Ok")
                                               : QStringLiteral("Failed to remove directory"));
            // Emptied so initalizeStart() receives no old dir and the stale sweep below runs.
            dir.clear();
            vx3dir.clear();
            QFile::remove(UpdateIniData::iniPath());
        }
    }

    // Runs only when no session is resumed.
    if (dir.isEmpty())
        removeStaleSessionDirs();
    if (!m_config->initalizeStart(dir, vx3dir))
        return false;
    qDebug() << "initialize"
             << "modifying update.ini" << bool(m_config->isClientUpdate());
    // Writes the record that a later run reads back through readSessionRecord().
    UpdateIniData::modify(m_config->newVersion(), m_config->tempDir(), m_config->installDir(),
                          m_config->clientType());
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    VX_ASSERT(m_State == POST_INIT);
    // A new task tree for each run; it is deleted when it finishes or is canceled.
    m_mainTask = new MainTaskSpecification(m_networkManager, m_config, this, 1.0);
    if (!m_publicKey.isEmpty())
        m_mainTask->setPublicKey(m_publicKey);
    // Connected before execute(), so signals sent while the task starts are not lost.
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    connect(m_mainTask, &TaskSpecification::rebootRequested, this, &UpdateEngine::reboot_with_confirmation);
    m_State = RUNNING;
    // Polling starts before execute(), so progress from the first stage is reported.
    m_timer->start(PollIntervalMs);
    m_mainTask->execute();
    return true;
}

void UpdateEngine::cancelUpdate()
{
    // Outside RUNNING this does nothing. The outcome arrives later through onTaskCanceled().
    if (m_State == RUNNING)
        m_mainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING)
        return;
    qulonglong downloadDone = 0;
    qulonglong downloadTotal = 0;
    qulonglong speed = 0;
    bool downloading = false;
    // The task fills the four values in place.
    m_mainTask->getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
    emit downloadProgress(downloadDone, downloadTotal, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    // Cleanup runs before the state changes and before the finish is announced.
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    // Deferred, since this slot runs inside the task's own finished signal.
    m_mainTask->deleteLater();
    m_mainTask = nullptr;
    // A zeroed progress clears any download display.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_State = CANCELED;
    // Only a task whose own state is TASK_CANCELED gets the user-abort message.
    if (m_mainTask->state() == TaskSpecification::TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    m_mainTask->deleteLater();
    m_mainTask = nullptr;
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetAfterCancel()
{
    // The log text of this assertion has always been written without spaces.
    // clang-format off
    VX_ASSERT(m_State==CANCELED);
    // clang-format on
    m_State = PRE_INIT;
    // The state goes back to PRE_INIT so initialize() may run again. A task still present is
    // disconnected first, so a signal still queued from it cannot reach this engine.
    if (m_mainTask) {
        disconnect(m_mainTask, nullptr, this, nullptr);
        m_mainTask->deleteLater();
        m_mainTask = nullptr;
    }
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    // A client update deletes the session dir named by the record, then the record itself. A
    // record that fails the checks leaves both in place.
    if (m_config->isClientUpdate()) {
        qDebug() << "Removing temporary files";
        emit message(QStringLiteral("Remove temporary files..."));
        QString dir;
        if (readSessionRecord(nullptr, &dir, nullptr)) {
            removeSessionDir(dir);
            QFile::remove(UpdateIniData::iniPath());
        }
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        // The new updater continues this session from the temp dir, so only the record beside us goes.
        QFile::remove(UpdateIniData::iniPath());
        qDebug() << "Deleted local update.ini" << UpdateIniData::iniPath();
        emit message(QStringLiteral("Removed temporary update.ini"));
    }
}

// Removes files first, then empties and removes each subdirectory; the directory itself stays.
void UpdateEngine::removeDirectoryContents(const QString &path)
{
    // Symbolic links are neither followed nor removed: nothing outside the tree is touched.
    QDir dir(path);
    const QDir::Filters filters = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files | filters))
        QFile::remove(file.absoluteFilePath());
    for (const QFileInfo &sub : dir.entryInfoList(QDir::Dirs | filters)) {
        removeDirectoryContents(sub.absoluteFilePath());
        // rmdir() fails quietly when a link kept inside the subdirectory remains.
        dir.rmdir(sub.fileName());
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    for (const char *name : Qt4Files) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(name);
        if (QFile::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    // Each name is passed to remove() whether it exists or not; only the existing ones are logged.
    for (const char *name : OldFiles) {
        const QString path = dir + QStringLiteral("/_old_") + QLatin1String(name);
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

void UpdateEngine::getBanner()
{
    // The cache is used only when the image is non-empty and the decoded link is non-empty;
    // otherwise a server lookup starts.
    const QByteArray image = readCacheFile(QDir::tempPath() + "/" + QLatin1String(Banner::ImageCacheFile));
    QByteArray link = QByteArray::fromPercentEncoding(
        readCacheFile(QDir::tempPath() + "/" + QLatin1String(Banner::LinkCacheFile)));
    // The link is cut at the first NUL after decoding; for example "a%00b" becomes "a".
    const int nul = link.indexOf('\0');
    if (nul >= 0)
        link.truncate(nul);
    const QString clickUrl = QString::fromUtf8(link);
    if (!image.isEmpty() && !clickUrl.isEmpty()) {
        qDebug() << "Found temp banner" << clickUrl;
        emit bannerFound(image, clickUrl);
        return;
    }
    // A download already in flight will deliver the banner.
    if (p_BannerReply)
        return;
    // The Banner is a child of this engine and reports back through onBannerFound().
    auto *banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    const QUrl url(bannerUrl);
    const QString scheme = url.scheme().toLower();
    // The answer comes over plain UDP: only web URLs are fetched, never local files.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    // A newer answer replaces an unfinished download.
    if (p_BannerReply)
        dropBannerReply();
    qDebug() << "Requesting banner from" << url;
    m_bannerClickUrl = clickUrl;
    m_bannerData.clear();
    p_BannerReply = m_networkManager->get(QNetworkRequest(url));
    VX_ASSERT(p_BannerReply);
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this, &UpdateEngine::onBannermetaDataChanged);
    connect(p_BannerReply, &QNetworkReply::readyRead, this, &UpdateEngine::onBannerReadyRead);
}

void UpdateEngine::dropBannerReply()
{
    // Disconnected before abort(), so the finished signal that abort() sends does not reach
    // onBannerDownloadFinished().
    disconnect(p_BannerReply, nullptr, this, nullptr);
    p_BannerReply->abort();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    m_bannerData.clear();
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (!p_BannerReply)
        return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    // A declared length over the limit drops the download before any body is stored.
    if (length.isValid() && length.toLongLong() > MaxBannerSize) {
        qDebug() << "Banner size too large: " << length.toLongLong();
        dropBannerReply();
    }
}

void UpdateEngine::onBannerReadyRead()
{
    if (!p_BannerReply)
        return;
    // Without a Content-Length only counting what arrived keeps a rogue server from filling memory.
    m_bannerData += p_BannerReply->read(MaxBannerSize + 1 - m_bannerData.size());
    // The read above takes only enough to pass the limit by one byte: holding N bytes, it reads up
    // to MaxBannerSize + 1 - N, so the buffer never grows past MaxBannerSize + 1.
    if (m_bannerData.size() > MaxBannerSize) {
        qDebug() << "Banner size too large: " << m_bannerData.size();
        dropBannerReply();
    }
}

void UpdateEngine::onBannerDownloadFinished()
{
    qDebug() << "Banner download finished";
    if (!p_BannerReply)
        return;
    // Drains the last bytes. This can drop the reply when they push it over the limit, hence the
    // second check.
    onBannerReadyRead();
    if (!p_BannerReply)
        return;
    // Copied before the member is cleared, then sent with the click URL stored by onBannerFound().
    const QByteArray bytes = m_bannerData;
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    m_bannerData.clear();
    emit bannerFound(bytes, m_bannerClickUrl);
}

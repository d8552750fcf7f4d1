/*
 * Fills the Configuration from the command line, an update.ini and, when no target version
 * results, the version server. parseCommandLineOptions reads the channel first, then client type
 * and version from the arguments, and falls back to getDefaultParameters, which may start an
 * asynchronous check whose answer on_updateAvailable handles. m_newVersion is shared state:
 * setNewVersion only fills it while it is 0, so an alpha revision read from update.ini wins over
 * both the arguments and the server. initalizeStart and getProxySettings fix the directories and
 * the download settings.
 */
#include "shell/configuration.h"

#include "productini/productini.h"
#include "shell/assertion.h"
#include "shell/serverurls.h"
#include "shell/updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <sys/stat.h>

QString Configuration::s_updateImagesUrl;

namespace {

// Parallel downloads used when update.ini gives no streams value or one below 1.
const int DefaultStreams = 6;
// Names voxtrelle_temp_0 to voxtrelle_temp_999 are tried before creating a temp dir fails.
const int TempDirCandidates = 1000;

QString updaterDir()
{
    return QCoreApplication::applicationDirPath();
}

} // namespace

Configuration::Configuration(QObject *parent) : QObject(parent) {}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

// Three forms: "--clientupdate vx3 1234 1.2.3" gives a client update of type vx3, version 1234 and
// display string 1.2.3; "vx3 1234" gives the same without the flag; anything else takes defaults.
// m_ready is set even while a version check is pending, so callers must also test
// isVersionPending().
bool Configuration::parseCommandLineOptions(const QStringList &args)
{
    qDebug() << "parseCommandLineOptions" << args;
    const int n = args.size();
    // --nouser takes the same argument positions as --clientupdate but leaves m_clientUpdate at 0.
    const bool flagForm =
        n >= 2 && (args[1] == QLatin1String("--clientupdate") || args[1] == QLatin1String("--nouser"));
    m_clientUpdate = n >= 2 && args[1] == QLatin1String("--clientupdate") ? 1 : 0;

    // Before any version is parsed, so that the alpha revision of update.ini wins.
    getUpdateChannel();

    if (flagForm) {
        qDebug() << "CLIENTUPDATE" << (m_clientUpdate ? "true" : "false");
        // With fewer than four arguments no type or version is read here; getDefaultParameters
        // then picks both.
        if (n >= 4 && !parseClientParameters(args, 2))
            return false;
        // "#" keeps the display string unchanged, so a version given without one can still be
        // followed by arguments.
        if (n >= 5 && args[4] != QLatin1String("#"))
            m_newVersionString = args[4];
        getDefaultParameters();
        m_ready = true;
        return true;
    }
    if (n == 3) {
        if (!parseClientParameters(args, 1))
            return false;
        // A version of 0 means unknown here too: ask the server rather than start without a target.
        if (m_newVersion == 0)
            getDefaultParameters();
        m_ready = true;
        return true;
    }
    qDebug() << "Empty cmdline params";
    getDefaultParameters();
    m_ready = true;
    return true;
}

// The type is stored before the version is checked, so it stays set even when the version is
// rejected.
bool Configuration::parseClientParameters(const QStringList &args, int i)
{
    if (i >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_clientType = args[i];
    if (i + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setNewVersion(args[i + 1], tr("Invalid version nr (%1)"));
}

// A known version is kept and the text is not even parsed. Example: "12a" fails toInt and gives
// the fatal error "Invalid version nr (12a)"; "0" is accepted and leaves the version unknown.
bool Configuration::setNewVersion(const QString &text, const QString &errorFormat)
{
    if (m_newVersion != 0)
        return true;
    bool ok = false;
    const int version = text.toInt(&ok, 10);
    // 0 stays "unknown"; a negative number names no release.
    if (!ok || version < 0) {
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    m_newVersion = version;
    return true;
}

// Always ends with "/", so file names can be appended directly.
QString Configuration::getConfigDir() const
{
    QString dir = qEnvironmentVariable("VX3_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.vx3client/");
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

// The first update.ini found, the config dir before the install dir, decides the channel; only its
// Channel group is read, and "beta" is also accepted as "Beta".
void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString path = getConfigDir() + QStringLiteral("update.ini");
    qDebug() << "Update ini check #1 in CONFIG" << path;
    if (QFileInfo::exists(path)) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        path = updaterDir() + QStringLiteral("/update.ini");
        qDebug() << "Update ini check #2 in INSTALL" << path;
        if (QFileInfo::exists(path)) {
            qDebug() << "Found INSTALL/update.ini";
        } else {
            m_channel = CHANNEL_STABLE;
            m_newVersion = 0;
            s_updateImagesUrl = ServerUrls::updateImagesUrl();
            qDebug() << "No update.ini found, using stable channel, URL =" << s_updateImagesUrl;
            return;
        }
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    if (!alpha.isEmpty()) {
        m_channel = CHANNEL_ALPHA;
        // A revision that names no release counts as none: the server is asked.
        m_newVersion = qMax(0, settings.value(QStringLiteral("alphaRevno")).toInt());
        // A URL without a trailing slash gets one, so file names can be appended to it.
        s_updateImagesUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
        qDebug() << "Alpha channel detected, URL =" << s_updateImagesUrl;
    } else {
        m_channel = beta ? CHANNEL_BETA : CHANNEL_STABLE;
        // Reset to 0 so that the arguments or the server give the target.
        m_newVersion = 0;
        s_updateImagesUrl = ServerUrls::updateImagesUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_updateImagesUrl;
    }
    settings.endGroup();
}

// The default type is productType("client") for a client update and productType("update")
// otherwise. The server's answer arrives later, so true here does not mean a version is known.
bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    if (m_clientType.isEmpty())
        m_clientType = productType(m_clientUpdate ? QStringLiteral("client") : QStringLiteral("update"));
    qDebug() << "clientType" << m_clientType;
    if (m_newVersion != 0)
        return true;

    VX_ASSERT(m_versionCheckFactory);
    VersionCheck *checker = m_versionCheckFactory(this);
    connect(checker, &VersionCheck::update_available, this, &Configuration::on_updateAvailable);
    // Set before the check starts: an answer emitted during checkForUpdate() itself still clears
    // it.
    m_versionPending = true;
    checker->checkForUpdate();
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    m_versionPending = false;
    // Until a usable answer is in, there is no target and no session may start.
    m_ready = false;
    if (versions.isEmpty()) {
        emit versionCheckFailed();
        return;
    }

    const QPair<QString, QString> pair = getChannelVersion(versions, m_channel);
    qDebug() << "Received version from remote server:" << pair;
    if (pair.first.isEmpty()) {
        emit fatalError(tr("Update server returned no version"));
        return;
    }
    const QString invalidFormat = tr("Update server returned invalid version nr (%1)");
    // 0 would mean "unknown" again and a session without a target.
    if (pair.first.toInt() <= 0) {
        emit fatalError(invalidFormat.arg(pair.first));
        return;
    }
    if (!setNewVersion(pair.first, invalidFormat))
        return;
    m_newVersionString = pair.second;
    m_ready = true;
    emit ready();
}

// A given tempDir is taken as it is, without checks.
bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (!tempDir.isEmpty())
        m_tempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_installDir = installDir.isEmpty() ? updaterDir() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    // A failure here is not checked; it shows as every mkdir below failing.
    QDir().mkpath(base);
    base += QStringLiteral("voxtrelle_temp_");
    for (int j = 0; j < TempDirCandidates; ++j) {
        const QString candidate = base + QString::number(j);
        // One mkdir that fails when the name exists: a directory someone else
        // prepared in the shared temporary directory is never taken over.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            m_tempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

// Example: streams=0, a missing key or a non-numeric value all give DefaultStreams, since toInt
// returns 0 for the last two.
void Configuration::getProxySettings()
{
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy")).toString();
    m_streams = settings.value(QStringLiteral("streams"), DefaultStreams).toInt();
    if (m_streams < 1)
        m_streams = DefaultStreams;
    settings.endGroup();
}

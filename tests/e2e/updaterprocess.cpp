/*
 * Runs an updater executable under a test run directory and watches it until it exits, shows the
 * cancelled box, or reaches the time-out. The constructor creates the directories, and
 * environment() points the temporary, configuration, home and runtime directories and the servers
 * at test locations. run() can wrap the command in a file-size limit, a read-only mount and a
 * SIGXFSZ trap, then polls every 100 ms. It stores the outcome, exit code and output, which
 * report() combines with the box, details and log files the process wrote.
 */
#include "updaterprocess.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>

namespace {

// The window's box after a failed or cancelled run; the window then stays open.
const QString kCancelledBoxTitle = QStringLiteral("Update\t");

// A missing file gives an empty string, so boxes() is empty before any box has been shown.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The command that runs the rest of its arguments with dir mounted read-only.
QStringList readOnlyMount(const QString &dir)
{
    // unshare maps the caller to root in a new user and mount namespace, so the mount needs no
    // privileges. The script receives dir as $0, bind-mounts it onto itself, remounts it read-only
    // and execs the remaining arguments inside that namespace.
    return {"unshare",
            "--user",
            "--map-root-user",
            "--mount",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" \"$0\" && exec \"$@\"",
            dir};
}

} // namespace

bool UpdaterProcess::canMountReadOnly()
{
    QProcess probe;
    // Runs "true" under the wrapper on /tmp. The probe succeeds only if it exits normally with
    // code 0 within 30 s.
    probe.start(readOnlyMount("/tmp").first(), readOnlyMount("/tmp").mid(1) + QStringList{"true"});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

UpdaterProcess::UpdaterProcess(const QString &runDir, const QString &serverUrl)
    : m_runDir(QDir(runDir).absolutePath()), m_serverUrl(serverUrl)
{
    QDir().mkpath(tempDir());
    QDir().mkpath(m_runDir + "/config");
    QDir().mkpath(m_runDir + "/home");
    QDir().mkpath(m_runDir + "/runtime");
    // The XDG base directory rules require the runtime directory to be accessible by its owner
    // only.
    QFile::setPermissions(m_runDir + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The marker that switches the log on.
    QFile(tempDir() + "/vx3_update_log").open(QIODevice::WriteOnly);
}

QProcessEnvironment UpdaterProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tempDir());
    env.insert("VX3_CONFIG_DIR", m_runDir + "/config");
    env.insert("HOME", m_runDir + "/home");
    env.insert("XDG_RUNTIME_DIR", m_runDir + "/runtime");
    env.insert("VX3_VERSION_URL", m_serverUrl + "/vx3-client-2");
    env.insert("VX3_UPDATE_IMAGES_URL", m_serverUrl + "/");
    env.insert("VX3_BANNER_HOST", "127.0.0.1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_PLUGIN_PATH", TEST_PLUGIN_PATH);
    env.insert("QT_QPA_GENERIC_PLUGINS", "vxboxcloser");
    env.insert("VX_TEST_BOX_LOG", m_runDir + "/boxes");
    env.insert("VX_TEST_DETAILS_LOG", m_runDir + "/details");
    // Inserted last, so a test's variables override every default set above.
    env.insert(m_extraEnvironment);
    return env;
}

UpdaterProcess::Outcome UpdaterProcess::run(const QString &program, const QStringList &args, int timeoutMs)
{
    // Clears the previous run's records, so an old cancelled box cannot end this run's wait early.
    QFile::remove(m_runDir + "/boxes");
    QFile::remove(m_runDir + "/details");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment());
    // Wrapping order, from outermost: the XFSZ trap, the read-only mount, prlimit, the program.
    // Example: sh -c … sh unshare … dir prlimit --fsize=N -- program args.
    QStringList command = QStringList{program} + args;
    if (m_fileSizeLimit > 0)
        command = QStringList{"prlimit", "--fsize=" + QString::number(m_fileSizeLimit), "--"} + command;
    if (!m_readOnlyDir.isEmpty())
        command = readOnlyMount(m_readOnlyDir) + command;
    // With SIGXFSZ ignored (which exec keeps), a write past the limit fails with EFBIG
    // like one on a full disk, instead of killing the process.
    if (m_fileSizeLimit > 0)
        command = QStringList{"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"} + command;
    process.start(command.first(), command.mid(1));
    QElapsedTimer elapsed;
    elapsed.start();
    // Stays TimedOut if the loop ends because time ran out.
    m_outcome = Outcome::TimedOut;
    // The test's thread keeps its event loop running meanwhile: servers of the test
    // (a fault proxy) may live on it.
    QEventLoop waiting;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &waiting,
                     &QEventLoop::quit);
    while (elapsed.elapsed() < timeoutMs) {
        // Each pass waits at most 100 ms and returns sooner when the process finishes.
        QTimer::singleShot(100, &waiting, &QEventLoop::quit);
        waiting.exec();
        // An ended process is checked first, so it counts as Exited even if the cancelled box was
        // shown.
        if (process.state() == QProcess::NotRunning) {
            m_outcome = Outcome::Exited;
            break;
        }
        const QStringList shown = boxes();
        if (std::any_of(shown.begin(), shown.end(),
                        [](const QString &box) { return box.startsWith(kCancelledBoxTitle); })) {
            m_outcome = Outcome::Cancelled;
            break;
        }
    }
    // A process that is still running is killed and reaped. A killed process has a crash exit
    // status, which gives exit code -1.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    m_exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    m_output = QString::fromLocal8Bit(process.readAll());
    if (process.error() == QProcess::FailedToStart)
        m_output += process.errorString();
    return m_outcome;
}

QStringList UpdaterProcess::boxes() const
{
    return readText(m_runDir + "/boxes").split('\n', Qt::SkipEmptyParts);
}

QString UpdaterProcess::details() const
{
    return readText(m_runDir + "/details");
}

QString UpdaterProcess::log() const
{
    const QDir logDir(tempDir() + "/voxtrelle_update_log");
    QString text;
    for (const QString &name : logDir.entryList(QDir::Files, QDir::Name))
        text += "---- " + name + "\n" + readText(logDir.filePath(name));
    return text;
}

QString UpdaterProcess::report() const
{
    // Indexed by the Outcome value, so the order must match the enum: Exited, Cancelled, TimedOut.
    static const char *const outcomes[] = {"exited", "cancelled", "timed out"};
    // The multi-argument arg replaces %3 to %6 in a single pass, so a "%" inside the output or log
    // is not substituted again.
    return QString("updater %1 with code %2\noutput:\n%3\nboxes:\n%4\ndetails:\n%5\nlog:\n%6")
        .arg(outcomes[int(m_outcome)])
        .arg(m_exitCode)
        .arg(m_output, boxes().join('\n'), details(), log());
}

// noquote keeps the report's line breaks readable, and ok is returned unchanged so the call can
// wrap a test's condition.
bool explained(bool ok, const UpdaterProcess &updater, const QString &detail)
{
    if (!ok)
        qWarning().noquote() << detail << "\n" << updater.report();
    return ok;
}

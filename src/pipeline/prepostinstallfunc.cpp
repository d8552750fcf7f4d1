/*
 * Runs one install command as a child process and turns its exit into a result. run builds the
 * program's path in the temporary directory, makes it runnable by its owner, starts it with each
 * argument as a "--" option, waits for it to start and then to finish, and hands the exit code to
 * evaluate. evaluate emits the messages, and for the restart codes also reboot_with_confirmation.
 */
#include "pipeline/prepostinstallfunc.h"

#include "shell/configuration.h"
#include "shell/killpoint.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
constexpr int kStartWaitMs = 5000;
constexpr int kRunWaitStepMs = 30000;
constexpr int kExitFailed = 1;
constexpr int kExitRebootRequired = 1010;
// Exit statuses have 8 bits here: a program that exits with 1010 is seen with 242.
constexpr int kExitRebootRequiredSeen = kExitRebootRequired & 0xff;
} // namespace

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand &command, const Configuration &config)
    : m_Command(command), m_tempDir(config.tempDir())
{
}

bool PrePostInstallFunc::run()
{
    const QString &command = m_Command.command;
    QStringList args;
    // An argument "silent" is passed as "--silent".
    for (const QString &arg : m_Command.args)
        args << "--" + arg;
    qDebug() << "Starting" << command << "args" << args << "temp dir:" << m_tempDir;
    emit message(QString("Starting %1").arg(command));

    const QString program = m_tempDir + QDir::separator() + command;
    // A program downloaded into the temporary directory arrives without the right to run it.
    QFile::setPermissions(program,
                          QFile::permissions(program) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    QProcess process;
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();
    // Qt reports a program that cannot be executed only while waiting for the start.
    const bool started = process.state() != QProcess::NotRunning && process.waitForStarted(kStartWaitMs);
    if (started)
        KillPoint::reach("command");
    // Checked whether or not the wait succeeded, so a start failure found during the wait ends
    // here with Qt's reason.
    if (process.error() == QProcess::FailedToStart) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(QString("Failed to start %1: %2").arg(command, process.errorString()));
        return false;
    }
    // A program that is already done has run: its exit code tells how.
    if (!started && process.state() != QProcess::NotRunning) {
        qDebug() << "Failed to run process, state" << process.state();
        emit message(QString("Failed to run %1").arg(command));
        return false;
    }
    // Each wait returns after 30 s at most and the loop repeats, so there is no overall time
    // limit.
    while (process.state() == QProcess::Running)
        process.waitForFinished(kRunWaitStepMs);

    // A crash gives -1, which evaluate counts as a failure without a message.
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << exitCode;
    return evaluate(exitCode);
}

bool PrePostInstallFunc::evaluate(int exitCode)
{
    const QString &command = m_Command.command;
    // For example 0 succeeds, 242 succeeds and asks for a restart, 1 fails with a message, and 2
    // fails silently.
    switch (exitCode) {
    case 0:
        emit message(QString("%1 completed sucessfully").arg(command));
        return true;
    case kExitRebootRequired:
    case kExitRebootRequiredSeen:
        emit message(QString("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    case kExitFailed:
        emit message(QString("Failed to complete %1, exit code: %2").arg(command).arg(exitCode));
        return false;
    default:
        return false;
    }
}

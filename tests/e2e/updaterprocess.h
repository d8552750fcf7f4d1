#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs a real updater executable the way a user starts it, with everything it can
// reach pointed at 127.0.0.1 and at directories of the test: the temporary directory
// (with the log switched on), the configuration directory, the version server and
// the update file server. Message boxes are answered by the box closer plugin and
// recorded.
class UpdaterProcess
{
public:
    enum class Outcome
    {
        Exited,    // the process ended by itself
        Cancelled, // the run failed and the window shows "Update cancelled"; the process was stopped
        TimedOut,  // still running at the time-out (a hung run); the process was killed
    };

    // runDir holds the directories the process gets; serverUrl is the web server's root.
    UpdaterProcess(const QString &runDir, const QString &serverUrl);

    // Writes beyond this many bytes per file fail as on a full disk.
    void setFileSizeLimit(qint64 bytes) { m_fileSizeLimit = bytes; }
    // The process sees dir mounted read-only (in a user and mount namespace of its own,
    // so it needs no privileges and even root cannot write there); empty: no such mount.
    void setReadOnlyDir(const QString &dir) { m_readOnlyDir = dir; }
    // An environment variable of the process besides those it always gets.
    void setEnvironmentVariable(const QString &name, const QString &value)
    {
        m_extraEnvironment.insert(name, value);
    }
    // True when this machine lets a process make such a mount.
    static bool canMountReadOnly();

    // Runs program with args until it exits or shows that the run was cancelled, at most
    // timeoutMs (a time-out that only stops a hung run).
    Outcome run(const QString &program, const QStringList &args, int timeoutMs = 180000);

    int exitCode() const { return m_exitCode; }
    // $TMPDIR of the process: the session's temporary directory and the log are below it.
    QString tempDir() const { return m_runDir + "/tmp"; }
    // "title<tab>text" of every message box shown so far.
    QStringList boxes() const;
    // The text of the window's details pane when the last message box was shown: the
    // messages a user reads to learn why a run failed.
    QString details() const;
    // The updater's log files, oldest first.
    QString log() const;
    // Outcome, output, boxes and log, for a failure message.
    QString report() const;

private:
    QProcessEnvironment environment() const;

    const QString m_runDir;
    const QString m_serverUrl;
    qint64 m_fileSizeLimit = 0;
    QString m_readOnlyDir;
    QProcessEnvironment m_extraEnvironment;
    Outcome m_outcome = Outcome::Exited;
    int m_exitCode = -1;
    QString m_output;
};

// `ok`; when false, the updater's whole report goes to the test output, since
// QtTest cuts long failure messages.
bool explained(bool ok, const UpdaterProcess &updater, const QString &detail = QString());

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

    // Runs program with args until it exits or shows that the run was cancelled, at most
    // timeoutMs (a time-out that only stops a hung run).
    Outcome run(const QString &program, const QStringList &args, int timeoutMs = 180000);

    int exitCode() const { return m_exitCode; }
    // $TMPDIR of the process: the session's temporary directory and the log are below it.
    QString tempDir() const { return m_runDir + "/tmp"; }
    // "title<tab>text" of every message box shown so far.
    QStringList boxes() const;
    // The updater's log files, oldest first.
    QString log() const;
    // Outcome, output, boxes and log, for a failure message.
    QString report() const;

private:
    QProcessEnvironment environment() const;

    const QString m_runDir;
    const QString m_serverUrl;
    qint64 m_fileSizeLimit = 0;
    Outcome m_outcome = Outcome::Exited;
    int m_exitCode = -1;
    QString m_output;
};

#pragma once

#include "tasks/asyncfunc.h"
#include "tasks/updatelists.h"

class Configuration;

// Runs one install command from the temporary directory and waits for it, for
// as long as it takes. Exit code 0 is success, 1010 success that needs the
// machine restarted; anything else, or a crash, is failure.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // Copies what it needs on the GUI thread: the task and its list may be
    // deleted while the command runs.
    PrePostInstallFunc(const InstallCommand &command, const Configuration &config);

    bool run() override;

signals:
    void reboot_with_confirmation();

private:
    bool evaluate(int exitCode);

    const InstallCommand m_Command;
    const QString m_tempDir;
};

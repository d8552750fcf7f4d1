#pragma once

#include "tasks/asyncfunc.h"

class Configuration;
struct InstallCommand;

// Runs one install command from the temporary directory and waits for it, for
// as long as it takes. Exit code 0 is success, 1010 success that needs the
// machine restarted; anything else, or a crash, is failure.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand *command, const Configuration *config);

    bool run() override;

signals:
    void reboot_with_confirmation();

private:
    bool evaluate(int exitCode);

    const InstallCommand *const m_Command;
    const Configuration *const m_Config;
};

#pragma once

#include "tasks/asynctaskspecification.h"

class Configuration;
struct InstallCommand;

// Runs one install command on the thread pool. A command that asks for a
// restart of the machine makes this task report rebootRequested.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // The command lives in the main task's list, which outlives this task.
    PrePostInstallTaskSpecification(const InstallCommand *command, Configuration *config, QObject *parent,
                                    qreal weight);

protected:
    ASyncFunc *createFunc() override;

private:
    const InstallCommand *const m_Command;
    Configuration *const m_Config;
};

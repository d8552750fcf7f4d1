#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/updatelists.h"

class Configuration;

// The pre- or post-install stage of a run: the commands of one list run one
// after another, and the first that fails stops the rest and the run.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config,
                                        QObject *parent, qreal weight);

public slots:
    void execute() override;
    void reset() override;

private:
    // Read when the stage executes: the list compilation fills it.
    QList<InstallCommand> *const m_Commands;
    Configuration *const m_Config;
};

#include "pipeline/prepostinstalllisttaskspecification.h"

#include "pipeline/prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand> *commands,
                                                                         Configuration *config,
                                                                         QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Commands(commands), m_Config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_Commands->isEmpty())
        emit message(QStringLiteral("Starting install condition"));
    // Equal shares that fill the stage: with more than a few commands a fixed
    // share each would carry the stage's progress past its weight.
    for (const InstallCommand &command : qAsConst(*m_Commands))
        addSubTask(new PrePostInstallTaskSpecification(&command, m_Config, this, 1.0 / m_Commands->size()));
    setState(TASK_RUNNING);
    startSubTasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}

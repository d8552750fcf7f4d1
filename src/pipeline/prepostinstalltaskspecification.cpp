#include "pipeline/prepostinstalltaskspecification.h"

#include "pipeline/prepostinstallfunc.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *command,
                                                                 Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(*m_Command, *m_Config);
    // The worker asks from the pool thread; the question is put on the GUI thread.
    connect(func, &PrePostInstallFunc::reboot_with_confirmation, this, &TaskSpecification::rebootRequested,
            Qt::QueuedConnection);
    return func;
}

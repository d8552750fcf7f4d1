#include "pipeline/prepostinstalltaskspecification.h"

#include "pipeline/prepostinstallfunc.h"
#include "ui/mainwindow.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *command,
                                                                 Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight), m_Command(command), m_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(m_Command, m_Config);
    if (MainWindow *window = MainWindow::instance())
        connect(func, &PrePostInstallFunc::reboot_with_confirmation, window,
                &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
    return func;
}

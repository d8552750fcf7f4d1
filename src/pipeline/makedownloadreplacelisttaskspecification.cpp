#include "pipeline/makedownloadreplacelisttaskspecification.h"

#include "pipeline/makedownloadreplacelistfunc.h"
#include "productini/productini.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QFile>

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   UpdateLists *lists,
                                                                                   QObject *parent,
                                                                                   qreal weight)
    : ASyncTaskSpecification(parent, weight), m_config(config), m_lists(lists)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    m_results = std::make_shared<UpdateLists>();
    return new MakeDownloadReplaceListFunc(*m_config, m_results);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool res)
{
    if (res && state() == TASK_RUNNING)
        *m_lists = std::move(*m_results);
    else if (state() == TASK_RUNNING)
        dropProductIni();
    ASyncTaskSpecification::runDone(res);
}

void MakeDownloadReplaceListTaskSpecification::dropProductIni()
{
    // A signed ini that cannot be compiled would fail every later run of this
    // session the same way; the publisher may have replaced it since, so the
    // next run fetches it again.
    const QString ini = m_config->tempDir() + "/" + productIniName(m_config->isClientUpdate());
    qDebug() << "Removing the product ini that could not be compiled" << ini;
    for (const QString &suffix : {QString(), QString(kPackedSuffix), QString(kSignatureSuffix)})
        QFile::remove(ini + suffix);
}

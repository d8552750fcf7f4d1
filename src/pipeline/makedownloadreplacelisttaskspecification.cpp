#include "pipeline/makedownloadreplacelisttaskspecification.h"

#include "pipeline/makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration *config,
                                                                                   UpdateLists *lists,
                                                                                   QObject *parent,
                                                                                   qreal weight)
    : ASyncTaskSpecification(parent, weight), m_config(config), m_lists(lists)
{
}

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_config, &m_results);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool res)
{
    if (res && state() == TASK_RUNNING)
        *m_lists = m_results;
    ASyncTaskSpecification::runDone(res);
}

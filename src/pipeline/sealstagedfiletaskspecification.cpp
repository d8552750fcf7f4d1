/*
 * Each run gets a new worker, built from the staged and installed paths and the runnable flag held
 * by the task.
 */
#include "pipeline/sealstagedfiletaskspecification.h"

#include "pipeline/sealstagedfilefunc.h"

SealStagedFileTaskSpecification::SealStagedFileTaskSpecification(const QString &staged,
                                                                 const QString &installed, bool runnable,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_staged(staged), m_installed(installed), m_runnable(runnable)
{
}

ASyncFunc *SealStagedFileTaskSpecification::createFunc()
{
    return new SealStagedFileFunc(m_staged, m_installed, m_runnable);
}

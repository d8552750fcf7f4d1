/*
 * Base for a file task whose asynchronous run produces m_dstFile from a source file, or, with the
 * second constructor, from a source and a patch file. When the run ends it records the destination
 * for rollback or reports its error text, then hands the result on to
 * ASyncTaskSpecification::runDone.
 */
#include "tasks/slowfileopspecification.h"

#include "shell/killpoint.h"
#include "tasks/rollback.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &dstFile,
                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_rollbackList(rollbackList), m_srcFile(srcFile),
      m_dstFile(dstFile), m_errorMessage(errorMessage)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorMessage, RollbackDataList *rollbackList,
                                                 const QString &srcFile, const QString &patchFile,
                                                 const QString &dstFile, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_rollbackList(rollbackList), m_srcFile(srcFile),
      m_patchFile(patchFile), m_dstFile(dstFile), m_errorMessage(errorMessage)
{
}

void SlowFileOpSpecification::runDone(bool res)
{
    // Only a task still running reacts here. On success the kill point is reached before the
    // FILE_CREATE entry is added, and the entry is added only when a rollback list was given.
    if (state() == TASK_RUNNING) {
        if (res)
            KillPoint::reach("written");
        if (res && m_rollbackList)
            m_rollbackList->append(RollbackData(RollbackData::FILE_CREATE, m_dstFile));
        else if (!res)
            emit message(m_errorMessage);
    }
    ASyncTaskSpecification::runDone(res);
}

/*
 * Builds the task that patches a source file into a destination file. The constructor passes the
 * three paths and an error text naming source and destination to SlowFileOpSpecification, and
 * createFunc makes the FileFuncPatch worker.
 */
#include "pipeline/filetaskspecification_patch.h"

#include "pipeline/filefuncpatch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollbackList,
                                                         const QString &srcFile, const QString &patchFile,
                                                         const QString &dstFile, QObject *parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QString("Could not patch '%1' to '%2'").arg(srcFile, dstFile), rollbackList,
                              srcFile, patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // Each call makes a new worker that carries the bound as it stands now, so only a
    // setMaxPatchedSize made before this call counts.
    return new FileFuncPatch(m_srcFile, m_patchFile, m_dstFile, m_maxPatchedSize);
}

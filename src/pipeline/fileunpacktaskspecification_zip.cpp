/*
 * Builds the gzip unpack task. The constructor passes its error text and paths to the shared
 * unpack base, and createFunc makes the FileUnpackFunc_Zip worker.
 */
#include "pipeline/fileunpacktaskspecification_zip.h"

#include "pipeline/fileunpackfunc_zip.h"

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList,
                                                                 const QString &srcFile,
                                                                 const QString &dstFile, QObject *parent,
                                                                 qreal weight)
    : FileUnpackTaskSpecification(QString("Could not unzip '%1' to '%2'").arg(srcFile, dstFile), rollbackList,
                                  srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    // The bound is read when this is called, so only a setMaxUnpackedSize made before the call
    // reaches the worker.
    return new FileUnpackFunc_Zip(m_srcFile, m_dstFile, m_maxUnpackedSize);
}

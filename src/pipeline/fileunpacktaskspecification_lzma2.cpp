/*
 * Builds the LZMA2 unpack task. The constructor passes its error text and paths to the shared
 * unpack base, and createFunc makes the FileUnpackFunc_lzma2 worker.
 */
#include "pipeline/fileunpacktaskspecification_lzma2.h"

#include "pipeline/fileunpackfunc_lzma2.h"

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList,
                                                                     const QString &srcFile,
                                                                     const QString &dstFile, QObject *parent,
                                                                     qreal weight)
    : FileUnpackTaskSpecification(QString("Could not unpack '%1' to '%2'").arg(srcFile, dstFile),
                                  rollbackList, srcFile, dstFile, parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The bound is read when this is called, so only a setMaxUnpackedSize made before the call
    // reaches the worker.
    return new FileUnpackFunc_lzma2(m_srcFile, m_dstFile, m_maxUnpackedSize);
}

/*
 * Runs the patcher's unpackFile on the worker's paths and passes the size bound, so unpacking
 * beyond it fails.
 */
#include "pipeline/fileunpackfunc_lzma2.h"

#include "pipeline/patcherentry.h"

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &srcFile, const QString &dstFile,
                                           quint64 maxUnpackedSize)
    : SlowFileOpFunc(srcFile, dstFile), m_maxUnpackedSize(maxUnpackedSize)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_srcFile, m_dstFile, m_maxUnpackedSize);
}

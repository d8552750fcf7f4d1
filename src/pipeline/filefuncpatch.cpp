/*
 * Wraps patchFile as a slow file operation whose run() rebuilds the destination from source and
 * patch, capped at m_maxSize.
 */
#include "pipeline/filefuncpatch.h"

#include "pipeline/patcherentry.h"

FileFuncPatch::FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile,
                             quint64 maxSize)
    : SlowFileOpFunc(srcFile, patchFile, dstFile), m_maxSize(maxSize)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_srcFile, m_patchFile, m_dstFile, m_maxSize);
}

#include "pipeline/filefuncpatch.h"

#include "pipeline/patcherentry.h"

FileFuncPatch::FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, patchFile, dstFile)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_srcFile, m_patchFile, m_dstFile);
}

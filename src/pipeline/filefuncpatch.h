#pragma once

#include "tasks/slowfileopfunc.h"

// Applies an ensemble patch to the installed file; the patcher writes the new
// file only when the whole patch, its checksums included, succeeded.
class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile, quint64 maxSize);

    bool run() override;

private:
    const quint64 m_maxSize;
};

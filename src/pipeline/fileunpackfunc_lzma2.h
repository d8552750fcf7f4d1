#pragma once

#include "tasks/slowfileopfunc.h"

// Unpacks a preprocessed LZMA2 file; a failure leaves the destination as the patcher left it.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString &srcFile, const QString &dstFile, quint64 maxUnpackedSize);

    bool run() override;

private:
    const quint64 m_maxUnpackedSize;
};

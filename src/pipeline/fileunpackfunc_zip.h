#pragma once

#include "tasks/slowfileopfunc.h"

// Unpacks a gzip file, one block at a time, to at most maxSize bytes. Input that
// is not gzip is copied as it is. A failure never leaves the destination behind.
class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString &srcFile, const QString &dstFile, quint64 maxSize);

    bool run() override;

private:
    bool unzip();

    const quint64 m_maxSize;
};

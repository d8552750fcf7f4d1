#pragma once

#include "tasks/slowfileopfunc.h"

// Unpacks a gzip file, one block at a time. Input that is not gzip is copied
// as it is. A failure never leaves the destination behind.
class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString &srcFile, const QString &dstFile);

    bool run() override;

private:
    bool unzip();
};

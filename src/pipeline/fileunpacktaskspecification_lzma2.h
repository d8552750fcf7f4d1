#pragma once

#include "tasks/slowfileopspecification.h"

#include <limits>

// Unpacks a preprocessed LZMA2 download on the thread pool; the unpacked file
// is recorded as created.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList, const QString &srcFile,
                                      const QString &dstFile, QObject *parent, qreal weight);

    // The unpacked file may not be larger; its unpacking stops there and fails.
    void setMaxUnpackedSize(quint64 maxBytes) { m_maxUnpackedSize = maxBytes; }

protected:
    ASyncFunc *createFunc() override;

private:
    quint64 m_maxUnpackedSize = std::numeric_limits<quint64>::max();
};

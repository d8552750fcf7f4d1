#pragma once

#include "pipeline/fileunpacktaskspecification.h"

// Unpacks a preprocessed LZMA2 download on the thread pool; the unpacked file
// is recorded as created.
class FileUnpackTaskSpecification_lzma2 : public FileUnpackTaskSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList, const QString &srcFile,
                                      const QString &dstFile, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

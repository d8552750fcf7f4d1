#pragma once

#include "pipeline/fileunpacktaskspecification.h"

// Unpacks a gzip download on the thread pool; the unpacked file is recorded as created.
class FileUnpackTaskSpecification_zip : public FileUnpackTaskSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList, const QString &srcFile,
                                    const QString &dstFile, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

#pragma once

#include "tasks/slowfileopspecification.h"

// Patches an installed file into a new file on the thread pool; the new file is
// recorded as created. Its error message names the old and the new file, not the patch.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList *rollbackList, const QString &srcFile,
                                const QString &patchFile, const QString &dstFile, QObject *parent,
                                qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

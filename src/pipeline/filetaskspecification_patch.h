#pragma once

#include "tasks/slowfileopspecification.h"

#include <limits>

// Patches an installed file into a new file on the thread pool; the new file is
// recorded as created. Its error message names the old and the new file, not the patch.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList *rollbackList, const QString &srcFile,
                                const QString &patchFile, const QString &dstFile, QObject *parent,
                                qreal weight);

    // The new file may not be larger; patching stops there and fails.
    void setMaxPatchedSize(quint64 maxBytes) { m_maxPatchedSize = maxBytes; }

protected:
    ASyncFunc *createFunc() override;

private:
    quint64 m_maxPatchedSize = std::numeric_limits<quint64>::max();
};

#pragma once

#include "tasks/fastfileoptaskspecification.h"

// Puts a finished new file, written beside the installed one under another name,
// in place of it: the installed file is kept as the old copy, then the new one is
// renamed over the installed name, so that name always holds a whole file, the
// old or the new. Both steps are recorded for undo. The new file has its mode and
// is on disk before (SealStagedFileTaskSpecification).
class PlaceFileTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    PlaceFileTaskSpecification(const QString &staged, const QString &installed, const QString &oldCopy,
                               RollbackDataList *rollbackList, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool keepOldCopy();

    const QString m_staged;
    const QString m_oldCopy;
};

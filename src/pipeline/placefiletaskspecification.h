#pragma once

#include "tasks/fastfileoptaskspecification.h"

// Puts a finished new file, written beside the installed one under another name,
// in place of it: the installed file is kept as the old copy, then the new one is
// renamed over the installed name, so that name always holds a whole file, the
// old or the new. Both steps are recorded for undo. The new file gets the installed
// file's mode (a new one keeps its own), never writable by group or others; a
// runnable one may be read and run by everyone.
class PlaceFileTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    PlaceFileTaskSpecification(const QString &staged, const QString &installed, const QString &oldCopy,
                               bool runnable, RollbackDataList *rollbackList, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    void giveMode();
    bool keepOldCopy();

    const QString m_staged;
    const QString m_oldCopy;
    const bool m_runnable;
};

#pragma once

#include "tasks/asynctaskspecification.h"

#include <QString>

// Readies a new file, written beside the installed one, for the rename that
// puts it in place: the mode it will have there, and its content and mode on
// disk, so that a power cut right after the rename cannot leave the installed
// name with a file whose content or mode never arrived. On the thread pool,
// since a sync waits for the disk: a large file's can take a while (46 ms for
// one on a fast disk), during which the window would not move, and the two
// replacements that run side by side sync side by side.
class SealStagedFileTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SealStagedFileTaskSpecification(const QString &staged, const QString &installed, bool runnable,
                                    QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;

private:
    const QString m_staged;
    const QString m_installed;
    const bool m_runnable;
};

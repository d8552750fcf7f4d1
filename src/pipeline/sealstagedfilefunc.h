#pragma once

#include "tasks/asyncfunc.h"

#include <QString>

// Worker of SealStagedFileTaskSpecification: gives the new file the mode the
// installed one has (a new name keeps its own), never writable by group or
// others, runnable by everyone where asked, and then syncs it.
class SealStagedFileFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SealStagedFileFunc(const QString &staged, const QString &installed, bool runnable);

    bool run() override;

private:
    void giveMode();

    const QString m_staged;
    const QString m_installed;
    const bool m_runnable;
};

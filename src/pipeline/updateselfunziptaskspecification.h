#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/updatelists.h"

#include <memory>

class Configuration;
class MemoryBudget;

// Step one of updating the updater: instead of touching the installation, the
// packed and patched updater files are finished inside the temporary directory,
// which then holds a complete new updater with the session record for step
// two and the translations beside it.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     qreal weight);
    ~UpdateSelfUnzipTaskSpecification() override;

public slots:
    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

private:
    void prepareOldCopy(const ReplaceEntry &entry);
    void copyTranslations();

    // Read when the stage executes: the list compilation fills it.
    QList<ReplaceEntry> *const m_Replaces;
    Configuration *const m_Config;
    // Shared by the unpackings and patchings that run side by side.
    const std::shared_ptr<MemoryBudget> m_Budget;
};

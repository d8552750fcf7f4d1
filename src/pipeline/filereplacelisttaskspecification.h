#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"
#include "tasks/updatelists.h"

#include <memory>

class Configuration;
class MemoryBudget;

// The replacement stage of a client update: records every replacement in the
// session's lasting journal, creates the directories the new files need, then
// puts every file of the replace list in place, two at a time. When a
// replacement fails or the stage is cancelled, everything the stage did is
// undone, newest first.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     qreal weight);
    ~FileReplaceListTaskSpecification() override;

public slots:
    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;
    TaskSpecification *makeDeferredSubTask(int index) override;

private:
    bool recordReplacements();
    int createDirTasks();
    void createReplaceTasks(bool dirsNeeded);

    // Read when the stage executes: the list compilation fills it.
    QList<ReplaceEntry> *const m_Replaces;
    RollbackDataList m_Rollback;
    Configuration *const m_Config;
    // Shared by the unpacking and patching of the two replacements that run.
    const std::shared_ptr<MemoryBudget> m_Budget;
    qreal m_ReplaceWeight = 0;
};

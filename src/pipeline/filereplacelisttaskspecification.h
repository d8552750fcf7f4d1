#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"
#include "tasks/updatelists.h"

class Configuration;

// The replacement stage of a client update: creates the directories the new
// files need, then puts every file of the replace list in place, two at a
// time. When a replacement fails or the stage is cancelled, everything the
// stage did is undone, newest first.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces, Configuration *config, QObject *parent,
                                     qreal weight);

public slots:
    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

private:
    int createDirTasks();
    void createReplaceTasks(bool dirsNeeded);

    // Read when the stage executes: the list compilation fills it.
    QList<ReplaceEntry> *const m_Replaces;
    RollbackDataList m_Rollback;
    Configuration *const m_Config;
};

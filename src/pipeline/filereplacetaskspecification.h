#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/replacejournal.h"
#include "tasks/rollback.h"
#include "tasks/updatelists.h"

#include <memory>

class Configuration;
class MemoryBudget;

// Puts one file of the replace list in place in the installation directory:
// copied when plain, unpacked when packed, rebuilt from the installed version
// when patched, each time beside the installed file under another name;
// unpacked and patched files are checked against their digest. Then the
// installed file is moved aside to the temporary directory, so that undoing the
// replacement brings it back, and the new one takes its name. Its journal goes
// to the list stage on success and is played back on failure; the list stage
// names the files involved in the session's lasting journal, for a run that is
// killed.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *parentRollback,
                                 Configuration *config, std::shared_ptr<MemoryBudget> budget, QObject *parent,
                                 qreal weight);

    // Whether a file installed under this name is made executable: the
    // client's and the updater's programs and scripts and shared libraries.
    static bool isExecutableName(const QString &fileName);
    // Where the new content of the installed file `destination` is written first.
    static QString stagedPath(const QString &destination);
    // The files that putting `entry` in place involves, as the lasting journal names them.
    static ReplaceJournal::Entry journalEntry(const ReplaceEntry &entry, const Configuration *config);

public slots:
    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

private:
    const ReplaceEntry m_Entry;
    RollbackDataList *const m_ParentRollback;
    RollbackDataList m_Rollback;
    Configuration *const m_Config;
    // Where the unpacking or patching waits for memory; may be null (no limit).
    const std::shared_ptr<MemoryBudget> m_Budget;
};

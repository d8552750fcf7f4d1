#include "pipeline/filereplacelisttaskspecification.h"

#include "pipeline/filereplacetaskspecification.h"
#include "pipeline/installfiles.h"
#include "shell/configuration.h"
#include "tasks/dircreatetaskspecification.h"
#include "tasks/memorybudget.h"
#include "tasks/replacejournal.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

namespace {
constexpr int kParallelReplacements = 2;
constexpr qreal kDirectoriesShare = 0.1;
} // namespace

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(kParallelReplacements, parent, weight), m_Replaces(replaces),
      m_Config(config), m_Budget(std::make_shared<MemoryBudget>(kRebuildMemoryBudget))
{
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    // The sub-tasks go after this body; one that held memory must not start
    // the worker of another on its way out.
    m_Budget->close();
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    if (!recordReplacements())
        return;
    const int dirTasks = createDirTasks();
    createReplaceTasks(dirTasks > 0);
    setState(TASK_RUNNING);
    startSubTasks();
}

void FileReplaceListTaskSpecification::reset()
{
    clearSubTasks();
    m_Rollback.rollback(this);
    TaskSpecification::reset();
}

bool FileReplaceListTaskSpecification::recordReplacements()
{
    // Every replacement is on disk before the first file is touched: one sync
    // for the stage instead of one for each file, which held the window's thread
    // for about a third of a millisecond each. The next run repairs a file that
    // was not reached yet by doing nothing to it, as it would for one whose
    // record was written last.
    if (m_Replaces->isEmpty())
        return true;
    ReplaceJournal journal(m_Config->tempDir());
    const bool written =
        std::all_of(m_Replaces->cbegin(), m_Replaces->cend(), [&](const ReplaceEntry &entry) {
            return journal.add(FileReplaceTaskSpecification::journalEntry(entry, m_Config));
        });
    if (written && journal.commit())
        return true;
    emit message(QString("Could not write '%1'").arg(journal.path()));
    setFailed();
    return false;
}

int FileReplaceListTaskSpecification::createDirTasks()
{
    const QDir installDir(m_Config->installDir());
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceEntry &entry : qAsConst(*m_Replaces)) {
        const QString dir = QFileInfo(installDir, entry.installName()).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo(dir).isDir())
            missing << dir;
    }
    // A parent sorts before its sub-directories.
    missing.sort(Qt::CaseSensitive);
    for (const QString &dir : qAsConst(missing))
        addSubTask(
            new DirCreateTaskSpecification(dir, &m_Rollback, this, kDirectoriesShare / missing.size()));
    return missing.size();
}

void FileReplaceListTaskSpecification::createReplaceTasks(bool dirsNeeded)
{
    const qreal total = dirsNeeded ? 1.0 - kDirectoriesShare : 1.0;
    m_ReplaceWeight = m_Replaces->isEmpty() ? 0 : total / m_Replaces->size();
    // A replacement's tasks exist only while it runs: thousands of entries cost no task objects.
    addDeferredSubTasks(m_Replaces->size());
}

TaskSpecification *FileReplaceListTaskSpecification::makeDeferredSubTask(int index)
{
    return new FileReplaceTaskSpecification(m_Replaces->at(index), &m_Rollback, m_Config, m_Budget, this,
                                            m_ReplaceWeight);
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (subTaskOutcome() != TASK_FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        m_Rollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

#include "pipeline/filereplacelisttaskspecification.h"

#include "pipeline/filereplacetaskspecification.h"
#include "shell/configuration.h"
#include "tasks/dircreatetaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {
constexpr int kParallelReplacements = 2;
constexpr qreal kDirectoriesShare = 0.1;
} // namespace

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(kParallelReplacements, parent, weight), m_Replaces(replaces), m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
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
    for (const ReplaceEntry &entry : qAsConst(*m_Replaces))
        addSubTask(
            new FileReplaceTaskSpecification(entry, &m_Rollback, m_Config, this, total / m_Replaces->size()));
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (subTaskOutcome() != TASK_FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        m_Rollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

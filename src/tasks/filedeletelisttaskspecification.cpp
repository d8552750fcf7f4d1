/*
 * Deletes a list of entries one at a time: each run reads the list only now, turns it into delete
 * sub-tasks confined to the install directory, and a reset discards them so the next run rebuilds
 * them.
 */
#include "tasks/filedeletelisttaskspecification.h"

#include "tasks/filedeletetaskspecification.h"

#include <QDir>
#include <QFileInfo>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(const QList<DeleteEntry> *entries,
                                                                 const QString &installDir, QObject *parent,
                                                                 qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_entries(entries), m_installDir(installDir)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message("Starting deleting files");
    const QList<DeleteEntry> entries = *m_entries;
    // Equal shares: 4 entries give 0.25 each. An empty list adds nothing, and startSubTasks() then
    // ends the task at once.
    const qreal weight = entries.isEmpty() ? 0.0 : 1.0 / entries.size();
    for (const DeleteEntry &entry : entries) {
        const QString path = QFileInfo(QDir(m_installDir), entry.name).filePath();
        // Nothing at or above the installation directory is ever deleted,
        // neither by an entry nor by the removal of emptied parents.
        addSubTask(new FileDeleteTaskSpecification(false, path, entry.recursive, m_installDir, this, weight));
    }
    startSubTasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // Cleared first, so the base reset finds no old sub-tasks to reset.
    clearSubTasks();
    ComposedTaskSpecification::reset();
}

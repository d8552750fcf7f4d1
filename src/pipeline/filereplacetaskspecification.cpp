/*
 * Builds and runs, for one replace entry, a chain of sub-tasks one at a time. The new content goes
 * to the staged path by a copy, or by a rebuild plus a signature check. It is then sealed and put
 * in place. On success the entry's rollback records move to the list stage; otherwise they are
 * played back and the staged file is deleted. journalEntry derives the paths that both this task
 * and the list stage's lasting journal use, so both refer to the same files.
 */
#include "pipeline/filereplacetaskspecification.h"

#include "pipeline/checksignaturetaskspecification.h"
#include "pipeline/installfiles.h"
#include "pipeline/placefiletaskspecification.h"
#include "pipeline/sealstagedfiletaskspecification.h"
#include "shell/configuration.h"
#include "tasks/filecopytaskspecification.h"
#include "tasks/slowfileopspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

const QStringList kExecutableNames = {"vx3client_linux_x86",    "vx3client_linux_amd64",
                                      "vx3client_runscript.sh", "update",
                                      "error_report",           "package_inst"};
const QStringList kExecutableSuffixes = {"so", "so.4", "so.5"};

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           RollbackDataList *parentRollback,
                                                           Configuration *config,
                                                           std::shared_ptr<MemoryBudget> budget,
                                                           QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_ParentRollback(parentRollback),
      m_Config(config), m_Budget(std::move(budget))
{
}

bool FileReplaceTaskSpecification::isExecutableName(const QString &fileName)
{
    // completeSuffix is everything after the first dot: "libx.so.5" gives "so.5" and matches,
    // while "libx.so.5.2" and "lib.x.so" give "so.5.2" and "x.so" and do not.
    return kExecutableNames.contains(fileName) ||
           kExecutableSuffixes.contains(QFileInfo(fileName).completeSuffix());
}

ReplaceJournal::Entry FileReplaceTaskSpecification::journalEntry(const ReplaceEntry &entry,
                                                                 const Configuration *config)
{
    // With installName "bin/update" this is installDir + "/bin/update".
    const QString destination = config->installDir() + "/" + entry.installName();
    return {destination, oldCopyPath(config->tempDir(), entry), stagedPath(destination)};
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::reset()
{
    // The sub-tasks are dropped so that a later execute() builds a fresh chain.
    clearSubTasks();
    TaskSpecification::reset();
}

QString FileReplaceTaskSpecification::stagedPath(const QString &destination)
{
    // The same suffix on every run lets a later run find and delete a leftover staged file.
    return destination + ".vx-new";
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    // The downloaded file lies in the temporary directory under the entry's name, not under its
    // install name.
    const QString source = m_Config->tempDir() + "/" + m_Entry.name;
    const ReplaceJournal::Entry paths = journalEntry(m_Entry, m_Config);
    const QString &destination = paths.installed;
    const QString &staged = paths.staged;
    const QString &oldCopy = paths.oldCopy;
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << destination << " hasPatch:" << m_Entry.hasPatch()
             << " patchFile:" << m_Entry.patch;

    // Set before the sub-tasks are added, so the task counts as running while its chain is built.
    setState(TASK_RUNNING);
    // Left by a run that ended while writing it.
    QFile::remove(staged);

    // The new content is written beside the installed file and checked before it
    // takes the installed name with one rename: whenever the run ends, that name
    // holds a whole file.
    if (!m_Entry.isPacked()) {
        // A plain file is copied unchanged and gets no signature check.
        addSubTask(new FileCopyTaskSpecification(&m_Rollback, source, staged, this, 1.0));
    } else {
        if (m_Entry.hasPatch()) {
            qDebug() << "HAS PATCH" << m_Entry.patch;
            emit message(QString("Patching %1").arg(m_Entry.installName()));
        }
        // A patch reads the installed file, which stays where it is until the new one is ready.
        addSubTask(newRebuildTask(m_Entry, m_Config->tempDir(), destination, staged, &m_Rollback, m_Budget,
                                  this, 0.8));
        // The rebuild carries 0.8 of this task's weight and the check 0.2; sealing and placing
        // carry none.
        addSubTask(new CheckSignatureTaskSpecification(staged, m_Entry.hash, true, this, 0.2));
    }
    // Whether the file is made executable depends only on the destination's file name.
    addSubTask(new SealStagedFileTaskSpecification(
        staged, destination, isExecutableName(QFileInfo(destination).fileName()), this, 0.0));
    // Added last so it runs only after the staged file is sealed.
    addSubTask(new PlaceFileTaskSpecification(staged, destination, oldCopy, &m_Rollback, this, 0.0));
    startSubTasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subTaskOutcome() == TASK_FINISHED) {
        *m_ParentRollback += m_Rollback;
        m_Rollback.clear();
    } else {
        // Plays the records back, which restores the installed file from its old copy if it was
        // already moved aside.
        m_Rollback.rollback(this);
        // A copy, unpack or patch cut short (a full disk) leaves what it wrote without a record.
        QFile::remove(journalEntry(m_Entry, m_Config).staged);
    }
    ComposedTaskSpecification::subtasksDone();
}

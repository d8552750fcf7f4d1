/*
 * Step one of updating the updater, run as a composed task with two sub-tasks at a time. execute
 * adds one rebuild sub-task per packed entry, first copying the installed version for entries with
 * a patch, and starts them. Once all are done, subtasksDone makes the new updater runnable,
 * adjusts the temporary ini and copies the translations, then reports completion. The sub-tasks
 * share one memory budget, which the destructor closes.
 */
#include "pipeline/updateselfunziptaskspecification.h"

#include "pipeline/installfiles.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "tasks/memorybudget.h"
#include "tasks/slowfileopspecification.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// The number of sub-tasks the base class lets run at once.
constexpr int kParallelOperations = 2;
} // namespace

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(kParallelOperations, parent, weight), m_Replaces(replaces), m_Config(config),
      m_Budget(std::make_shared<MemoryBudget>(kRebuildMemoryBudget))
{
}

UpdateSelfUnzipTaskSpecification::~UpdateSelfUnzipTaskSpecification()
{
    // The sub-tasks go after this body; one that held memory must not start
    // the worker of another on its way out.
    m_Budget->close();
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->tempDir() + "/";
    for (const ReplaceEntry &entry : qAsConst(*m_Replaces)) {
        // A plain file was downloaded straight to its place.
        if (!entry.isPacked())
            continue;
        qDebug() << "Extracting updater file" << entry.name << entry.installName() << entry.hasPatch();
        // A temporary directory "/tmp/x" and install name "bin/update" give "/tmp/x/bin/update",
        // whose directory "/tmp/x/bin" is created next.
        const QString result = tempDir + entry.installName();
        QDir().mkpath(QFileInfo(result).path());
        if (entry.hasPatch())
            prepareOldCopy(entry);
        // Every entry gets the same weight, and no rollback list is passed.
        addSubTask(newRebuildTask(entry, m_Config->tempDir(), oldCopyPath(m_Config->tempDir(), entry), result,
                                  nullptr, m_Budget, this, 1.0));
    }
    setState(TASK_RUNNING);
    startSubTasks();
}

void UpdateSelfUnzipTaskSpecification::prepareOldCopy(const ReplaceEntry &entry)
{
    // The installation is not touched: the patch reads a copy of the installed version.
    const QString oldCopy = oldCopyPath(m_Config->tempDir(), entry);
    // QFile::copy does not overwrite an existing file, so a copy left by an earlier run is removed
    // first.
    QFile::remove(oldCopy);
    QFile::copy(m_Config->installDir() + "/" + entry.installName(), oldCopy);
    emit message(QString("Patching %1").arg(entry.installName()));
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The unpacked updater program, which is made runnable only if the unpacking produced it.
    const QString updater = m_Config->tempDir() + "/update";
    const bool exists = QFileInfo::exists(updater);
    qDebug() << "chmod +x" << updater << exists;
    if (exists)
        makeRunnableByEveryone(updater);
    UpdateIniData::modifyTempIni(m_Config->tempDir());
    copyTranslations();
    // Called last, so completion is reported only once the program mode, the ini and the
    // translations are in place.
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir source(QCoreApplication::applicationDirPath() + "/translations");
    const QDir target(m_Config->tempDir() + "/translations");
    if (!target.exists())
        QDir(m_Config->tempDir()).mkdir("translations");
    // Only the updater's own translation files, matching update_*.qm.
    const QStringList files = source.entryList({"update_*.qm"}, QDir::Files, QDir::Unsorted);
    for (const QString &file : files) {
        qDebug() << "Copying qm file" << source.filePath(file) << target.filePath(file);
        // One already there stays.
        QFile::copy(source.filePath(file), target.filePath(file));
    }
}

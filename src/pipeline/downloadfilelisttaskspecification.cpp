/*
 * Runs the download stage. An empty list finishes at once. Otherwise it creates every
 * sub-directory of the temporary directory that the entries' names need, sums the entries' sizes
 * and registers one deferred sub-task per entry; makeDeferredSubTask turns each into a
 * DownloadFileTaskSpecification. reset() drops the sub-tasks and the byte sum so that execute()
 * can run again, and the progress report swaps the base's total for that sum.
 */
#include "pipeline/downloadfilelisttaskspecification.h"

#include "pipeline/downloadfiletaskspecification.h"
#include "shell/configuration.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<DownloadEntry> *downloads,
                                                                     QNetworkAccessManager *manager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(config->streams(), parent, weight), m_Downloads(downloads),
      m_Manager(manager), m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    if (m_Downloads->isEmpty()) {
        emit message(QString("No downloads needed"));
        setFinished();
        return;
    }
    if (!createDirectories())
        return;
    emit message(QString("Downloading files"));
    // Adds onto m_TotalBytes, so each entry is counted once only when reset() has zeroed it before
    // this run.
    for (const DownloadEntry &entry : qAsConst(*m_Downloads))
        m_TotalBytes += entry.size;
    // A file's tasks exist only while it downloads: thousands of entries cost no task objects.
    addDeferredSubTasks(m_Downloads->size());
    startSubTasks();
}

TaskSpecification *DownloadFileListTaskSpecification::makeDeferredSubTask(int index)
{
    // The list is never empty here, because execute() returns before registering sub-tasks when it
    // is; 4 entries get 0.25 of the stage each.
    return new DownloadFileTaskSpecification(m_Downloads->at(index), m_Manager, m_Config, this,
                                             1.0 / m_Downloads->size());
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // Seeded with "." because QFileInfo("file.pak").path() is "." for a name without a directory,
    // so such files never reach mkpath.
    QSet<QString> handled{QStringLiteral(".")};
    const QDir temp(m_Config->tempDir());
    for (const DownloadEntry &entry : qAsConst(*m_Downloads)) {
        // For "data/maps/x.pak" this is "data/maps"; mkpath also creates "data", and a later exact
        // "data" still calls mkpath, which succeeds on an existing directory.
        const QString dir = QFileInfo(entry.name).path();
        if (handled.contains(dir))
            continue;
        if (!temp.mkpath(dir)) {
            emit message(QString("Could not create dir %1").arg(temp.canonicalPath() + "/" + dir));
            // Returning false makes execute() stop before any sub-task is registered.
            setFailed();
            return false;
        }
        handled.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubTasks();
    m_TotalBytes = 0;
    TaskSpecification::reset();
}

void DownloadFileListTaskSpecification::getDownloadProgress(qulonglong &downloadDone,
                                                            qulonglong &downloadTotal, qulonglong &speed,
                                                            bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
    // The total comes from the list and not from the sub-tasks, because a file's sub-task does not
    // exist until it is started.
    downloadTotal = m_TotalBytes;
}

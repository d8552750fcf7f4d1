#include "pipeline/filereplacetaskspecification.h"

#include "pipeline/checksignaturetaskspecification.h"
#include "pipeline/installfiles.h"
#include "shell/configuration.h"
#include "tasks/filecopytaskspecification.h"
#include "tasks/filerenametaskspecification.h"
#include "tasks/slowfileopspecification.h"

#include <QDebug>
#include <QDir>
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
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), m_ParentRollback(parentRollback),
      m_Config(config)
{
}

bool FileReplaceTaskSpecification::isExecutableName(const QString &fileName)
{
    return kExecutableNames.contains(fileName) ||
           kExecutableSuffixes.contains(QFileInfo(fileName).completeSuffix());
}

QString FileReplaceTaskSpecification::destination() const
{
    return m_Config->installDir() + "/" + m_Entry.installName();
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString source = m_Config->tempDir() + "/" + m_Entry.name;
    const QString destination = this->destination();
    const QString oldCopy = oldCopyPath(m_Config->tempDir(), m_Entry);
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << destination << " hasPatch:" << m_Entry.hasPatch()
             << " patchFile:" << m_Entry.patch;

    const QFileInfo installed(destination);
    m_hadInstalled = installed.exists() || installed.isSymLink();
    m_installedPermissions = installed.permissions();
    if (m_hadInstalled)
        addMoveAside(destination, oldCopy);

    if (!m_Entry.isPacked()) {
        addSubTask(new FileCopyTaskSpecification(&m_Rollback, source, destination, this, 1.0));
    } else {
        if (m_Entry.hasPatch()) {
            qDebug() << "HAS PATCH" << m_Entry.patch;
            emit message(QString("Patching %1").arg(m_Entry.installName()));
        }
        addSubTask(newRebuildTask(m_Entry, m_Config->tempDir(), destination, &m_Rollback, this, 0.8));
    }
    if (m_Entry.isPacked())
        addSubTask(new CheckSignatureTaskSpecification(destination, m_Entry.hash, true, this, 0.2));

    setState(TASK_RUNNING);
    startSubTasks();
}

void FileReplaceTaskSpecification::addMoveAside(const QString &destination, const QString &oldCopy)
{
    // A copy from an earlier attempt of this session would block the move.
    const bool removed = QFile::remove(oldCopy);
    qDebug() << "Remove" << oldCopy << removed;
    const QString oldDir = QFileInfo(oldCopy).absolutePath();
    qDebug() << "tempOldAbsPath" << oldDir << QFileInfo::exists(oldDir);
    if (!QFileInfo::exists(oldDir))
        qDebug() << "Created" << oldDir << QDir().mkpath(oldDir);
    // Writing over the installed file would lose it for good if the update
    // failed later, and a running program cannot be written at all; moved,
    // it comes back on rollback and is what a patch is applied to.
    addSubTask(new FileRenameTaskSpecification(destination, oldCopy, &m_Rollback, this, 0.0));
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subTaskOutcome() == TASK_FINISHED) {
        *m_ParentRollback += m_Rollback;
        m_Rollback.clear();
        keepInstalledPermissions(destination());
        applyPermissionRule(destination());
    } else {
        removePartialOutput();
        m_Rollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::removePartialOutput()
{
    // An unpack or patch cut short (a full disk) leaves what it wrote without
    // a record; it must go, or the installed file could not be moved back.
    const QString destination = this->destination();
    bool movedAside = false;
    for (const RollbackData &record : qAsConst(m_Rollback)) {
        if (record.op == RollbackData::FILE_CREATE && record.path == destination)
            return;
        if (record.op == RollbackData::FILE_RENAME && record.oldPath == destination)
            movedAside = true;
    }
    if (movedAside || !m_hadInstalled)
        QFile::remove(destination);
}

void FileReplaceTaskSpecification::keepInstalledPermissions(const QString &path)
{
    // The new file was created with the process's umask: a helper that was
    // executable would no longer run, and a private file would become readable
    // by everyone. Nobody but the owner gets to write it, whatever it had.
    const QFileDevice::Permissions permissions =
        m_hadInstalled ? m_installedPermissions : QFile::permissions(path);
    QFile::setPermissions(path, permissions & ~(QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

void FileReplaceTaskSpecification::applyPermissionRule(const QString &path)
{
    if (isExecutableName(QFileInfo(path).fileName()))
        makeRunnableByEveryone(path);
}

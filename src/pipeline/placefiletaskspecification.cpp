#include "pipeline/placefiletaskspecification.h"

#include "shell/killpoint.h"
#include "tasks/namepresence.h"
#include "tasks/rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

PlaceFileTaskSpecification::PlaceFileTaskSpecification(const QString &staged, const QString &installed,
                                                       const QString &oldCopy, RollbackDataList *rollbackList,
                                                       QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(installed, rollbackList, parent, weight), m_staged(staged),
      m_oldCopy(oldCopy)
{
}

bool PlaceFileTaskSpecification::doOp()
{
    if (isNameTaken(m_path) && !keepOldCopy())
        return false;
    // Replaces the installed file, if any, in one step: whenever the run ends, the
    // installed name holds the old file or the new one, whole.
    if (::rename(QFile::encodeName(m_staged).constData(), QFile::encodeName(m_path).constData()) != 0) {
        emit message(QString("Could not rename '%1' to '%2'").arg(m_staged, m_path));
        return false;
    }
    addRollbackData(RollbackData(RollbackData::FILE_RENAME, m_staged, m_path));
    KillPoint::reach("placed");
    return true;
}

bool PlaceFileTaskSpecification::keepOldCopy()
{
    const QString oldDir = QFileInfo(m_oldCopy).absolutePath();
    if (!QFileInfo::exists(oldDir))
        qDebug() << "Created" << oldDir << QDir().mkpath(oldDir);
    if (isNameTaken(m_oldCopy)) {
        // One that the replay of the journal left is the only whole copy of the
        // installed file, which an earlier run may have been writing in place
        // when it ended: it is kept and comes back on undo.
        qDebug() << "Keeping" << m_oldCopy;
    } else if (::link(QFile::encodeName(m_path).constData(), QFile::encodeName(m_oldCopy).constData()) != 0 &&
               !QFile::copy(m_path, m_oldCopy)) {
        // A link costs nothing; across file systems the file is copied, which Qt
        // writes under a name of its own before it takes the copy's name.
        emit message(QString("Could not copy '%1' to '%2'").arg(m_path, m_oldCopy));
        return false;
    }
    // Undone by moving the old copy back once the new file has moved out of the way.
    addRollbackData(RollbackData(RollbackData::FILE_RENAME, m_path, m_oldCopy));
    KillPoint::reach("aside");
    return true;
}

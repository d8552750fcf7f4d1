#include "tasks/filedeletetaskspecification.h"

#include "shell/killpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString &path,
                                                         bool recursive, QObject *parent, qreal weight)
    : FileDeleteTaskSpecification(failOnError, path, recursive, QString(), parent, weight)
{
}

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString &path,
                                                         bool recursive, const QString &boundary,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), m_failOnError(failOnError),
      m_recursive(recursive),
      m_boundary(boundary.isEmpty() ? QString() : QDir::cleanPath(QDir(boundary).absolutePath()))
{
}

bool FileDeleteTaskSpecification::doOp()
{
    // The path is checked and removed in its clean absolute form, so that
    // "sub/.." can neither pass the check nor reach a directory other than the
    // one checked.
    const QString path = QDir::cleanPath(QFileInfo(m_path).absoluteFilePath());
    const bool inside = isInsideBoundary(path);
    if (!inside)
        qWarning() << "Not deleting" << m_path << "outside of" << m_boundary;
    const bool removed = inside && remove(path);
    KillPoint::reach("delete");
    if (!removed && m_failOnError) {
        emit message(QString("Could not delete '%1'").arg(m_path));
        return false;
    }
    return true;
}

bool FileDeleteTaskSpecification::remove(const QString &path)
{
    const QFileInfo info(path);
    bool removed = false;
    // A link is removed itself: following a link to a directory would empty a
    // directory outside the one being updated.
    if (!info.isDir() || info.isSymLink()) {
        removed = QFile::remove(path);
        qDebug() << "Deleted file" << m_path << removed;
        if (removed)
            emit message(QString("Deleted file '%1'").arg(m_path));
    } else if (m_recursive) {
        removed = QDir(path).removeRecursively();
        qDebug() << "Recursively deleted directory" << m_path << removed;
        if (removed)
            emit message(QString("Recursively deleted directory '%1'").arg(m_path));
    } else {
        removed = removeEmptyDir(path);
        qDebug() << "Deleted directory" << m_path << removed;
        if (removed)
            emit message(QString("Deleted directory '%1'").arg(m_path));
    }
    return removed;
}

bool FileDeleteTaskSpecification::removeEmptyDir(const QString &path)
{
    QDir dir;
    if (!dir.rmdir(path))
        return false;
    if (m_boundary.isEmpty())
        return true;
    // A directory that only held what the update removed goes too; the first
    // parent that still holds something ends the climb.
    for (QString parent = QFileInfo(path).path(); isInsideBoundary(parent); parent = QFileInfo(parent).path())
        if (!dir.rmdir(parent))
            break;
    return true;
}

bool FileDeleteTaskSpecification::isInsideBoundary(const QString &path) const
{
    if (m_boundary.isEmpty())
        return true;
    const QString prefix = m_boundary.endsWith(QLatin1Char('/')) ? m_boundary : m_boundary + QLatin1Char('/');
    return path.startsWith(prefix) && path.size() > prefix.size();
}

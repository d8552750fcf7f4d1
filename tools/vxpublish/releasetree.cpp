#include "releasetree.h"

#include <QFile>
#include <sys/stat.h>

bool ReleaseTree::read(const QString &root)
{
    m_root = QDir(QDir(root).absolutePath());
    m_canonicalRoot = m_root.canonicalPath();
    m_files.clear();
    m_fileSet.clear();
    m_directories.clear();
    m_linkTargets.clear();
    if (m_canonicalRoot.isEmpty() || !QFileInfo(m_canonicalRoot).isDir()) {
        m_error = QString("no release directory %1").arg(root);
        return false;
    }
    if (!readDirectory(QString()))
        return false;
    m_files.sort();
    return true;
}

QStringList ReleaseTree::directories() const
{
    QStringList sorted(m_directories.begin(), m_directories.end());
    sorted.sort();
    return sorted;
}

QString ReleaseTree::sourceOf(const QString &path) const
{
    return m_linkTargets.value(path, m_root.filePath(path));
}

bool ReleaseTree::readDirectory(const QString &relative)
{
    const QDir dir(m_root.filePath(relative));
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : entries) {
        const QString path = relative.isEmpty() ? info.fileName() : relative + "/" + info.fileName();
        // A name that is not UTF-8 decodes to a different one, which names no file.
        struct stat status;
        if (info.fileName().contains(QChar::ReplacementCharacter) ||
            ::lstat(QFile::encodeName(info.filePath()).constData(), &status) != 0)
            return fail(path, QStringLiteral("its name is not valid UTF-8"));
        if (info.isSymLink()) {
            if (!addLink(path, info))
                return false;
        } else if (info.isDir()) {
            m_directories.insert(path);
            if (!readDirectory(path))
                return false;
        } else if (info.isFile()) {
            m_files << path;
            m_fileSet.insert(path);
        } else {
            return fail(path, QStringLiteral("it is neither a file nor a directory"));
        }
    }
    return true;
}

bool ReleaseTree::addLink(const QString &path, const QFileInfo &info)
{
    const QString target = info.canonicalFilePath();
    if (target.isEmpty())
        return fail(path,
                    QString("it is a symbolic link to %1, which does not exist").arg(info.symLinkTarget()));
    if (!target.startsWith(m_canonicalRoot + "/"))
        return fail(path, QString("it is a symbolic link to %1, outside the release").arg(target));
    if (!QFileInfo(target).isFile())
        return fail(path, QString("it is a symbolic link to %1, which is not a file").arg(target));
    m_files << path;
    m_fileSet.insert(path);
    m_linkTargets.insert(path, target);
    return true;
}

bool ReleaseTree::fail(const QString &path, const QString &reason)
{
    m_error = QString("cannot publish %1: %2").arg(m_root.filePath(path), reason);
    return false;
}

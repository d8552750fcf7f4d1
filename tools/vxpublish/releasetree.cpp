/*
 * Walks a release directory depth first and records its regular files, its directories and its
 * symbolic links to files inside it, all as paths relative to the root. read resets every
 * container, then readDirectory lists each directory, recursing into subdirectories and passing
 * links to addLink. addLink maps each link to its canonical target, so sourceOf returns the real
 * file to read. Any failure stops the walk, with m_error set by fail. Files are sorted only once
 * the whole walk has succeeded.
 */
#include "releasetree.h"

#include <QFile>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace {

// Qt leaves out of a listing every name that does not decode, so the raw names are
// read here; empty when all decode, else the first that does not.
QByteArray firstUndecodableName(const QString &dir)
{
    // closedir is the deleter, so the stream is closed on every return, including the early one
    // from inside the loop.
    const std::unique_ptr<DIR, int (*)(DIR *)> stream(::opendir(QFile::encodeName(dir).constData()),
                                                      ::closedir);
    // A directory that cannot be opened gives an empty result here, so this check passes and the
    // Qt listing goes ahead.
    if (!stream)
        return QByteArray();
    while (const dirent *entry = ::readdir(stream.get())) {
        const QByteArray raw(entry->d_name);
        const QString decoded = QFile::decodeName(raw);
        // A name counts as undecodable when decoding yields the replacement character or when
        // encoding the decoded text again does not give back the same bytes.
        if (decoded.contains(QChar::ReplacementCharacter) || QFile::encodeName(decoded) != raw)
            return raw;
    }
    return QByteArray();
}

} // namespace

bool ReleaseTree::read(const QString &root)
{
    // The absolute root is used for error messages and for sourceOf. The canonical root resolves
    // links, so link targets can be compared with it by prefix.
    m_root = QDir(QDir(root).absolutePath());
    m_canonicalRoot = m_root.canonicalPath();
    m_files.clear();
    m_fileSet.clear();
    m_directories.clear();
    m_linkTargets.clear();
    // canonicalPath is empty when the root does not exist.
    if (m_canonicalRoot.isEmpty() || !QFileInfo(m_canonicalRoot).isDir()) {
        m_error = QString("no release directory %1").arg(root);
        return false;
    }
    if (!readDirectory(QString()))
        return false;
    // The walk's order is not string order. "a" sorts before "a.txt", so "a/x" is collected first,
    // but as strings "a.txt" < "a/x", because '.' comes before '/'.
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
    const QByteArray undecodable = firstUndecodableName(dir.path());
    if (!undecodable.isEmpty())
        return fail(relative, QString("the name %1 in it is not valid UTF-8")
                                  .arg(QString::fromLatin1(undecodable.toPercentEncoding("/"))));
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : entries) {
        // Paths are joined with "/" and have no leading slash, so a top-level entry is just its
        // name.
        const QString path = relative.isEmpty() ? info.fileName() : relative + "/" + info.fileName();
        // Links are tested first because isDir and isFile follow links.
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
    // canonicalFilePath follows the whole chain of links and is empty when the final target is
    // missing.
    const QString target = info.canonicalFilePath();
    if (target.isEmpty())
        return fail(path,
                    QString("it is a symbolic link to %1, which does not exist").arg(info.symLinkTarget()));
    // The trailing slash stops a root "/r/app" from accepting a target in "/r/app2".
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

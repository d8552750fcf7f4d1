#include "treestate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <sys/stat.h>

namespace {

QString octalMode(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("?");
    return QString::number(info.st_mode & 07777, 8);
}

QString digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QStringLiteral("unreadable");
    return QString::fromLatin1(hash.result().toHex());
}

bool skipped(const QString &relative, const QStringList &skip)
{
    for (const QString &s : skip)
        if (relative == s || relative.startsWith(s + "/"))
            return true;
    return false;
}

} // namespace

QStringList treeState(const QString &root, const QStringList &skip)
{
    const QDir base(root);
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (skipped(relative, skip))
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            lines << relative + "/ " + octalMode(path);
        else
            lines << relative + " " + octalMode(path) + " " + digest(path);
    }
    lines.sort();
    return lines;
}

QString treeDiff(const QStringList &actual, const QStringList &expected)
{
    QStringList lines;
    for (const QString &line : actual)
        if (!expected.contains(line))
            lines << "+ " + line;
    for (const QString &line : expected)
        if (!actual.contains(line))
            lines << "- " + line;
    return lines.join('\n');
}

/*
 * Writes a directory tree from "name=content" entries and reads one back as a sorted list in the
 * same form, so a test can compare whole trees as string lists.
 */
#include "filetree.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool writeTree(const QString &dir, const QStringList &entries,
               const std::function<QByteArray(const QString &)> &content)
{
    if (!QDir().mkpath(dir))
        return false;
    for (const QString &entry : entries) {
        // An entry without '=' becomes an empty file; for "a=b=c" only the first '=' splits, so
        // file "a" holds "b=c".
        const int eq = entry.indexOf('=');
        const QString name = eq < 0 ? entry : entry.left(eq);
        const QString path = dir + "/" + name;
        if (name.endsWith('/')) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        const QString text = eq < 0 ? QString() : entry.mid(eq + 1);
        QFile file(path);
        // Parent directories are made for each file, so "x/y/z=1" works without listing "x/"
        // first; the first failure stops the whole write and returns false.
        if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
            file.write(content ? content(text) : text.toUtf8()) < 0)
            return false;
    }
    return true;
}

QStringList readTree(const QString &dir, QDir::Filters filters,
                     const std::function<QString(const QByteArray &)> &describe)
{
    QStringList out;
    // Directories are listed only when filters include QDir::Dirs, and "." and ".." never are.
    QDirIterator it(dir, filters | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            out << relative + "/";
            continue;
        }
        QFile file(path);
        // A file that cannot be opened is described as if it were empty.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        out << relative + "=" + (describe ? describe(bytes) : QString::fromUtf8(bytes));
    }
    // Sorting makes the result independent of the order in which QDirIterator returns entries.
    out.sort();
    return out;
}

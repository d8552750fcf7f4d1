/*
 * Describes a directory tree as sorted text lines, so that two trees can be compared as string
 * lists. treeState gives one line per entry: its path, its octal mode from lstat and, for anything
 * that is not a real directory, a SHA-512 digest. expectedTreeAfter builds the same kind of lines
 * for an installation after an update from a release directory. It takes each mode from the
 * installed file or directory, from the process umask, or from the fixed runnable-name rule.
 * treeDiff turns a mismatch into readable lines, and updaterState keeps only the updater's own
 * lines from treeState.
 */
#include "treestate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <sys/stat.h>

namespace {

// lstat reports a symlink's own mode rather than its target's. The mask drops the file-type bits,
// so a regular file with mode 0100644 becomes "644". A failed lstat still yields a line, with "?".
QString octalMode(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("?");
    return QString::number(info.st_mode & 07777, 8);
}

// A file that cannot be opened or read becomes "unreadable" rather than a digest, so its line
// differs from the line of any readable file.
QString digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QStringLiteral("unreadable");
    return QString::fromLatin1(hash.result().toHex());
}

// A missing or unreadable file gives an empty array, so it compares equal to an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The umask can only be read by setting it, so this sets 022 for a moment and then restores the
// old mask at once.
mode_t processUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The replacement stage lets everyone read and run what it installs under these names.
bool runnableName(const QString &fileName)
{
    // Names must match exactly. Suffixes are compared by completeSuffix, so "a.so.5" matches
    // through "so.5", but "a.b.so.5" gives "b.so.5" and does not.
    static const QStringList names = {"vx3client_linux_x86",   "vx3client_runscript.sh",
                                      "vx3client_linux_amd64", "update",
                                      "error_report",          "package_inst"};
    static const QStringList suffixes = {"so", "so.4", "so.5"};
    return names.contains(fileName) || suffixes.contains(QFileInfo(fileName).completeSuffix());
}

// Matches whole path components: a skip entry "a" drops "a" and "a/b" but not "ab".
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
    // QDir::System adds special files and broken symlinks. Without FollowSymlinks the iterator
    // does not descend through a link to a directory.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (skipped(relative, skip))
            continue;
        const QFileInfo info = it.fileInfo();
        // A symlink, even one to a directory, gets a file line carrying the link's own mode.
        if (info.isDir() && !info.isSymLink())
            lines << relative + "/ " + octalMode(path);
        else
            lines << relative + " " + octalMode(path) + " " + digest(path);
    }
    // Sorting removes any dependence on iteration order, so equal trees give equal lists.
    lines.sort();
    return lines;
}

// Lists all "+" lines first, then all "-" lines. Equal inputs give an empty string.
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

bool copyTree(const QString &from, const QString &to)
{
    // Only files are listed, so empty directories below from are not recreated.
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy does not overwrite an existing target, so the old file is removed first.
        QFile::remove(target);
        // QFile::copy keeps the mode.
        if (!QFile::copy(source, target))
            return false;
    }
    // Creates to even when from holds no files. A failed copy returns earlier and leaves the files
    // copied so far in place.
    return QDir().mkpath(to);
}

QStringList expectedTreeAfter(const QString &install, const QString &release,
                              const QStringList &installCommands)
{
    // With umask 022 this gives 0644 for new files and 0755 for new directories.
    const uint newFile = 0666 & ~processUmask();
    const uint newDir = 0777 & ~processUmask();
    QStringList lines;
    QDirIterator it(release, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = QDir(release).relativeFilePath(source);
        const QString installed = install + "/" + relative;
        // A directory that already exists keeps its installed mode; a new one gets newDir.
        if (it.fileInfo().isDir()) {
            lines << relative + "/ " +
                         (QFileInfo(installed).isDir() ? octalMode(installed) : QString::number(newDir, 8));
            continue;
        }
        const bool isInstalled = QFileInfo::exists(installed);
        // Identical content means the installed file is left as it is, so it keeps its installed
        // mode.
        if (isInstalled && readAll(installed) == readAll(source)) {
            lines << relative + " " + octalMode(installed) + " " + digest(source);
            continue;
        }
        // A replaced file keeps the installed file's mode, a new one gets the mode it was
        // created with; nobody but the owner may write either, and everyone may read and
        // run the programs and libraries.
        uint mode = isInstalled ? octalMode(installed).toUInt(nullptr, 8) : newFile;
        // An install command was made runnable in the temporary directory before it was
        // copied into place.
        if (!isInstalled && installCommands.contains(relative))
            mode |= 0100;
        // Worked example: an installed file with mode 0664 becomes 0644, and with a runnable name
        // 0644 | 0555 = 0755. A new install command under umask 022 gets 0644 | 0100 = 0744.
        mode &= ~0022u;
        if (runnableName(it.fileName()))
            mode |= 0555;
        lines << relative + " " + QString::number(mode, 8) + " " + digest(source);
    }
    lines.sort();
    return lines;
}

// Keeps the root file "update" and every path beginning with "translations", which includes the
// directory and everything below it.
QStringList updaterState(const QString &install)
{
    QStringList lines;
    for (const QString &line : treeState(install))
        if (line.startsWith("update ") || line.startsWith("translations"))
            lines << line;
    return lines;
}

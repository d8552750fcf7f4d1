#pragma once

#include <QDir>
#include <QSet>
#include <QString>
#include <QStringList>

// The files and directories of a release laid out as installed, as paths relative
// to its root. A symbolic link that names a file inside the tree stands for that
// file; any other link, and anything but files and directories, makes the tree
// unpublishable, because clients would get something else than the maker has.
class ReleaseTree
{
public:
    // False with error() naming the entry and the reason.
    bool read(const QString &root);

    // Sorted.
    const QStringList &files() const { return m_files; }
    bool hasFile(const QString &path) const { return m_fileSet.contains(path); }
    // Every directory that holds something, or nothing; not the root itself.
    bool hasDirectory(const QString &path) const { return m_directories.contains(path); }
    QStringList directories() const;
    // The real file to read for a path of files(); a link's target.
    QString sourceOf(const QString &path) const;
    QString error() const { return m_error; }

private:
    bool readDirectory(const QString &relative);
    bool addLink(const QString &relative, const QFileInfo &info);
    bool fail(const QString &path, const QString &reason);

    QDir m_root;
    QString m_canonicalRoot;
    QStringList m_files;
    QSet<QString> m_fileSet;
    QSet<QString> m_directories;
    QHash<QString, QString> m_linkTargets;
    QString m_error;
};

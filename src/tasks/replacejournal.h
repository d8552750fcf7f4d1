#pragma once

#include <QFile>
#include <QString>

// A lasting record, in the session's temporary directory, of the installed files
// a run replaces: for each, the installed path, where its old version is set
// aside and where its new version is written before it is renamed into place.
// The undo journal of a run lives in memory and dies with a killed process; this
// one lets the next run bring back an installed file that was set aside and
// remove a new one that was cut short, before it compares the installation.
class ReplaceJournal
{
public:
    // One replacement: the installed file, where its old version is set aside and
    // where its new version is written.
    struct Entry
    {
        QString installed;
        QString oldCopy;
        QString staged;
    };

    explicit ReplaceJournal(const QString &tempDir);

    QString path() const { return m_path; }

    // Appends a replacement to the journal; false when it cannot be written.
    bool add(const Entry &entry);
    // Returns once every replacement added is on disk; false when they are not.
    bool commit();

    // Removes the new files of every recorded replacement and moves each old
    // version that is still set aside back to its installed path when nothing
    // is there; then the journal is gone. A missing journal is an empty one.
    void replay() const;

private:
    const QString m_path;
    QFile m_file;
};

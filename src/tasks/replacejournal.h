#pragma once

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
    explicit ReplaceJournal(const QString &tempDir);

    QString path() const { return m_path; }

    // Appends one replacement and returns once it is on disk; false when it is not.
    bool record(const QString &installed, const QString &oldCopy, const QString &staged) const;

    // Removes the new files of every recorded replacement and moves each old
    // version that is still set aside back to its installed path when nothing
    // is there; then the journal is gone. A missing journal is an empty one.
    void replay() const;

private:
    const QString m_path;
};

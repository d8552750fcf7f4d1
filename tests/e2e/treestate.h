#pragma once

#include <QString>
#include <QStringList>

// Every file and directory below root as one sorted line each: "path mode digest" for
// a file (mode in octal, SHA-512 of the content), "path/ mode" for a directory. Two
// trees are the same, byte for byte and mode for mode, when their lines are.
// Paths in skip (relative to root) are left out, with everything below them.
QStringList treeState(const QString &root, const QStringList &skip = {});

// The lines only in actual ("+ ") and only in expected ("- "), for a failure message.
QString treeDiff(const QStringList &actual, const QStringList &expected);

// Copies the files below from to the same paths below to, with their modes; false when
// one cannot be copied.
bool copyTree(const QString &from, const QString &to);

// The lines of treeState() for the installation install after an update to the release
// in the directory release (the files release does not list are not among them), whose
// new files named in installCommands ran as install commands.
QStringList expectedTreeAfter(const QString &install, const QString &release,
                              const QStringList &installCommands = {});

// The lines of an installation's own updater files, which the client release does not list.
QStringList updaterState(const QString &install);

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

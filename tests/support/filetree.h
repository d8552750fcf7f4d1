#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <functional>

// Trees of files written and read back as lists of "path=content", with
// "path/" for a directory, so that a test's table can show a whole tree.

// Writes the entries below dir, making directories as needed; `content` turns
// the text after "=" into the file's bytes (by default its UTF-8).
bool writeTree(const QString &dir, const QStringList &entries,
               const std::function<QByteArray(const QString &)> &content = {});

// Every file and directory below dir, sorted; `describe` turns a file's bytes
// into the text after "=" (by default the bytes as UTF-8).
QStringList readTree(const QString &dir, QDir::Filters filters = QDir::Files | QDir::Dirs,
                     const std::function<QString(const QByteArray &)> &describe = {});

#pragma once

#include <QString>

// What the product ini and the updater's download URLs can carry. Each returns
// why a name cannot be used, or an empty text when it can.

// A path of a release file: it is a key, a field of a line and part of a URL.
QString whyFileNameIsRefused(const QString &path);
// A key of any line: the delete lines of earlier releases' paths, install commands.
QString whyKeyIsRefused(const QString &key);
// A section: one directory below the version directory, and an ini group.
QString whySectionIsRefused(const QString &section);

#pragma once

#include <QString>

// Whether the name is taken: by a file, a directory or a symbolic link, also
// one that points nowhere, which a rename would replace all the same.
bool isNameTaken(const QString &path);

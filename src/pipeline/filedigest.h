#pragma once

#include <QString>

// Lower-case hexadecimal SHA-512 of a file, read in chunks so that memory use does
// not grow with the file. Empty when the file cannot be read; `problem`, if given,
// then says why in the words the details pane shows.
QString fileSha512Hex(const QString &path, QString *problem = nullptr);

// True when the file's SHA-512 is `expectedHex` (either case). A file that cannot
// be read matches nothing.
bool fileHasSha512(const QString &path, const QString &expectedHex);

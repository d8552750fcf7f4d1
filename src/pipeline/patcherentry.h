#pragma once

#include <QString>
#include <limits>

// The updater's calls into the patcher. The patcher takes file names as the
// platform's byte strings; the updater's paths are handed over as UTF-8.
using oschar = char;

// Unpacks a preprocessed LZMA2 file of at most maxSize bytes. A failed
// unpacking may leave `dst` behind.
bool unpackFile(const QString &src, const QString &dst,
                quint64 maxSize = std::numeric_limits<quint64>::max());

// Turns `oldFile` into `newFile` with an ensemble patch; a new file of more
// than maxSize bytes fails.
bool patchFile(const QString &oldFile, const QString &patchFile, const QString &newFile,
               quint64 maxSize = std::numeric_limits<quint64>::max());

// vxpatch::ApplyEnsemblePatch with its status written to the debug log.
bool ApplyEnsemblePatch(const oschar *oldPath, const oschar *patchPath, const oschar *newPath,
                        quint64 maxSize = std::numeric_limits<quint64>::max());

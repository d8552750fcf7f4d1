#pragma once

#include <QString>

// The updater's calls into the patcher. The patcher takes file names as the
// platform's byte strings; the updater's paths are handed over as UTF-8.
using oschar = char;

// Unpacks a preprocessed LZMA2 file. A failed unpacking may leave `dst` behind.
bool unpackFile(const QString &src, const QString &dst);

// Turns `oldFile` into `newFile` with an ensemble patch.
bool patchFile(const QString &oldFile, const QString &patchFile, const QString &newFile);

// vxpatch::ApplyEnsemblePatch with its status written to the debug log.
bool ApplyEnsemblePatch(const oschar *oldPath, const oschar *patchPath, const oschar *newPath);

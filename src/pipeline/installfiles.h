#pragma once

// Steps shared by the stages that turn downloads into installed files.

#include <QString>

class QObject;
class RollbackDataList;
class SlowFileOpSpecification;
struct ReplaceEntry;

// The unpack task for a packed download: preprocessed LZMA2 for a name whose
// last suffix is "_lzma2_", gzip for any other. Unpacking stops and fails
// beyond maxSize bytes.
SlowFileOpSpecification *newUnpackTask(RollbackDataList *rollbackList, const QString &packedFile,
                                       const QString &dstFile, quint64 maxSize, QObject *parent,
                                       qreal weight);

// Where the installed version of a patched file lies while the patch reads it:
// beside the downloads, under its installed path + "_old".
QString oldCopyPath(const QString &tempDir, const ReplaceEntry &entry);

// The task that turns a packed entry's download into `result`: its patch applied
// to `oldFile` when it has one, else the packed file unpacked. Either stops
// and fails once the result passes the installed size the entry lists.
SlowFileOpSpecification *newRebuildTask(const ReplaceEntry &entry, const QString &tempDir,
                                        const QString &oldFile, const QString &result,
                                        RollbackDataList *rollbackList, QObject *parent, qreal weight);

// Lets everyone read and run the file; who may write it stays as it was, since
// a program anyone may change is a program anyone may take over.
void makeRunnableByEveryone(const QString &path);

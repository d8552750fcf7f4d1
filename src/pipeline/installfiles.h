#pragma once

// Steps shared by the stages that turn downloads into installed files.

#include <QString>
#include <memory>

class MemoryBudget;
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

// How much memory the unpackings and patchings that run side by side may
// expect to need together.
constexpr quint64 kRebuildMemoryBudget = 32 * 1024 * 1024;

// What rebuilding an entry is expected to hold in memory at its peak: the
// patcher keeps the new file, its encoded program and the mapped inputs; a
// gzip stream needs only its block.
quint64 rebuildMemoryNeed(const ReplaceEntry &entry, quint64 downloadBytes);

// The task that turns a packed entry's download into `result`: its patch applied
// to `oldFile` when it has one, else the packed file unpacked. Either stops
// and fails once the result passes the installed size the entry lists. With a
// budget, it starts only once its expected memory fits (may be null).
SlowFileOpSpecification *newRebuildTask(const ReplaceEntry &entry, const QString &tempDir,
                                        const QString &oldFile, const QString &result,
                                        RollbackDataList *rollbackList,
                                        const std::shared_ptr<MemoryBudget> &budget, QObject *parent,
                                        qreal weight);

// Lets everyone read and run the file; who may write it stays as it was, since
// a program anyone may change is a program anyone may take over.
void makeRunnableByEveryone(const QString &path);

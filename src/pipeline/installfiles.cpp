/*
 * Builds the tasks that turn a download into an installed file. newRebuildTask picks either a
 * patch task on the old file or, through newUnpackTask, an LZMA2 or gzip unpack task chosen by
 * suffix. Either task is bounded by the entry's listed size and, when a budget is given, is given
 * the memory that rebuildMemoryNeed expects.
 */
#include "pipeline/installfiles.h"

#include "pipeline/filetaskspecification_patch.h"
#include "pipeline/fileunpacktaskspecification_lzma2.h"
#include "pipeline/fileunpacktaskspecification_zip.h"
#include "tasks/updatelists.h"

#include <QFile>
#include <QFileInfo>

namespace {
bool isPreprocessedLzma2(const QString &packedFile)
{
    // suffix() is the text after the last dot, so "a.exe._lzma2_" matches but "a._lzma2_.gz" does
    // not.
    return QFileInfo(packedFile).suffix() == QLatin1String("_lzma2_");
}
} // namespace

SlowFileOpSpecification *newUnpackTask(RollbackDataList *rollbackList, const QString &packedFile,
                                       const QString &dstFile, quint64 maxSize, QObject *parent, qreal weight)
{
    // Typed as the shared unpack base so that the size bound can be set on either kind.
    FileUnpackTaskSpecification *task;
    if (isPreprocessedLzma2(packedFile))
        task = new FileUnpackTaskSpecification_lzma2(rollbackList, packedFile, dstFile, parent, weight);
    else
        task = new FileUnpackTaskSpecification_zip(rollbackList, packedFile, dstFile, parent, weight);
    task->setMaxUnpackedSize(maxSize);
    return task;
}

QString oldCopyPath(const QString &tempDir, const ReplaceEntry &entry)
{
    return tempDir + "/" + entry.installName() + "_old";
}

quint64 rebuildMemoryNeed(const ReplaceEntry &entry, quint64 downloadBytes)
{
    // A plain gzip entry reserves nothing. For example, size 1001 gives 1001 / 2 * 9 = 4500, plus
    // the download's bytes.
    if (!entry.hasPatch() && !isPreprocessedLzma2(entry.name))
        return 0;
    // Measured on the corpus executables: 3.7 to 4.7 times the new file, the
    // download mapped on top.
    return entry.size / 2 * 9 + downloadBytes;
}

SlowFileOpSpecification *newRebuildTask(const ReplaceEntry &entry, const QString &tempDir,
                                        const QString &oldFile, const QString &result,
                                        RollbackDataList *rollbackList,
                                        const std::shared_ptr<MemoryBudget> &budget, QObject *parent,
                                        qreal weight)
{
    // For a patched entry the download is the patch, otherwise it is the packed file; both lie in
    // tempDir.
    const QString download = tempDir + "/" + (entry.hasPatch() ? entry.patch : entry.name);
    SlowFileOpSpecification *task;
    // A few bytes on the wire can unpack to gigabytes; the signed list says how large the file is.
    if (entry.hasPatch()) {
        auto *patch =
            new FileTaskSpecification_patch(rollbackList, oldFile, download, result, parent, weight);
        patch->setMaxPatchedSize(entry.size);
        task = patch;
    } else {
        task = newUnpackTask(rollbackList, download, result, entry.size, parent, weight);
    }
    if (budget)
        task->setMemoryNeed(budget, rebuildMemoryNeed(entry, quint64(QFileInfo(download).size())));
    return task;
}

void makeRunnableByEveryone(const QString &path)
{
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

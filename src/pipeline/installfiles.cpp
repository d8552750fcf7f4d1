#include "pipeline/installfiles.h"

#include "pipeline/filetaskspecification_patch.h"
#include "pipeline/fileunpacktaskspecification_lzma2.h"
#include "pipeline/fileunpacktaskspecification_zip.h"
#include "tasks/updatelists.h"

#include <QFile>
#include <QFileInfo>

SlowFileOpSpecification *newUnpackTask(RollbackDataList *rollbackList, const QString &packedFile,
                                       const QString &dstFile, quint64 maxSize, QObject *parent, qreal weight)
{
    FileUnpackTaskSpecification *task;
    if (QFileInfo(packedFile).suffix() == QLatin1String("_lzma2_"))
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

SlowFileOpSpecification *newRebuildTask(const ReplaceEntry &entry, const QString &tempDir,
                                        const QString &oldFile, const QString &result,
                                        RollbackDataList *rollbackList, QObject *parent, qreal weight)
{
    // A few bytes on the wire can unpack to gigabytes; the signed list says how large the file is.
    if (entry.hasPatch()) {
        auto *task = new FileTaskSpecification_patch(rollbackList, oldFile, tempDir + "/" + entry.patch,
                                                     result, parent, weight);
        task->setMaxPatchedSize(entry.size);
        return task;
    }
    return newUnpackTask(rollbackList, tempDir + "/" + entry.name, result, entry.size, parent, weight);
}

void makeRunnableByEveryone(const QString &path)
{
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

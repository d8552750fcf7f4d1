#pragma once

// Steps shared by the stages that turn downloads into installed files.

#include <QString>

class QObject;
class RollbackDataList;
class SlowFileOpSpecification;

// The unpack task for a packed download: preprocessed LZMA2 for a name whose
// last suffix is "_lzma2_", gzip for any other.
SlowFileOpSpecification *newUnpackTask(RollbackDataList *rollbackList, const QString &packedFile,
                                       const QString &dstFile, QObject *parent, qreal weight);

// Lets everyone read and run the file; who may write it stays as it was, since
// a program anyone may change is a program anyone may take over.
void makeRunnableByEveryone(const QString &path);

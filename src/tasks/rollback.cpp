/*
 * Undoes recorded file operations. Each RollbackData reverses one rename, file creation or
 * directory creation, and reports failures through the receiver's message signal. RollbackDataList
 * undoes its entries from last to first, removing each one as it goes.
 */
#include "tasks/rollback.h"

#include "shell/assertion.h"
#include "shell/killpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QtDebug>

RollbackData::RollbackData(Op op, const QString &from, const QString &to) : path(to), oldPath(from), op(op)
{
    // The log texts of these assertions have always been written without spaces.
    // clang-format off
    VX_ASSERT(op==FILE_RENAME);
    // clang-format on
}

RollbackData::RollbackData(Op op, const QString &path) : path(path), op(op)
{
    // clang-format off
    VX_ASSERT(op!=FILE_RENAME);
    // clang-format on
}

bool RollbackData::rollback(QObject *receiver) const
{
    switch (op) {
    case FILE_RENAME:
        // Reverses a rename from oldPath to path by moving path back.
        if (!QFile::rename(path, oldPath)) {
            message(receiver, QString("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
            return false;
        }
        return true;
    case FILE_CREATE:
        if (!QFile::remove(path)) {
            message(receiver, QString("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        // rmdir through the parent fails for a directory that is not empty.
        const QFileInfo info(path);
        if (!info.dir().rmdir(info.fileName())) {
            message(receiver, QString("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    }
    qFatal("Should not reach here");
}

void RollbackData::message(QObject *receiver, const QString &text)
{
    if (!receiver)
        return;
    // Found by name, so any receiver with a message(QString) signal or slot works. AutoConnection
    // queues the call when the receiver lives on another thread.
    if (!QMetaObject::invokeMethod(receiver, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::rollback(QObject *receiver)
{
    bool result = true;
    while (!isEmpty()) {
        // Last first, so a file created inside a created directory goes before the directory. A
        // failed step does not stop the rest, but it makes the result false.
        if (!takeLast().rollback(receiver))
            result = false;
        KillPoint::reach("undo");
    }
    return result;
}

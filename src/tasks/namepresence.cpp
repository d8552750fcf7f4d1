/*
 * Counts a dangling symbolic link as taken, since exists() follows links.
 */
#include "tasks/namepresence.h"

#include <QFileInfo>

bool isNameTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

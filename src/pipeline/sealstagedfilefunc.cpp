#include "pipeline/sealstagedfilefunc.h"

#include "pipeline/installfiles.h"
#include "tasks/namepresence.h"

#include <QFile>
#include <unistd.h>

SealStagedFileFunc::SealStagedFileFunc(const QString &staged, const QString &installed, bool runnable)
    : m_staged(staged), m_installed(installed), m_runnable(runnable)
{
}

bool SealStagedFileFunc::run()
{
    giveMode();
    // The sync comes after the mode, so that it puts both on disk.
    QFile staged(m_staged);
    if (!staged.open(QIODevice::ReadOnly) || ::fsync(staged.handle()) != 0) {
        emit message(QString("Could not write '%1'").arg(m_staged));
        return false;
    }
    return true;
}

void SealStagedFileFunc::giveMode()
{
    // Before the rename: a run that ends right after it must leave the mode
    // right, since the next one sees the right content and leaves the file alone.
    const QFileDevice::Permissions permissions =
        isNameTaken(m_installed) ? QFile::permissions(m_installed) : QFile::permissions(m_staged);
    QFile::setPermissions(m_staged, permissions & ~(QFileDevice::WriteGroup | QFileDevice::WriteOther));
    if (m_runnable)
        makeRunnableByEveryone(m_staged);
}

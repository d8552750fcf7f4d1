#include "tasks/replacejournal.h"

#include "tasks/namepresence.h"

#include <QByteArrayList>
#include <QDebug>
#include <QFile>
#include <QUrl>
#include <unistd.h>

namespace {

constexpr int kFields = 3;
const char kSeparator = '\t';

// Paths are written percent-encoded, so that no name can break a line apart.
QByteArray encoded(const QString &path)
{
    return QUrl::toPercentEncoding(path);
}

QString decoded(const QByteArray &field)
{
    return QUrl::fromPercentEncoding(field);
}

} // namespace

ReplaceJournal::ReplaceJournal(const QString &tempDir) : m_path(tempDir + "/replace.journal"), m_file(m_path)
{
}

bool ReplaceJournal::add(const Entry &entry)
{
    if (!m_file.isOpen() && !m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray line = encoded(entry.installed) + kSeparator + encoded(entry.oldCopy) + kSeparator +
                            encoded(entry.staged) + '\n';
    return m_file.write(line) == line.size();
}

bool ReplaceJournal::commit()
{
    // The records must outlast a power cut that comes after a file they protect was moved.
    return m_file.isOpen() && m_file.flush() && ::fsync(m_file.handle()) == 0;
}

void ReplaceJournal::replay() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArrayList lines = file.readAll().split('\n');
    file.close();
    // What follows the last line end was cut short by the end of a killed run; it
    // names nothing that was touched yet.
    lines.removeLast();
    for (const QByteArray &line : qAsConst(lines)) {
        const QByteArrayList fields = line.split(kSeparator);
        if (fields.size() != kFields)
            continue;
        const QString installed = decoded(fields[0]);
        const QString oldCopy = decoded(fields[1]);
        const QString staged = decoded(fields[2]);
        if (QFile::exists(staged))
            qDebug() << "Removed unfinished file" << staged << QFile::remove(staged);
        if (!isNameTaken(installed) && isNameTaken(oldCopy))
            qDebug() << "Moved back" << oldCopy << "to" << installed << QFile::rename(oldCopy, installed);
    }
    QFile::remove(m_path);
}

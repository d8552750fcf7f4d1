/*
 * Replaces Qt's message handler with one that appends each message text to a single process-wide
 * list under a mutex. lines(), take() and countStartingWith() therefore see messages from every
 * thread; the handler only collects them and does not print them.
 */
#include "testlog.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex &mutex()
{
    static QMutex m;
    return m;
}

QStringList &collected()
{
    static QStringList lines;
    return lines;
}

void collect(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&mutex());
    collected() << text;
}
} // namespace

void TestLog::install()
{
    qInstallMessageHandler(collect);
}

QStringList TestLog::lines()
{
    QMutexLocker lock(&mutex());
    return collected();
}

QStringList TestLog::take()
{
    QMutexLocker lock(&mutex());
    QStringList lines;
    // Swapping empties the shared list while the lock is held, so no line is both returned and
    // kept.
    lines.swap(collected());
    return lines;
}

void TestLog::clear()
{
    take();
}

int TestLog::countStartingWith(const QString &start)
{
    int n = 0;
    for (const QString &line : lines())
        n += line.startsWith(start) ? 1 : 0;
    return n;
}

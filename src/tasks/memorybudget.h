#pragma once

#include <QList>
#include <QtGlobal>
#include <functional>

// Shares an amount of memory among blocking jobs (unpacking, patching) that
// may run side by side: a job whose expected need does not fit beside what
// the admitted jobs hold waits until enough of them have finished. A job that
// alone needs more than the whole amount is admitted when nothing else runs.
// Jobs are admitted in the order they asked, so a large one is not starved by
// small ones. Used on one thread only.
class MemoryBudget
{
public:
    using Start = std::function<void()>;

    explicit MemoryBudget(quint64 limit);
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    // Calls start() once `bytes` fit, at once (inside this call) when they do
    // now. Returns the ticket that release() takes.
    quint64 admit(quint64 bytes, Start start);
    // Gives back what an admitted job held, or withdraws a waiting one, then
    // starts the waiting jobs that fit now.
    void release(quint64 ticket);
    // Starts nothing any more: the jobs' owner is going away, and the tasks it
    // deletes give their shares back one by one.
    void close() { m_closed = true; }

    quint64 inUse() const { return m_inUse; }
    int waitingCount() const { return m_waiting.size(); }

private:
    struct Request
    {
        quint64 ticket;
        quint64 bytes;
        Start start;
    };

    bool fits(quint64 bytes) const;
    void admitWaiting();

    const quint64 m_limit;
    quint64 m_inUse = 0;
    quint64 m_lastTicket = 0;
    bool m_closed = false;
    QList<Request> m_admitted;
    QList<Request> m_waiting;
};

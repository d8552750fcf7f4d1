/*
 * Admits jobs strictly in request order. admit() queues a request, and admitWaiting() starts
 * requests from the front while they fit. release() frees a share or withdraws a waiting request,
 * then tries the queue again.
 */
#include "tasks/memorybudget.h"

MemoryBudget::MemoryBudget(quint64 limit) : m_limit(limit) {}

quint64 MemoryBudget::admit(quint64 bytes, Start start)
{
    const quint64 ticket = ++m_lastTicket;
    m_waiting.append({ticket, bytes, std::move(start)});
    admitWaiting();
    return ticket;
}

void MemoryBudget::release(quint64 ticket)
{
    for (int i = 0; i < m_admitted.size(); ++i) {
        if (m_admitted[i].ticket == ticket) {
            m_inUse -= m_admitted[i].bytes;
            m_admitted.removeAt(i);
            admitWaiting();
            return;
        }
    }
    for (int i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting[i].ticket == ticket) {
            m_waiting.removeAt(i);
            // The withdrawn job may have held back smaller ones behind it.
            admitWaiting();
            return;
        }
    }
}

bool MemoryBudget::fits(quint64 bytes) const
{
    // With nothing admitted, any size fits. qMin keeps the subtraction from wrapping when one
    // oversized job holds more than the limit. For example, with a limit of 100 and 70 in use, 30
    // fits and 31 waits.
    return m_admitted.isEmpty() || bytes <= m_limit - qMin(m_inUse, m_limit);
}

void MemoryBudget::admitWaiting()
{
    while (!m_closed && !m_waiting.isEmpty() && fits(m_waiting.first().bytes)) {
        Request request = m_waiting.takeFirst();
        m_inUse += request.bytes;
        const Start start = std::move(request.start);
        m_admitted.append({request.ticket, request.bytes, Start()});
        // Last: the job may release its ticket at once, which comes back here.
        start();
    }
}

#pragma once

#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>

// Holds Qt's global thread pool at one busy thread, so that a worker started
// meanwhile waits in the queue until release(): a test can then delete what
// started the worker before the worker runs, whatever the timing.
class HeldGlobalPool
{
public:
    HeldGlobalPool() : m_pool(QThreadPool::globalInstance()), m_threads(m_pool->maxThreadCount())
    {
        m_pool->setMaxThreadCount(1);
        m_pool->start(QRunnable::create([this] { m_gate.acquire(); }));
    }
    ~HeldGlobalPool()
    {
        release();
        m_pool->setMaxThreadCount(m_threads);
    }
    HeldGlobalPool(const HeldGlobalPool &) = delete;
    HeldGlobalPool &operator=(const HeldGlobalPool &) = delete;

    // Lets the queued workers run and waits until every one has returned.
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_gate.release();
        m_pool->waitForDone();
    }

private:
    QThreadPool *const m_pool;
    const int m_threads;
    QSemaphore m_gate;
    bool m_released = false;
};

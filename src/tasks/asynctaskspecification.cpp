/*
 * Runs a task's work on the global thread pool, optionally only once a memory budget admits it.
 * execute bumps the run number, frees any earlier reservation and submits the worker at once or
 * from the budget's callback. Results come back through queued connections tagged with the run
 * number, so reports of an earlier run are dropped after reset or a new execute. The reservation
 * is released when the run's result arrives, on reset and on destruction.
 */
#include "tasks/asynctaskspecification.h"

#include "tasks/asyncfunc.h"
#include "tasks/asyncrun.h"
#include "tasks/memorybudget.h"

#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

ASyncTaskSpecification::~ASyncTaskSpecification()
{
    releaseMemory();
}

void ASyncTaskSpecification::setMemoryNeed(std::shared_ptr<MemoryBudget> budget, quint64 bytes)
{
    m_memoryBudget = std::move(budget);
    m_memoryNeed = bytes;
}

void ASyncTaskSpecification::execute()
{
    ++m_run;
    releaseMemory();
    if (m_memoryBudget)
        m_memoryTicket = m_memoryBudget->admit(m_memoryNeed, [this] { submitWorker(); });
    else
        submitWorker();
    setState(TASK_RUNNING);
}

void ASyncTaskSpecification::submitWorker()
{
    ASyncFunc *func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
}

void ASyncTaskSpecification::releaseMemory()
{
    if (!m_memoryTicket)
        return;
    // Cleared before release, so a call back into releaseMemory during release finds nothing left
    // to free twice.
    const quint64 ticket = m_memoryTicket;
    m_memoryTicket = 0;
    m_memoryBudget->release(ticket);
}

void ASyncTaskSpecification::reset()
{
    // Blocks until every pool job has ended, other tasks' included, so no worker of this task is
    // left; the run number bump then drops reports still queued.
    QThreadPool::globalInstance()->waitForDone();
    releaseMemory();
    ++m_run;
    TaskSpecification::reset();
}

void ASyncTaskSpecification::connectFunc(ASyncFunc *func)
{
    // All queued: the worker emits on a pool thread, the task lives on the GUI
    // thread. One sender and one receiving thread keep the emission order, so
    // runResult arrives after every message and progress report.
    const quint64 run = m_run;
    connect(
        func, &ASyncFunc::runResult, this,
        [this, run](bool res) {
            if (run == m_run)
                onRunResult(res);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::message, this,
        [this, run](const QString &text) {
            if (run == m_run)
                emit message(text);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::error, this,
        [this, run](const QString &text) {
            if (run == m_run)
                emit error(text);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::progress, this,
        [this, run](qreal progress) {
            if (run == m_run)
                onProgress(progress);
        },
        Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool res)
{
    // A result arriving when the task is no longer running, after a cancel for example, changes
    // nothing.
    if (state() != TASK_RUNNING)
        return;
    if (res)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    // The worker's memory is free once run() has returned.
    releaseMemory();
    runDone(res);
}

void ASyncTaskSpecification::onProgress(qreal progress)
{
    setProgress(progress);
}

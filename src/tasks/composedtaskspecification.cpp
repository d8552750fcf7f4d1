#include "tasks/composedtaskspecification.h"

#include <QPointer>
#include <QtDebug>

namespace {
int atLeastOne(int maxParallel)
{
    // A count of 0 would end the task at once with nothing started; a bad
    // configured download count must not turn the whole run into a failure.
    if (maxParallel < 1) {
        qWarning() << "ComposedTaskSpecification: maxParallel" << maxParallel << "raised to 1";
        return 1;
    }
    return maxParallel;
}

// Shares of progress are added as fixed-point numbers: added and taken away
// again in any order, they come back to exactly what they were, so a list whose
// sub-tasks all went back to 0 reports 0 and not a rounding residue.
constexpr qreal kProgressScale = qreal(1LL << 48);

qint64 fixedProgress(qreal doneFrac)
{
    return qRound64(doneFrac * kProgressScale);
}
} // namespace

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_maxParallel(atLeastOne(maxParallel))
{
    // Starting from the event loop keeps a sub-task that ends inside its own
    // execute() from starting the next one from within that call.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    clearSubTasks();
}

void ComposedTaskSpecification::reset()
{
    dropDeferred();
    for (TaskSpecification *task : qAsConst(m_subTasks))
        task->reset();
    m_pending = m_subTasks;
    m_running.clear();
    m_ended.clear();
    m_subTaskCanceled = false;
    m_doneReported = false;
    m_deferredMade = 0;
    m_endedDeferred = EndedDeferred();
    m_progressSum = 0;
    for (auto it = m_counted.begin(); it != m_counted.end(); ++it) {
        it.value() = fixedProgress(it.key()->doneFrac());
        m_progressSum += it.value();
    }
    TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadProgress(qulonglong &downloadDone, qulonglong &downloadTotal,
                                                    qulonglong &speed, bool &downloading)
{
    downloading = false;
    for (TaskSpecification *task : qAsConst(m_subTasks)) {
        qulonglong done = 0;
        qulonglong total = 0;
        qulonglong taskSpeed = 0;
        bool taskDownloading = false;
        task->getDownloadProgress(done, total, taskSpeed, taskDownloading);
        downloading = downloading || taskDownloading;
        speed += taskSpeed;
        // A download that does not know its size yet would distort the ratio.
        if (total != 0) {
            downloadDone += done;
            downloadTotal += total;
        }
    }
    downloadDone += m_endedDeferred.downloadDone;
    downloadTotal += m_endedDeferred.downloadTotal;
    speed += m_endedDeferred.speed;
    m_endedDeferred.speed = 0;
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (state() != TASK_RUNNING)
        return;
    // A sub-task may end inside its cancel() and make this task end, and
    // whoever handles that end may delete the whole tree (a modal box runs
    // deferred deletions): go on only with what is still there.
    const QPointer<ComposedTaskSpecification> self(this);
    QList<QPointer<TaskSpecification>> subTasks;
    for (TaskSpecification *task : qAsConst(m_subTasks))
        subTasks << task;
    for (const QPointer<TaskSpecification> &task : qAsConst(subTasks)) {
        if (!self)
            return;
        if (task)
            task->cancel();
    }
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (subTaskOutcome()) {
    case TASK_CANCELED:
        setCanceled();
        break;
    case TASK_FINISHED:
        setFinished();
        break;
    default:
        setFailed();
        break;
    }
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification *task)
{
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    // The task is bound here rather than found through sender(), whose check
    // walks every connection to this task.
    connect(task, &TaskSpecification::updateProgress, this, [this, task] { onUpdateProgress(task); });
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::rebootRequested, this, &TaskSpecification::rebootRequested);
    connect(this, &TaskSpecification::otherTaskCancelled, task,
            &ComposedTaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::addSubTask(TaskSpecification *task)
{
    // Deferred sub-tasks come last: their place in the order is not kept in m_pending.
    if (m_deferredCount != 0)
        qFatal("ComposedTaskSpecification: a sub-task added after deferred ones");
    m_subTasks.append(task);
    m_pending.append(task);
    track(task);
    reportSummedProgress();
}

void ComposedTaskSpecification::addDeferredSubTasks(int count)
{
    m_deferredCount += count;
}

TaskSpecification *ComposedTaskSpecification::makeDeferredSubTask(int)
{
    qFatal("ComposedTaskSpecification: deferred sub-tasks without makeDeferredSubTask()");
    return nullptr;
}

void ComposedTaskSpecification::track(TaskSpecification *task)
{
    connectSubTask(task);
    const qint64 share = fixedProgress(task->doneFrac());
    m_counted.insert(task, share);
    m_progressSum += share;
}

void ComposedTaskSpecification::startSubTasks()
{
    setState(TASK_RUNNING);
    const int n = qMin(m_maxParallel, m_pending.size() + m_deferredCount - m_deferredMade);
    if (n == 0) {
        endOnce();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::clearSubTasks()
{
    for (TaskSpecification *task : qAsConst(m_subTasks)) {
        disconnect(task, nullptr, this, nullptr);
        // The sub-task may be inside one of its own signals right now.
        task->deleteLater();
    }
    m_subTasks.clear();
    m_pending.clear();
    m_running.clear();
    m_ended.clear();
    m_deferredLive.clear();
    m_deferredCount = 0;
    m_deferredMade = 0;
    m_endedDeferred = EndedDeferred();
    m_counted.clear();
    m_progressSum = 0;
    // The run's bookkeeping goes with its sub-tasks, so a task that builds its
    // sub-tasks anew can run (and end) again.
    m_subTaskCanceled = false;
    m_doneReported = false;
}

TaskSpecification::State ComposedTaskSpecification::subTaskOutcome() const
{
    bool anyCanceled = m_endedDeferred.canceled > 0;
    bool allFinished = m_endedDeferred.finished == m_deferredCount;
    if (m_endedDeferred.failed > 0)
        return TASK_FAILED;
    for (const TaskSpecification *task : m_subTasks) {
        switch (task->state()) {
        case TASK_FAILED:
            return TASK_FAILED;
        case TASK_CANCELED:
            anyCanceled = true;
            allFinished = false;
            break;
        case TASK_FINISHED:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    if (anyCanceled)
        return TASK_CANCELED;
    if (allFinished)
        return TASK_FINISHED;
    if (cancelRequested())
        return TASK_CANCELED;
    if (m_subTaskCanceled)
        return TASK_FAILED;
    return TASK_RUNNING;
}

void ComposedTaskSpecification::onStartNextTask()
{
    // Requests queued before a reset or after the end belong to no run; the
    // running count keeps such a request from exceeding m_maxParallel.
    if (state() != TASK_RUNNING || m_running.size() >= m_maxParallel)
        return;
    if (!hasPending() || m_subTaskCanceled || cancelRequested()) {
        if (m_running.isEmpty())
            endOnce();
        return;
    }
    TaskSpecification *task = takeNextPending();
    m_running.append(task);
    task->execute();
}

bool ComposedTaskSpecification::hasPending() const
{
    return !m_pending.isEmpty() || m_deferredMade < m_deferredCount;
}

TaskSpecification *ComposedTaskSpecification::takeNextPending()
{
    if (!m_pending.isEmpty())
        return m_pending.takeFirst();
    TaskSpecification *task = makeDeferredSubTask(m_deferredMade++);
    m_subTasks.append(task);
    m_deferredLive.append(task);
    track(task);
    reportSummedProgress();
    return task;
}

void ComposedTaskSpecification::onUpdateProgress(const TaskSpecification *task)
{
    const auto counted = m_counted.find(task);
    if (counted == m_counted.end())
        return;
    const qint64 share = fixedProgress(task->doneFrac());
    m_progressSum += share - counted.value();
    counted.value() = share;
    reportSummedProgress();
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *task)
{
    settleEnded(task);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *task)
{
    settleEnded(task);
    if (!m_subTaskCanceled) {
        m_subTaskCanceled = true;
        emit otherTaskCancelled(task);
    }
    if (m_running.isEmpty())
        endOnce();
}

void ComposedTaskSpecification::settleEnded(TaskSpecification *task)
{
    m_running.removeOne(task);
    if (m_deferredLive.removeOne(task))
        releaseDeferred(task);
    else
        m_ended.append(task);
}

void ComposedTaskSpecification::releaseDeferred(TaskSpecification *task)
{
    switch (task->state()) {
    case TASK_FINISHED:
        ++m_endedDeferred.finished;
        break;
    case TASK_FAILED:
        ++m_endedDeferred.failed;
        break;
    default:
        ++m_endedDeferred.canceled;
        break;
    }
    qulonglong done = 0;
    qulonglong total = 0;
    qulonglong speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    if (total != 0) {
        m_endedDeferred.downloadDone += done;
        m_endedDeferred.downloadTotal += total;
    }
    m_endedDeferred.speed += speed;
    // Its share of the progress stays in the sum.
    m_counted.remove(task);
    // Live deferred sub-tasks sit at the end: the search from there is short.
    m_subTasks.removeAt(m_subTasks.lastIndexOf(task));
    disconnect(task, nullptr, this, nullptr);
    disconnect(this, nullptr, task, nullptr);
    // It is inside its own terminal signal right now.
    task->deleteLater();
}

void ComposedTaskSpecification::dropDeferred()
{
    for (TaskSpecification *task : qAsConst(m_deferredLive)) {
        m_counted.remove(task);
        m_subTasks.removeAt(m_subTasks.lastIndexOf(task));
        disconnect(task, nullptr, this, nullptr);
        task->deleteLater();
    }
    m_deferredLive.clear();
}

void ComposedTaskSpecification::reportSummedProgress()
{
    setProgress(m_progressSum / kProgressScale);
}

void ComposedTaskSpecification::endOnce()
{
    if (m_doneReported)
        return;
    m_doneReported = true;
    subtasksDone();
}

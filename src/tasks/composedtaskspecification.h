#pragma once

#include "tasks/taskspecification.h"

#include <QHash>
#include <QList>

// A task whose work is a list of sub-tasks, started in the order added with at
// most m_maxParallel running at a time. Sub-tasks are QObject children of this
// task; their progress is summed and their messages and errors are forwarded.
//
// A long list adds its sub-tasks as deferred: each is made by
// makeDeferredSubTask() when its turn comes and released once it has ended, so
// that only the running ones exist as objects, whatever the length of the list.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, QObject *parent, qreal weight);
    ~ComposedTaskSpecification() override;

    void getDownloadProgress(qulonglong &downloadDone, qulonglong &downloadTotal, qulonglong &speed,
                             bool &downloading) override;

    int maxParallel() const { return m_maxParallel; }
    // The sub-tasks that exist: those added with addSubTask() and the deferred ones that run.
    const QList<TaskSpecification *> &subTasks() const { return m_subTasks; }
    // Sub-tasks added with addSubTask(), in the order they ended.
    const QList<TaskSpecification *> &endedSubTasks() const { return m_ended; }

public slots:
    void reset() override;
    void cancel() override;

signals:
    void startNextTask();

protected:
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // Decides how this task ends once nothing runs any more.
    virtual void subtasksDone();
    virtual void connectSubTask(TaskSpecification *task);

    void addSubTask(TaskSpecification *task);
    // Adds `count` sub-tasks that start after all those added with addSubTask().
    void addDeferredSubTasks(int count);
    // Makes deferred sub-task number `index` (0 for the first), with this task as parent.
    virtual TaskSpecification *makeDeferredSubTask(int index);
    void startSubTasks();
    void clearSubTasks();
    State subTaskOutcome() const;

private slots:
    void onStartNextTask();
    void onSubTaskFinished(TaskSpecification *task);
    void onSubTaskCanceled(TaskSpecification *task);

private:
    // What the deferred sub-tasks that ended leave behind when they are released.
    struct EndedDeferred
    {
        int finished = 0;
        int failed = 0;
        int canceled = 0;
        qulonglong downloadDone = 0;
        qulonglong downloadTotal = 0;
        // Bytes since the last progress query, passed on with the next one.
        qulonglong speed = 0;
    };

    // Moves the running sum by the change in one sub-task's share.
    void onUpdateProgress(const TaskSpecification *task);
    bool hasPending() const;
    TaskSpecification *takeNextPending();
    void track(TaskSpecification *task);
    void settleEnded(TaskSpecification *task);
    void releaseDeferred(TaskSpecification *task);
    void dropDeferred();
    void reportSummedProgress();
    void endOnce();

    QList<TaskSpecification *> m_subTasks;
    QList<TaskSpecification *> m_pending;
    QList<TaskSpecification *> m_running;
    QList<TaskSpecification *> m_ended;
    const int m_maxParallel;
    bool m_subTaskCanceled = false;
    bool m_doneReported = false;

    int m_deferredCount = 0;
    int m_deferredMade = 0;
    QList<TaskSpecification *> m_deferredLive;
    EndedDeferred m_endedDeferred;

    // Progress is kept as a running sum, moved by each sub-task's change, so that
    // a report costs the same whatever the number of sub-tasks.
    qint64 m_progressSum = 0;
    QHash<const TaskSpecification *, qint64> m_counted;
};

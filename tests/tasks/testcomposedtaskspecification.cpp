/*
 * Tests composed tasks, which start the sub-tasks added to them up to a maxParallel count, combine
 * their progress, download counters, messages and outcomes, and end once every started sub-task
 * has ended. ScriptedTask sub-tasks write their starts and ends into a shared TaskLog, and they
 * end from a timer, inside execute(), or when the test calls finish() or fail(). Each test then
 * compares that log, the parent's state and the parent's signals. Further tests cover cancel,
 * reset, clearing and deletion while sub-tasks run, and sub-tasks that are made only when their
 * turn comes, through makeDeferredSubTask().
 */
#include "testtasks.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

using State = TaskSpecification::State;

class TestComposedTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void runsOneAtATimeInOrder();
    void boundsParallelStarts_data();
    void boundsParallelStarts();
    void instantSubTasksDoNotNest_data();
    void instantSubTasksDoNotNest();
    void emptyListFinishesInsideStart();
    void firstFailureStopsStartsAndNotifiesOnce_data();
    void firstFailureStopsStartsAndNotifiesOnce();
    void noticeReachesRunningGrandchildren();
    void outcomeRules_data();
    void outcomeRules();
    void cancelBeforeStartEndsCanceled();
    void cancelStopsWhenTheTreeIsDeletedOnTheWay();
    void cancelWhilePoolWorkerRuns_data();
    void cancelWhilePoolWorkerRuns();
    void sumsWeightedProgress_data();
    void sumsWeightedProgress();
    void sumsDownloadCountersOfKnownTotals();
    void forwardsMessagesAndErrorsUnchanged();
    void staleStartRequestsAfterResetStayBounded();
    void clearedSubTasksAreDeletedLater_data();
    void clearedSubTasksAreDeletedLater();
    void deferredSubTasksExistOnlyWhileTheyRun_data();
    void deferredSubTasksExistOnlyWhileTheyRun();
};

namespace {
// Adds `eager` sub-tasks the usual way, then `deferred` ones that are made
// as their turn comes; deferred number `failAt` fails in its execute().
class DeferredComposed : public TestComposed
{
public:
    // Each sub-task weighs 1/(eager + deferred), so the whole set adds up to 1. For example, 3
    // eager and 4 deferred give 1/7 each.
    DeferredComposed(int maxParallel, int eager, int deferred, int failAt, TaskLog *log)
        : TestComposed(maxParallel), m_failAt(failAt), m_log(log), m_weight(1.0 / (eager + deferred))
    {
        for (int i = 0; i < eager; ++i)
            add(newTask("e" + QString::number(i), ScriptedTask::FinishesFromTimer));
        // Only the count is registered here. The test finds made still at 0 after execute(), so
        // each deferred sub-task is created later.
        addDeferredSubTasks(deferred);
    }

    int made = 0;
    // The most deferred sub-tasks made and not yet ended at any one time.
    int maxOutstanding = 0;

protected:
    // Called when the deferred sub-task at index gets its turn. It compares how many were made
    // with how many deferred ones the log shows as ended. For example, the fourth made while one
    // has ended gives 3 outstanding.
    TaskSpecification *makeDeferredSubTask(int index) override
    {
        ++made;
        // Deferred names are bare digits and eager ones start with "e", so this pattern counts
        // only deferred ends and failures.
        const int ended = m_log->events.filter(QRegularExpression("^(end|fail) [0-9]")).size();
        maxOutstanding = qMax(maxOutstanding, made - ended);
        // The sub-task whose index equals failAt fails. A failAt of -1 never matches.
        return newTask(QString::number(index),
                       index == m_failAt ? ScriptedTask::FailsInExecute : ScriptedTask::FinishesFromTimer);
    }

private:
    ScriptedTask *newTask(const QString &name, ScriptedTask::Mode mode)
    {
        auto *task = new ScriptedTask(name, mode, m_log, this, m_weight);
        // Bytes a download brought; they must still count once its task is gone.
        task->setDownloadCounters(10, 100, 1, false);
        return task;
    }

    const int m_failAt;
    TaskLog *const m_log;
    const qreal m_weight;
};
} // namespace

void TestComposedTaskSpecification::runsOneAtATimeInOrder()
{
    TaskLog log;
    TestComposed parent(1);
    QList<ScriptedTask *> tasks;
    for (const char *name : {"A", "B", "C"}) {
        auto *task = new ScriptedTask(name, ScriptedTask::FinishesFromTimer, &log, &parent);
        tasks << task;
        parent.add(task);
    }
    connect(&parent, &TaskSpecification::finished, [&log] { log.events << "parent finished"; });
    parent.execute();
    // Nothing starts inside execute(). The first start comes from the event loop.
    QCOMPARE(log.events, QStringList());
    QTRY_COMPARE(parent.state(), TaskSpecification::TASK_FINISHED);
    // With one place, each start waits for the previous end, and the parent's finished comes last.
    QCOMPARE(log.events,
             QStringList({"start A", "end A", "start B", "end B", "start C", "end C", "parent finished"}));
    QCOMPARE(parent.endedSubTasks(), (QList<TaskSpecification *>{tasks[0], tasks[1], tasks[2]}));
}

void TestComposedTaskSpecification::boundsParallelStarts_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("count");
    QTest::newRow("one") << 1 << 4;
    QTest::newRow("two") << 2 << 5;
    QTest::newRow("three") << 3 << 7;
    QTest::newRow("more places than tasks") << 8 << 3;
    // A bad configured count must not end the list with nothing started.
    QTest::newRow("zero means one at a time") << 0 << 3;
}

void TestComposedTaskSpecification::boundsParallelStarts()
{
    QFETCH(int, maxParallel);
    QFETCH(int, count);
    TaskLog log;
    if (maxParallel < 1)
        QTest::ignoreMessage(QtWarningMsg, "ComposedTaskSpecification: maxParallel 0 raised to 1");
    TestComposed parent(maxParallel);
    for (int i = 0; i < count; ++i) {
        auto *task = new ScriptedTask(QString::number(i), ScriptedTask::FinishesFromTimer, &log, &parent);
        // The timers run 1, 3, 5, 2, 4 ms for i = 0..4, so later tasks can end before earlier
        // ones.
        task->setTimerMs(1 + (i * 7) % 5);
        parent.add(task);
    }
    parent.execute();
    QTRY_COMPARE(parent.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(log.executed, count);
    // The peak number running is the number of places, raised to at least 1 and capped by the
    // number of tasks. For example, 8 places and 3 tasks give 3.
    QCOMPARE(log.maxRunning, qMin(qMax(1, maxParallel), count));
    // Starts follow the order added even when ends do not.
    QStringList starts = log.events.filter("start ");
    for (int i = 0; i < count; ++i)
        QCOMPARE(starts[i], "start " + QString::number(i));
}

void TestComposedTaskSpecification::instantSubTasksDoNotNest_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::newRow("sequential") << 1;
    QTest::newRow("four at a time") << 4;
}

void TestComposedTaskSpecification::instantSubTasksDoNotNest()
{
    QFETCH(int, maxParallel);
    // Each sub-task ends inside its own execute(). If every end started the next sub-task
    // directly, the calls would nest 10000 deep.
    const int count = 10000;
    TaskLog log;
    TestComposed parent(maxParallel);
    for (int i = 0; i < count; ++i)
        parent.add(new ScriptedTask("t", ScriptedTask::FinishesInExecute, &log, &parent, 1.0 / count));
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    parent.execute();
    // No sub-task runs during the parent's execute().
    QCOMPARE(log.executed, 0);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(log.executed, count);
    // No sub-task was started while another one's execute() was on the stack.
    QCOMPARE(log.maxDepth, 1);
    QCOMPARE(parent.endedSubTasks().size(), count);
}

void TestComposedTaskSpecification::emptyListFinishesInsideStart()
{
    // With no sub-tasks the parent ends inside execute() itself. It reports its full weight, 0.4,
    // before finished.
    TestComposed parent(1, nullptr, 0.4);
    QStringList order;
    connect(&parent, &TaskSpecification::updateProgress,
            [&order](qreal p) { order << "progress " + QString::number(p); });
    connect(&parent, &TaskSpecification::finished, [&order] { order << "finished"; });
    parent.execute();
    QCOMPARE(order, QStringList({"progress 0.4", "finished"}));
    QCOMPARE(parent.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(parent.doneCalls, 1);
    QTest::qWait(10);
    // The event loop has run and doneCalls is still 1, so no second end was queued.
    QCOMPARE(parent.doneCalls, 1);
}

void TestComposedTaskSpecification::firstFailureStopsStartsAndNotifiesOnce_data()
{
    QTest::addColumn<bool>("secondFails");
    QTest::addColumn<bool>("lastRunningFinishes");
    QTest::newRow("running sibling finishes") << false << true;
    QTest::newRow("running sibling fails") << false << false;
    QTest::newRow("second failure, then finish") << true << true;
}

void TestComposedTaskSpecification::firstFailureStopsStartsAndNotifiesOnce()
{
    QFETCH(bool, secondFails);
    QFETCH(bool, lastRunningFinishes);
    TaskLog log;
    // Three places for four sub-tasks, so A, B and C start while D waits.
    TestComposed parent(3);
    auto *a = new ScriptedTask("A", ScriptedTask::EndsWhenTold, &log, &parent);
    auto *b = new ScriptedTask("B", ScriptedTask::EndsWhenTold, &log, &parent);
    auto *c = new ScriptedTask("C", ScriptedTask::EndsWhenTold, &log, &parent);
    auto *d = new ScriptedTask("D", ScriptedTask::EndsWhenTold, &log, &parent);
    for (auto *t : {a, b, c, d})
        parent.add(t);
    QSignalSpy notices(&parent, &TaskSpecification::otherTaskCancelled);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);
    parent.execute();
    QTRY_COMPARE(log.executed, 3);

    // The first failure is announced once by the parent, naming B, and is passed on to the
    // siblings still running, but not back to B.
    b->fail();
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices.at(0).at(0).value<TaskSpecification *>(), b);
    QCOMPARE(a->notices, (QList<TaskSpecification *>{b}));
    QCOMPARE(c->notices, (QList<TaskSpecification *>{b}));
    QVERIFY(b->notices.isEmpty());

    if (secondFails)
        c->fail();
    else
        c->finish();
    // Later ends repeat no notice, and the parent keeps waiting while A still runs.
    QCOMPARE(notices.count(), 1);
    QCOMPARE(canceled.count(), 0);

    if (lastRunningFinishes)
        a->finish();
    else
        a->fail();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(parent.state(), TaskSpecification::TASK_FAILED);
    QTest::qWait(10);
    // After the failure D is never started, even once a place is free.
    QCOMPARE(d->state(), TaskSpecification::TASK_IDLE);
    QCOMPARE(log.executed, 3);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(parent.doneCalls, 1);
}

void TestComposedTaskSpecification::noticeReachesRunningGrandchildren()
{
    TaskLog log;
    TestComposed root(2);
    // The notice must pass through the branch to the leaf running inside it.
    auto *branch = new TestComposed(1, &root, 0.5);
    auto *leaf = new ScriptedTask("leaf", ScriptedTask::EndsWhenTold, &log, branch);
    branch->add(leaf);
    auto *failing = new ScriptedTask("failing", ScriptedTask::EndsWhenTold, &log, &root, 0.5);
    root.add(branch);
    root.add(failing);
    root.execute();
    QTRY_COMPARE(log.executed, 2);
    failing->fail();
    QCOMPARE(leaf->notices, (QList<TaskSpecification *>{failing}));
    leaf->finish();
    QTRY_COMPARE(root.state(), TaskSpecification::TASK_FAILED);
    // The branch itself finishes, because its leaf finished, while the root fails.
    QCOMPARE(branch->state(), TaskSpecification::TASK_FINISHED);
}

void TestComposedTaskSpecification::outcomeRules_data()
{
    // One letter per sub-task: I idle, R running, F finished, X failed, C canceled.
    QTest::addColumn<QString>("states");
    QTest::addColumn<bool>("cancelRequested");
    QTest::addColumn<bool>("subTaskCanceled");
    QTest::addColumn<State>("expected");
    // Each row name starts with the number of the rule it checks. Where two rules apply, the row
    // shows which one wins: a failed sub-task first, then a canceled one, then all finished, then
    // a cancel request with one never started, then a noticed sibling failure, and otherwise still
    // running.
    QTest::newRow("1: failed beats canceled") << "FCX" << true << true << TaskSpecification::TASK_FAILED;
    QTest::newRow("1: failed among finished") << "XF" << false << true << TaskSpecification::TASK_FAILED;
    QTest::newRow("2: canceled") << "FCF" << false << true << TaskSpecification::TASK_CANCELED;
    QTest::newRow("2: canceled beats pending") << "CI" << false << true << TaskSpecification::TASK_CANCELED;
    QTest::newRow("3: all finished") << "FFF" << false << false << TaskSpecification::TASK_FINISHED;
    QTest::newRow("3: no sub-tasks") << "" << false << false << TaskSpecification::TASK_FINISHED;
    QTest::newRow("3 before 4: finished despite cancel")
        << "FF" << true << false << TaskSpecification::TASK_FINISHED;
    QTest::newRow("4: cancel request, one never started")
        << "FI" << true << false << TaskSpecification::TASK_CANCELED;
    QTest::newRow("4 before 5") << "FI" << true << true << TaskSpecification::TASK_CANCELED;
    QTest::newRow("5: sibling was cancelled") << "FI" << false << true << TaskSpecification::TASK_FAILED;
    QTest::newRow("6: one never ended") << "FR" << false << false << TaskSpecification::TASK_RUNNING;
}

void TestComposedTaskSpecification::outcomeRules()
{
    QFETCH(QString, states);
    QFETCH(bool, cancelRequested);
    QFETCH(bool, subTaskCanceled);
    QFETCH(State, expected);
    const QHash<QChar, State> byLetter{{'I', TaskSpecification::TASK_IDLE},
                                       {'R', TaskSpecification::TASK_RUNNING},
                                       {'F', TaskSpecification::TASK_FINISHED},
                                       {'X', TaskSpecification::TASK_FAILED},
                                       {'C', TaskSpecification::TASK_CANCELED}};
    TaskLog log;
    // An empty row still gets one place, which avoids the warning for 0.
    TestComposed parent(qMax(1, states.size()));
    parent.holdEnd = true;
    QList<ScriptedTask *> tasks;
    for (int i = 0; i < states.size(); ++i) {
        tasks << new ScriptedTask(QString::number(i), ScriptedTask::EndsWhenTold, &log, &parent);
        parent.add(tasks.last());
    }
    parent.execute();
    QTRY_COMPARE(log.executed, states.size());
    // Sets the cancel-request flag through the real path before the states are forced.
    if (cancelRequested)
        parent.cancel();
    // The flags come from the real signal path; the states are then set per row.
    if (subTaskCanceled)
        tasks.first()->fail();
    for (int i = 0; i < states.size(); ++i)
        tasks[i]->forceState(byLetter.value(states[i]));
    // The outcome is read directly, from the forced states and the flags set above.
    QCOMPARE(parent.subTaskOutcome(), expected);
}

namespace {
// Ends the moment it is asked to, as a download does.
class EndsOnCancel : public ScriptedTask
{
public:
    // Ends canceled as soon as cancel() is called: the base records the request and cancelNow()
    // then ends the task.
    EndsOnCancel(const QString &name, TaskLog *log, QObject *parent)
        : ScriptedTask(name, ScriptedTask::EndsWhenTold, log, parent)
    {
    }
    void cancel() override
    {
        TaskSpecification::cancel();
        cancelNow();
    }
};
} // namespace

void TestComposedTaskSpecification::cancelStopsWhenTheTreeIsDeletedOnTheWay()
{
    TaskLog log;
    // A root holds a stage, which holds two sub-tasks that end the moment they are canceled.
    auto *root = new TestComposed(2);
    auto *stage = new TestComposed(2, root);
    root->add(stage);
    auto *first = new EndsOnCancel("A", &log, stage);
    stage->add(first);
    stage->add(new EndsOnCancel("B", &log, stage));
    root->execute();
    QTRY_COMPARE(log.running, 2);
    // Whoever hears of the first end may tear the whole tree down at once, as a
    // modal box does when its event loop runs the deferred deletions.
    const QPointer<TestComposed> guard(root);
    // A's canceled signal deletes the whole tree, including the stage whose cancel loop is still
    // on the stack.
    connect(first, &TaskSpecification::canceled, [root] { delete root; });
    root->cancel();
    QVERIFY(guard.isNull());
    // B never hears the cancel, because the loop stops once its tree is gone.
    QCOMPARE(log.events, QStringList({"start A", "start B", "cancel A"}));
}

void TestComposedTaskSpecification::cancelBeforeStartEndsCanceled()
{
    TaskLog log;
    TestComposed parent(2);
    auto *a = new ScriptedTask("A", ScriptedTask::FinishesInExecute, &log, &parent);
    parent.add(a);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    // A cancel before the start is only recorded on the parent. It is not passed to the idle
    // sub-task and emits nothing.
    parent.cancel();
    QVERIFY(parent.cancelRequested());
    QVERIFY(!a->cancelRequested());
    QCOMPARE(canceled.count() + progress.count(), 0);
    parent.execute();
    // The parent then ends canceled through the event loop without starting A.
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(parent.state(), TaskSpecification::TASK_CANCELED);
    QCOMPARE(log.executed, 0);
}

void TestComposedTaskSpecification::cancelWhilePoolWorkerRuns_data()
{
    QTest::addColumn<bool>("pendingSibling");
    QTest::addColumn<State>("expected");
    QTest::newRow("a sibling is still pending") << true << TaskSpecification::TASK_CANCELED;
    QTest::newRow("the worker is the last sub-task") << false << TaskSpecification::TASK_FINISHED;
}

void TestComposedTaskSpecification::cancelWhilePoolWorkerRuns()
{
    QFETCH(bool, pendingSibling);
    QFETCH(State, expected);
    TaskLog log;
    QSemaphore entered;
    QSemaphore gate;
    // One place: first ends inside execute(), then the worker blocks on the gate.
    TestComposed parent(1);
    auto *first = new ScriptedTask("first", ScriptedTask::FinishesInExecute, &log, &parent);
    auto *worker = new PoolTask(
        [&](ASyncFunc &) {
            entered.release();
            gate.acquire();
            return true;
        },
        &parent, 0.5);
    auto *sibling = new ScriptedTask("sibling", ScriptedTask::FinishesInExecute, &log, &parent);
    parent.add(first);
    parent.add(worker);
    if (pendingSibling)
        parent.add(sibling);
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);
    parent.execute();
    QTRY_COMPARE(entered.available(), 1);
    // The request reaches the running worker, but the parent must wait for it. The 10 ms check
    // shows that no end comes early.
    parent.cancel();
    QVERIFY(worker->cancelRequested());
    QTest::qWait(10);
    QCOMPARE(finished.count() + canceled.count(), 0);
    gate.release();
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    QCOMPARE(worker->state(), TaskSpecification::TASK_FINISHED);
    // The worker returns true and finishes. The parent ends canceled if a sibling never started,
    // and finished if the worker was the last sub-task, because all finished ranks before a cancel
    // request.
    QCOMPARE(parent.state(), expected);
    QCOMPARE(sibling->state(), TaskSpecification::TASK_IDLE);
    if (!pendingSibling)
        delete sibling;
}

void TestComposedTaskSpecification::sumsWeightedProgress_data()
{
    QTest::addColumn<qreal>("parentWeight");
    QTest::addColumn<qreal>("expected");
    // 0.25 from the finished quarter plus 0.75 × 0.5 from half of the rest gives 0.625. A branch
    // of weight 0.4 scales this to 0.25.
    QTest::newRow("root") << 1.0 << 0.625;
    QTest::newRow("weighted branch") << 0.4 << 0.25;
}

void TestComposedTaskSpecification::sumsWeightedProgress()
{
    QFETCH(qreal, parentWeight);
    QFETCH(qreal, expected);
    TaskLog log;
    TestComposed parent(2, nullptr, parentWeight);
    auto *quarter = new ScriptedTask("quarter", ScriptedTask::EndsWhenTold, &log, &parent, 0.25);
    auto *rest = new ScriptedTask("rest", ScriptedTask::EndsWhenTold, &log, &parent, 0.75);
    parent.add(quarter);
    parent.add(rest);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    parent.execute();
    QTRY_COMPARE(log.executed, 2);
    quarter->finish();
    rest->report(0.5);
    QVERIFY(qFuzzyCompare(parent.doneFrac(), expected));
    QVERIFY(qFuzzyCompare(progress.last().at(0).toReal(), expected));
    rest->finish();
    QTRY_COMPARE(parent.state(), TaskSpecification::TASK_FINISHED);
    // Once everything finishes, the last report is the parent's weight, exactly.
    QCOMPARE(progress.last().at(0).toReal(), parentWeight);
}

void TestComposedTaskSpecification::sumsDownloadCountersOfKnownTotals()
{
    TaskLog log;
    TestComposed root(1);
    auto *branch = new TestComposed(1, &root, 0.5);
    auto *known = new ScriptedTask("known", ScriptedTask::EndsWhenTold, &log, branch);
    auto *unknown = new ScriptedTask("unknown", ScriptedTask::EndsWhenTold, &log, branch);
    auto *idle = new ScriptedTask("idle", ScriptedTask::EndsWhenTold, &log, &root);
    // The counters are read with nothing executed, so the sums don't depend on the sub-tasks'
    // states.
    known->setDownloadCounters(100, 400, 10, true);
    unknown->setDownloadCounters(50, 0, 5, true);
    idle->setDownloadCounters(7, 70, 1, false);
    branch->add(known);
    branch->add(unknown);
    root.add(branch);
    root.add(idle);

    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    root.getDownloadProgress(done, total, speed, downloading);
    // 100 + 7 = 107. The 50 bytes of the task with no known total are left out.
    QCOMPARE(done, 107ull);
    // 400 + 70. A total of 0 adds nothing.
    QCOMPARE(total, 470ull);
    // 10 + 5 + 1 = 16. Speed is summed even for the task with no known total.
    QCOMPARE(speed, 16ull);
    // One sub-task downloading is enough.
    QVERIFY(downloading);

    known->setDownloadCounters(400, 400, 0, false);
    unknown->setDownloadCounters(0, 0, 0, false);
    done = total = speed = 0;
    root.getDownloadProgress(done, total, speed, downloading);
    QCOMPARE(done, 407ull);
    QCOMPARE(total, 470ull);
    // Only the idle task's speed of 1 is left, and nothing is downloading any more.
    QCOMPARE(speed, 1ull);
    QVERIFY(!downloading);
}

void TestComposedTaskSpecification::forwardsMessagesAndErrorsUnchanged()
{
    TaskLog log;
    TestComposed root(1);
    auto *branch = new TestComposed(1, &root, 1.0);
    auto *leaf = new ScriptedTask("leaf", ScriptedTask::EndsWhenTold, &log, branch);
    branch->add(leaf);
    root.add(branch);
    QStringList seen;
    connect(&root, &TaskSpecification::message, [&seen](const QString &m) { seen << "message " + m; });
    connect(&root, &TaskSpecification::error, [&seen](const QString &m) { seen << "error " + m; });
    root.execute();
    QTRY_COMPARE(log.executed, 1);
    emit leaf->message("one");
    emit leaf->error("Connection refused");
    emit leaf->message("two");
    // Passed on through two levels, in order, by the time each emit returns.
    QCOMPARE(seen, QStringList({"message one", "error Connection refused", "message two"}));
}

void TestComposedTaskSpecification::staleStartRequestsAfterResetStayBounded()
{
    TaskLog log;
    TestComposed parent(1);
    for (const char *name : {"A", "B", "C"})
        parent.add(new ScriptedTask(name, ScriptedTask::FinishesFromTimer, &log, &parent));
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    parent.execute();
    // The first start request is still queued when the task is re-armed and started again.
    parent.reset();
    QCOMPARE(parent.state(), TaskSpecification::TASK_IDLE);
    parent.execute();
    QTRY_COMPARE(finished.count(), 1);
    // The stale request adds no start: one runs at a time, each exactly once, and finished comes
    // once.
    QCOMPARE(log.maxRunning, 1);
    QCOMPARE(log.executed, 3);
    QTest::qWait(10);
    QCOMPARE(finished.count(), 1);
}

void TestComposedTaskSpecification::clearedSubTasksAreDeletedLater_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("cleared while it finishes") << false;
    QTest::newRow("cleared while it fails") << true;
}

void TestComposedTaskSpecification::clearedSubTasksAreDeletedLater()
{
    QFETCH(bool, fails);
    TaskLog log;
    TestComposed parent(1);
    // Guarded, so the test can see when the sub-task is actually deleted.
    QPointer<ScriptedTask> task = new ScriptedTask("A", ScriptedTask::EndsWhenTold, &log, &parent);
    parent.add(task);
    parent.execute();
    QTRY_COMPARE(log.executed, 1);
    // The sub-task is inside its own terminal signal when the parent drops it.
    bool aliveAfterClear = false;
    auto clear = [&parent, &task, &aliveAfterClear] {
        parent.clearSubTasks();
        aliveAfterClear = !task.isNull();
    };
    // The parent is the context object, so the clear runs in the parent's thread and stops if the
    // parent goes.
    connect(task.data(), &TaskSpecification::finished, &parent, clear);
    connect(task.data(), &TaskSpecification::canceled, &parent, clear);
    QSignalSpy parentEnded(&parent, fails ? &TaskSpecification::canceled : &TaskSpecification::finished);
    if (fails)
        task->fail();
    else
        task->finish();
    QVERIFY(aliveAfterClear);
    QVERIFY(parent.subTasks().isEmpty());
    // The event loop deletes the cleared sub-task later, and the parent still ends exactly once.
    QTRY_VERIFY(task.isNull());
    QTRY_COMPARE(parentEnded.count(), 1);
    QCOMPARE(parent.doneCalls, 1);
}

void TestComposedTaskSpecification::deferredSubTasksExistOnlyWhileTheyRun_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<int>("eager");
    QTest::addColumn<int>("deferred");
    QTest::addColumn<int>("failAt"); // -1: none fails
    QTest::addColumn<int>("made");
    QTest::newRow("one at a time") << 1 << 0 << 5 << -1 << 5;
    QTest::newRow("three at a time") << 3 << 0 << 10 << -1 << 10;
    QTest::newRow("after sub-tasks added the usual way") << 2 << 3 << 4 << -1 << 4;
    // One at a time with failAt 2: deferred 0, 1 and 2 are made, and nothing after the failure.
    QTest::newRow("a failure stops the making") << 1 << 0 << 6 << 2 << 3;
    // Three places and one eager sub-task: deferred 0..4 are made before 4 fails, and no more are
    // made after it.
    QTest::newRow("a failure beside running ones") << 3 << 1 << 8 << 4 << 5;
}

void TestComposedTaskSpecification::deferredSubTasksExistOnlyWhileTheyRun()
{
    QFETCH(int, maxParallel);
    QFETCH(int, eager);
    QFETCH(int, deferred);
    QFETCH(int, failAt);
    QFETCH(int, made);
    TaskLog log;
    DeferredComposed parent(maxParallel, eager, deferred, failAt, &log);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    parent.execute();
    // execute() makes no deferred sub-task. Only the eager ones exist at this point.
    QCOMPARE(parent.made, 0);
    QCOMPARE(parent.subTasks().size(), eager);
    QTRY_VERIFY(parent.state() != TaskSpecification::TASK_RUNNING);

    QCOMPARE(parent.state(), failAt < 0 ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(parent.made, made);
    // Deferred sub-tasks are made only as places free up, never ahead of them.
    QVERIFY(parent.maxOutstanding <= maxParallel);
    QCOMPARE(parent.doneCalls, 1);
    // Started in the order added, the deferred ones after the others.
    QStringList expectedStarts;
    for (int i = 0; i < eager; ++i)
        expectedStarts << "start e" + QString::number(i);
    for (int i = 0; i < made; ++i)
        expectedStarts << "start " + QString::number(i);
    QCOMPARE(log.events.filter("start "), expectedStarts);
    // Every sub-task that ended keeps its share of the progress and its bytes.
    const int finished = log.events.filter(QRegularExpression("^end ")).size();
    // Reads the last report before the parent's end, or the last report on failure. For example,
    // one at a time with failAt 2 ends 0 and 1, giving 2/6.
    QVERIFY(qFuzzyCompare(progress.at(progress.size() - (failAt < 0 ? 2 : 1)).at(0).toReal(),
                          qreal(finished) / (eager + deferred)));
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
    parent.getDownloadProgress(done, total, speed, downloading);
    // For example, 3 eager and 4 made give 70 of 700 bytes.
    QCOMPARE(done, qulonglong(10 * (eager + made)));
    QCOMPARE(total, qulonglong(100 * (eager + made)));
    // The deferred ones are gone once they ended; the others stay with their parent.
    QCOMPARE(parent.subTasks().size(), eager);
    // Retried, because the ended deferred sub-tasks are deleted later, from the event loop.
    QTRY_COMPARE(parent.findChildren<ScriptedTask *>().size(), eager);
}

QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "testcomposedtaskspecification.moc"

/*
 * Tests tasks whose body runs on a QThreadPool worker. Each test wraps a lambda taking an
 * ASyncFunc in a PoolTask or BodyFileOp, calls execute() on the GUI thread, and waits with the
 * QTRY macros for the state and signals that the worker's reports cause on the task. The checks
 * cover three things: message, error and progress reports arrive in order and scaled by the task's
 * weight; a journal gets a FILE_CREATE record only on success; and a shared MemoryBudget keeps
 * workers apart when their needs together would overrun its limit. Several tests hold a worker
 * inside its body with QSemaphore pairs, so that reset, cancel or deletion happens while it runs
 * or waits.
 */
#include "tasks/memorybudget.h"
#include "tasks/rollback.h"
#include "testtasks.h"

#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

class TestASyncTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void workerLinesPrecedeFailureMessageAndEnd();
    void recordsOneCreatedFilePerSuccess_data();
    void recordsOneCreatedFilePerSuccess();
    void reportsWorkerProgressTimesWeight();
    void dropsResultOfRunBeforeReset();
    void manyWorkersAllReport();
    void taskMayGoWhileItsWorkerRuns();
    void workersShareTheMemoryBudget_data();
    void workersShareTheMemoryBudget();
    void waitingTaskMayGo();
};

// The worker reports an error between messages and then returns false. Every worker line must
// arrive, in order, before the op's own failure text and the canceled signal, and that signal must
// carry TASK_FAILED.
void TestASyncTaskSpecification::workerLinesPrecedeFailureMessageAndEnd()
{
    TestComposed parent(1);
    bool onPoolThread = false;
    QThread *guiThread = QThread::currentThread();
    auto *op = new BodyFileOp(
        [&onPoolThread, guiThread](ASyncFunc &f) {
            // Only recorded here and checked after the run, on the GUI thread.
            onPoolThread = QThread::currentThread() != guiThread;
            emit f.message("one");
            emit f.error("worker error");
            emit f.message("two");
            emit f.message("three");
            return false;
        },
        nullptr, "/nowhere/out.bin", &parent);
    parent.add(op);
    QStringList seen;
    connect(&parent, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    connect(&parent, &TaskSpecification::error, [&seen](const QString &m) { seen << "error: " + m; });
    connect(op, &TaskSpecification::canceled,
            [&seen](TaskSpecification *t) { seen << QString("canceled %1").arg(t->state()); });
    parent.execute();
    QTRY_COMPARE(parent.state(), TaskSpecification::TASK_FAILED);
    QVERIFY(onPoolThread);
    // The last two entries come from the op itself once the worker returned false. The failure
    // text names the path the op was given.
    QCOMPARE(seen,
             QStringList({"one", "error: worker error", "two", "three", "Could not make '/nowhere/out.bin'",
                          QString("canceled %1").arg(TaskSpecification::TASK_FAILED)}));
}

void TestASyncTaskSpecification::recordsOneCreatedFilePerSuccess_data()
{
    QTest::addColumn<bool>("withJournal");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("records");
    // Only a success with a journal adds a record. Without a journal nothing is written, and a
    // failure leaves just the earlier record.
    QTest::newRow("success with journal") << true << true << 1;
    QTest::newRow("success without journal") << false << true << 0;
    QTest::newRow("failure with journal") << true << false << 0;
}

void TestASyncTaskSpecification::recordsOneCreatedFilePerSuccess()
{
    QFETCH(bool, withJournal);
    QFETCH(bool, succeeds);
    QFETCH(int, records);
    RollbackDataList journal;
    // With an entry already in the journal, the check shows the new record is appended, giving a
    // count of 2 rather than 1.
    journal.append(RollbackData(RollbackData::DIR_CREATE, "/earlier"));
    BodyFileOp op([succeeds](ASyncFunc &) { return succeeds; }, withJournal ? &journal : nullptr,
                  "/made/file", nullptr);
    // A success ends with finished and a failure with canceled, so the spy watches whichever end
    // the row expects.
    QSignalSpy ended(&op, succeeds ? &TaskSpecification::finished : &TaskSpecification::canceled);
    int recordsWhenEnded = -1;
    // Reads the journal length inside the finished signal, so the record must already be there
    // when listeners hear of the end.
    connect(&op, &TaskSpecification::finished, [&] { recordsWhenEnded = journal.count(); });
    op.execute();
    // Right after execute() the worker has not reported back yet, so the end arrives later through
    // the event loop.
    QCOMPARE(op.state(), TaskSpecification::TASK_RUNNING);
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(journal.count(), 1 + records);
    if (records) {
        // The earlier DIR_CREATE plus the new FILE_CREATE.
        QCOMPARE(recordsWhenEnded, 2);
        QCOMPARE(journal.last().op, RollbackData::FILE_CREATE);
        QCOMPARE(journal.last().path, QString("/made/file"));
        QVERIFY(journal.last().oldPath.isEmpty());
    }
}

void TestASyncTaskSpecification::reportsWorkerProgressTimesWeight()
{
    QSemaphore gate;
    // Weight 0.2 and a report of 0.5 give 0.5 × 0.2 = 0.1. The gate keeps the worker blocked, so
    // this report is seen on its own before the end.
    PoolTask task(
        [&gate](ASyncFunc &f) {
            emit f.progress(0.5);
            gate.acquire();
            return true;
        },
        nullptr, 0.2);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    QTRY_COMPARE(progress.count(), 1);
    QVERIFY(qFuzzyCompare(progress.at(0).at(0).toReal(), 0.1));
    gate.release();
    QTRY_COMPARE(task.state(), TaskSpecification::TASK_FINISHED);
    // Once finished, the last report is the task's whole weight, 0.2, exactly.
    QCOMPARE(progress.last().at(0).toReal(), 0.2);
}

void TestASyncTaskSpecification::dropsResultOfRunBeforeReset()
{
    PoolTask task(
        [](ASyncFunc &f) {
            emit f.message("old run");
            return false;
        },
        nullptr, 1.0);
    QStringList seen;
    connect(&task, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    // This run fails and reports "old run". After the reset neither of these may reach the task.
    task.execute();
    // The reset waits for the worker, whose result is then still queued.
    task.reset();
    task.setBody([](ASyncFunc &f) {
        emit f.message("new run");
        return true;
    });
    task.execute();
    QTRY_COMPARE(finished.count(), 1);
    // Gives any stale queued result time to arrive after the new run has finished.
    QTest::qWait(10);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(seen, QStringList{"new run"});
}

void TestASyncTaskSpecification::manyWorkersAllReport()
{
    const int count = 50;
    // Fifty workers, eight at a time, each weighing 1/50. They may end in any order, so only
    // presence is checked.
    TestComposed parent(8);
    for (int i = 0; i < count; ++i) {
        parent.add(new PoolTask(
            [i](ASyncFunc &f) {
                emit f.message(QString::number(i));
                return true;
            },
            &parent, 1.0 / count));
    }
    QStringList seen;
    connect(&parent, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    parent.execute();
    QTRY_COMPARE(parent.state(), TaskSpecification::TASK_FINISHED);
    // The size check together with contains() catches both lost and repeated messages.
    QCOMPARE(seen.size(), count);
    for (int i = 0; i < count; ++i)
        QVERIFY(seen.contains(QString::number(i)));
}

void TestASyncTaskSpecification::taskMayGoWhileItsWorkerRuns()
{
    QSemaphore entered;
    QSemaphore gate;
    auto *task = new PoolTask(
        [&](ASyncFunc &f) {
            entered.release();
            gate.acquire();
            emit f.message("after the task is gone");
            emit f.progress(1.0);
            return true;
        },
        nullptr, 1.0);
    task->execute();
    // Waits until the worker is inside its body, so the deletion happens mid-run rather than
    // before the start.
    QTRY_COMPARE(entered.available(), 1);
    delete task;
    gate.release();
    // The worker's queued reports must find no receiver rather than a freed one.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    QCoreApplication::processEvents();
}

void TestASyncTaskSpecification::workersShareTheMemoryBudget_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<QList<int>>("needs");
    // 60 and 30 share (90). The next 60 would overrun, so it waits. 40 may join a 60 because 60 +
    // 40 = 100 does not exceed 100.
    QTest::newRow("fitting jobs share, the rest wait") << 4 << QList<int>{60, 30, 60, 40, 10};
    // 150 is over the limit even alone. It may only start when nothing else holds a share, which
    // the inUse > 0 clause accepts.
    QTest::newRow("a job larger than the budget runs alone") << 3 << QList<int>{30, 150, 30, 20};
    // A need of 0 adds nothing, so these jobs fit beside anything.
    QTest::newRow("jobs that need nothing never wait") << 3 << QList<int>{100, 0, 0, 100};
}

// Each worker holds its share for a while, so that without the budget the
// composed parent would run them side by side; every start is checked against
// what the workers running at that moment hold.
void TestASyncTaskSpecification::workersShareTheMemoryBudget()
{
    QFETCH(int, maxParallel);
    QFETCH(QList<int>, needs);
    const int limit = 100;
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // The pool gets as many threads as the parent starts at once, and is restored from the saved
    // count afterwards.
    pool->setMaxThreadCount(maxParallel);

    QMutex mutex;
    int inUse = 0;
    QStringList starts;
    QStringList overruns;
    // A failed check returns early: the workers use what is above until they are done.
    const auto drained = qScopeGuard([pool, threads] {
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
    });
    auto budget = std::make_shared<MemoryBudget>(limit);
    TestComposed parent(maxParallel);
    for (int i = 0; i < needs.size(); ++i) {
        const int need = needs[i];
        auto *task = new PoolTask(
            [&, i, need](ASyncFunc &) {
                {
                    QMutexLocker lock(&mutex);
                    starts << QString::number(i);
                    // A start is an overrun only when others hold shares and the sum passes the
                    // limit. A job that starts alone may exceed the limit.
                    if (inUse > 0 && inUse + need > limit)
                        overruns << QString("%1 started beside %2").arg(need).arg(inUse);
                    inUse += need;
                }
                // Holds the share long enough for starts to overlap.
                QThread::msleep(60);
                QMutexLocker lock(&mutex);
                inUse -= need;
                return true;
            },
            &parent, 1.0 / needs.size());
        // Every task gets the same budget object, so their needs are counted together.
        task->setMemoryNeed(budget, quint64(need));
        parent.add(task);
    }
    parent.execute();
    // The longer timeout allows for rows where jobs run one after another, 60 ms each.
    QTRY_COMPARE_WITH_TIMEOUT(parent.state(), TaskSpecification::TASK_FINISHED, 30000);

    QCOMPARE(overruns, QStringList());
    // Every share that was granted was given back, and nobody is left queued.
    QCOMPARE(budget->inUse(), 0ull);
    QCOMPARE(budget->waitingCount(), 0);
    QCOMPARE(starts.size(), needs.size());
}

void TestASyncTaskSpecification::waitingTaskMayGo()
{
    // The holder takes 80 of the 100. The waiting task needs 80 too, so it must queue. The late
    // task needs only 10.
    auto budget = std::make_shared<MemoryBudget>(100);
    QSemaphore holding;
    QSemaphore letGo;
    PoolTask holder(
        [&](ASyncFunc &) {
            holding.release();
            letGo.acquire();
            return true;
        },
        nullptr, 1.0);
    holder.setMemoryNeed(budget, 80);
    // Made on the heap so that it can be deleted while it waits.
    auto *waiting = new PoolTask([](ASyncFunc &) { return true; }, nullptr, 1.0);
    waiting->setMemoryNeed(budget, 80);
    bool lateRan = false;
    PoolTask late(
        [&lateRan](ASyncFunc &) {
            lateRan = true;
            return true;
        },
        nullptr, 1.0);
    late.setMemoryNeed(budget, 10);
    QSignalSpy lateFinished(&late, &TaskSpecification::finished);
    // A failed check returns early: the holder's worker must not be left blocked.
    const auto unblocked = qScopeGuard([&letGo] {
        letGo.release();
        QThreadPool::globalInstance()->waitForDone();
    });

    holder.execute();
    waiting->execute();
    late.execute();
    // Bounded at 30 s so that a stuck worker fails the test instead of hanging it.
    QVERIFY(holding.tryAcquire(1, 30000));
    // The late task waits as well, even though 80 + 10 would fit the limit, because the waiting
    // task is ahead of it.
    QCOMPARE(budget->waitingCount(), 2);
    // A task deleted while it waits (its tree went) gives up its place: the
    // one behind it fits beside the holder now, and nothing calls the deleted one.
    delete waiting;
    QCOMPARE(budget->waitingCount(), 0);
    QTRY_COMPARE(lateFinished.count(), 1);
    QVERIFY(lateRan);
    // The late task's 10 came back when it ended. The holder's 80 is still held.
    QCOMPARE(budget->inUse(), 80ull);
    letGo.release();
    QTRY_COMPARE(holder.state(), TaskSpecification::TASK_FINISHED);
    // The holder's release brings the budget back to zero.
    QCOMPARE(budget->inUse(), 0ull);
}

QTEST_GUILESS_MAIN(TestASyncTaskSpecification)
#include "testasynctaskspecification.moc"

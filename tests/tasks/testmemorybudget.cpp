/*
 * Checks MemoryBudget, which starts jobs by their byte size against a limit of 100 and calls each
 * job's start callback when it is let in. The data test replays a script of admit, release and
 * close steps into one log together with the starts they trigger. The order of that log then shows
 * which step started which job, and whether waiting jobs keep their order. The second test covers
 * a job that releases its own ticket from inside its start callback.
 */
#include "tasks/memorybudget.h"

#include <QHash>
#include <QtTest>

class TestMemoryBudget : public QObject
{
    Q_OBJECT
private slots:
    void admitsInOrderWithinTheLimit_data();
    void admitsInOrderWithinTheLimit();
    void jobReleasedFromItsStartLetsTheNextIn();
};

void TestMemoryBudget::admitsInOrderWithinTheLimit_data()
{
    // Steps: "+name bytes" asks for a place, "-name" releases or withdraws it,
    // "close" closes the budget.
    // The log shows each step followed by the jobs it started.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("jobs that fit run side by side")
        << QStringList{"+a 60", "+b 40"} << QStringList{"+a 60", "start a", "+b 40", "start b"};
    QTest::newRow("a job that does not fit waits for a release")
        << QStringList{"+a 60", "+b 60", "-a", "-b"}
        << QStringList{"+a 60", "start a", "+b 60", "-a", "start b", "-b"};
    QTest::newRow("one release lets several in")
        << QStringList{"+a 100", "+b 50", "+c 50", "-a"}
        << QStringList{"+a 100", "start a", "+b 50", "+c 50", "-a", "start b", "start c"};
    // c waits behind big even though 10 would fit next to it, and big starts only after a leaves
    // the budget idle.
    QTest::newRow("a job larger than the limit runs when nothing else does, and alone")
        << QStringList{"+a 10", "+big 150", "+c 10", "-a", "-big"}
        << QStringList{"+a 10", "start a", "+big 150", "+c 10", "-a", "start big", "-big", "start c"};
    QTest::newRow("a job larger than the limit starts at once on an idle budget")
        << QStringList{"+big 150"} << QStringList{"+big 150", "start big"};
    // Before "-a", c would fit (80 + 10 = 90) but stays behind the waiting b; after the release,
    // both start, for 60 in use.
    QTest::newRow("a small job does not pass a waiting large one")
        << QStringList{"+a 80", "+b 50", "+c 10", "-a"}
        << QStringList{"+a 80", "start a", "+b 50", "+c 10", "-a", "start b", "start c"};
    QTest::newRow("a withdrawn job lets the one behind it in")
        << QStringList{"+a 80", "+b 50", "+c 10", "-b"}
        << QStringList{"+a 80", "start a", "+b 50", "+c 10", "-b", "start c"};
    QTest::newRow("jobs that need nothing never wait")
        << QStringList{"+big 150", "+z 0"} << QStringList{"+big 150", "start big", "+z 0", "start z"};
    QTest::newRow("a closed budget starts nothing more")
        << QStringList{"+a 60", "+b 60", "close", "-a", "+c 10"}
        << QStringList{"+a 60", "start a", "+b 60", "close", "-a", "+c 10"};
    // After the first "-a", 30 is in use, so c's 70 fits exactly (30 + 70 = 100).
    QTest::newRow("releasing twice gives back once")
        << QStringList{"+a 60", "+b 30", "-a", "-a", "+c 70"}
        << QStringList{"+a 60", "start a", "+b 30", "start b", "-a", "-a", "+c 70", "start c"};
    // If the second "-b" counted again, the usage would drop to 30 and c would start; it stays at
    // 60, and 60 + 50 exceeds 100.
    QTest::newRow("releasing twice gives back once, and no more")
        << QStringList{"+a 60", "+b 30", "-b", "-b", "+c 50"}
        << QStringList{"+a 60", "start a", "+b 30", "start b", "-b", "-b", "+c 50"};
}

void TestMemoryBudget::admitsInOrderWithinTheLimit()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, log);
    MemoryBudget budget(100);
    QHash<QString, quint64> tickets;
    QStringList seen;
    for (const QString &step : qAsConst(steps)) {
        seen << step;
        // "+a 60" gives ["a", "60"] and "-a" gives ["a"]; for "close", parts is unused.
        const QStringList parts = step.mid(1).split(' ');
        if (step == "close") {
            budget.close();
        } else if (step.startsWith('+')) {
            const QString name = parts[0];
            // The callback may run inside admit, logging right after its "+" step, or later inside
            // a release.
            tickets[name] = budget.admit(parts[1].toULongLong(), [&seen, name] { seen << "start " + name; });
        } else {
            budget.release(tickets.value(parts[0]));
        }
    }
    QCOMPARE(seen, log);
}

void TestMemoryBudget::jobReleasedFromItsStartLetsTheNextIn()
{
    // A job may end inside its own start (nothing to do); the budget must
    // then go on with the jobs behind it.
    MemoryBudget budget(100);
    QStringList seen;
    quint64 a = budget.admit(90, [&seen] { seen << "start a"; });
    // Declared before admit, so the lambda captures it by reference and reads the ticket when it
    // runs, after admit has returned it.
    quint64 quick = 0;
    quick = budget.admit(50, [&] {
        seen << "start quick";
        budget.release(quick);
    });
    budget.admit(60, [&seen] { seen << "start c"; });
    budget.release(a);
    QCOMPARE(seen, QStringList({"start a", "start quick", "start c"}));
    // Only c's 60 is left once a and quick have both released.
    QCOMPARE(budget.inUse(), 60ull);
}

QTEST_GUILESS_MAIN(TestMemoryBudget)
#include "testmemorybudget.moc"

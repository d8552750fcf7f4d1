/*
 * Checks that ReplaceJournal replay repairs a tree left by an interrupted replacement. Each record
 * names an installed file, its set-aside old copy and a new file. The test writes the starting
 * tree with writeTree and adds and commits the records. It may append a partial line, replays, and
 * compares the whole tree from readTree against the expected listing, where directories end in
 * "/".
 */
#include "filetree.h"
#include "tasks/replacejournal.h"

#include <QTemporaryDir>
#include <QtTest>

// The lasting journal of a killed run, replayed by the next: installed files still
// set aside come back, half-written new files go, and nothing else is touched.
class TestReplaceJournal : public QObject
{
    Q_OBJECT
private slots:
    void replayRepairsWhatARunLeft_data();
    void replayRepairsWhatARunLeft();
    void missingJournalChangesNothing();
};

void TestReplaceJournal::replayRepairsWhatARunLeft_data()
{
    QTest::addColumn<QStringList>("before");  // files below the test's directory
    QTest::addColumn<QStringList>("records"); // "installed|old copy|new file", relative
    QTest::addColumn<QByteArray>("cutShort"); // bytes after the last whole line
    QTest::addColumn<QStringList>("after");

    const QString record = "install/a|temp/a_old|install/a.vx-new";
    // With the installed file missing and its old copy present, the copy is moved back and the
    // half-written new file is deleted.
    QTest::newRow("set aside: moved back, half-written new file removed")
        << QStringList{"temp/a_old=A", "install/a.vx-new=B, half"} << QStringList{record} << QByteArray()
        << QStringList{"install/", "install/a=A", "temp/"};
    QTest::newRow("new file in place: left alone")
        << QStringList{"install/a=B", "temp/a_old=A"} << QStringList{record} << QByteArray()
        << QStringList{"install/", "install/a=B", "temp/", "temp/a_old=A"};
    // The installed file is still there, so only the new file is removed and the old copy stays.
    QTest::newRow("old copy kept, new one not in place yet")
        << QStringList{"install/a=A", "temp/a_old=A", "install/a.vx-new=B"} << QStringList{record}
        << QByteArray() << QStringList{"install/", "install/a=A", "temp/", "temp/a_old=A"};
    // Without an old copy, replay only removes the partial new file.
    QTest::newRow("a file new in this release, cut short")
        << QStringList{"install/a.vx-new=B, half"} << QStringList{record} << QByteArray()
        << QStringList{"install/", "temp/"};
    // Three records take three different repairs in the same replay.
    QTest::newRow("each record on its own")
        << QStringList{"temp/a_old=A", "install/b=B", "temp/b_old=b of A", "install/c.vx-new=C"}
        << QStringList{record, "install/b|temp/b_old|install/b.vx-new",
                       "install/c|temp/c_old|install/c.vx-new"}
        << QByteArray()
        << QStringList{"install/", "install/a=A", "install/b=B", "temp/", "temp/b_old=b of A"};
    // The whole stage is recorded before its first file is touched.
    QTest::newRow("replacements not reached: left alone")
        << QStringList{"install/a=A"} << QStringList{record, "install/b|temp/b_old|install/b.vx-new"}
        << QByteArray() << QStringList{"install/", "install/a=A", "temp/"};
    // The run ended while writing the line: it had touched nothing of that file yet.
    QTest::newRow("line cut short names nothing")
        << QStringList{"temp/a_old=A", "install/a.vx-new=B"} << QStringList() << QByteArray("install%2Fa\t")
        << QStringList{"install/", "install/a.vx-new=B", "temp/", "temp/a_old=A"};
    // Names holding a tab or a percent sign still come back correctly through the journal.
    QTest::newRow("names with a tab and a percent sign")
        << QStringList{"temp/x\ty%_old=A"} << QStringList{"install/x\ty%|temp/x\ty%_old|install/x\ty%.vx-new"}
        << QByteArray() << QStringList{"install/", "install/x\ty%=A", "temp/"};
}

void TestReplaceJournal::replayRepairsWhatARunLeft()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, records);
    QFETCH(QByteArray, cutShort);
    QFETCH(QStringList, after);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath("install")) && QDir().mkpath(root.filePath("temp")));
    QVERIFY(writeTree(root.path(), before));

    ReplaceJournal journal(root.filePath("temp"));
    for (const QString &line : records) {
        const QStringList paths = line.split('|');
        QVERIFY(journal.add({root.filePath(paths[0]), root.filePath(paths[1]), root.filePath(paths[2])}));
    }
    // Commit runs only when something was added; the row with no records keeps whatever state
    // follows from constructing and replaying alone.
    QVERIFY(records.isEmpty() || journal.commit());
    // Appending bytes with no line end copies a run that was killed while writing a record.
    if (!cutShort.isEmpty()) {
        QFile file(journal.path());
        QVERIFY(file.open(QIODevice::Append) && file.write(cutShort) == cutShort.size());
    }
    journal.replay();

    QCOMPARE(readTree(root.path()), after);
}

void TestReplaceJournal::missingJournalChangesNothing()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(writeTree(root.path(), {"temp/a_old=A", "install/a.vx-new=B"}));
    // A temporary journal over a directory without a journal file is replayed, and the tree must
    // stay exactly as written.
    ReplaceJournal(root.filePath("temp")).replay();
    QCOMPARE(readTree(root.path()), (QStringList{"install/", "install/a.vx-new=B", "temp/", "temp/a_old=A"}));
}

QTEST_GUILESS_MAIN(TestReplaceJournal)
#include "testreplacejournal.moc"

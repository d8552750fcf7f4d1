/*
 * Tests the three file tasks of the update pipeline: gzip unpacking, LZMA2 unpacking and patch
 * application, each driven by a table of good, corrupt and size-bounded inputs. Every row gets a
 * fresh temporary directory from init(), writes its inputs there, and builds the task through
 * run(), which gives the task a journal and collects its messages until it leaves TASK_RUNNING.
 * verifyOutcome() then checks the end state, message list and journal the same way for all three
 * tasks. Each task test then checks the output file against the expected bytes, and the unpack and
 * patch tests also check the lines the task wrote to the test log.
 */
#include "patcherfixtures.h"
#include "pipeline/filetaskspecification_patch.h"
#include "pipeline/fileunpacktaskspecification_lzma2.h"
#include "pipeline/fileunpacktaskspecification_zip.h"
#include "tasks/rollback.h"
#include "testlog.h"

#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

// Deterministic, so calling it again gives the same bytes the tests compare against. Five thousand
// multiples of 7919 go on lines of three, e.g. i = 0, 1, 2 give "0\n7919 15838 "; the largest,
// 4999 * 7919 = 39587081, still fits an int.
QByteArray sample()
{
    QByteArray data;
    for (int i = 0; i < 5000; ++i)
        data += QByteArray::number(i * 7919) + (i % 3 ? " " : "\n");
    return data;
}

// What one task run left: its end state, its messages and its journal.
struct Outcome
{
    TaskSpecification::State state;
    QStringList messages;
    RollbackDataList journal;
};

} // namespace

class TestUnpackPatchTasks : public QObject
{
    Q_OBJECT
private slots:
    // Installed once; every later take() reads what the code under test logged since the last
    // take().
    void initTestCase() { TestLog::install(); }
    void init()
    {
        // Resetting deletes the previous row's directory and its files, so no row sees another's
        // output.
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        // Throws away log lines from earlier rows so each row's log checks see only its own run.
        TestLog::take();
    }

    void unzips_data();
    void unzips();
    void unpacksLzma2_data();
    void unpacksLzma2();
    void patches_data();
    void patches();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void write(const QString &name, const QByteArray &content) const
    {
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), qint64(content.size()));
    }
    QByteArray read(const QString &name) const
    {
        QFile f(path(name));
        // A missing or unreadable file reads as empty rather than failing here.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Runs the task that `make` builds with a journal of its own until it ends.
    Outcome run(const std::function<SlowFileOpSpecification *(RollbackDataList *)> &make);
    // Checks a task's outcome: on success one FILE_CREATE record for `dst`, on
    // failure its one error message and no record.
    void verifyOutcome(const Outcome &outcome, bool succeeds, const QString &dst, const QString &error);

    std::unique_ptr<QTemporaryDir> m_dir;
};

// The task is deleted when this returns, which also ends the connection that fills the message
// list.
Outcome TestUnpackPatchTasks::run(const std::function<SlowFileOpSpecification *(RollbackDataList *)> &make)
{
    Outcome outcome;
    // The journal the task writes to is the one inside the returned outcome.
    std::unique_ptr<SlowFileOpSpecification> task(make(&outcome.journal));
    connect(task.get(), &TaskSpecification::message, this, [&](const QString &m) { outcome.messages << m; });
    task->execute();
    // QTRY_VERIFY returns from the enclosing function on failure, which only compiles in a void
    // function, so it sits in a lambda. It spins the event loop while it waits, which lets a task
    // that ends asynchronously finish.
    [&] { QTRY_VERIFY(task->state() != TaskSpecification::TASK_RUNNING); }();
    outcome.state = task->state();
    return outcome;
}

void TestUnpackPatchTasks::verifyOutcome(const Outcome &outcome, bool succeeds, const QString &dst,
                                         const QString &error)
{
    if (succeeds) {
        QCOMPARE(outcome.state, TaskSpecification::TASK_FINISHED);
        QCOMPARE(outcome.messages, QStringList());
        // Exactly one record: a second one, or one of another kind, would mean the task journalled
        // more than the file it created.
        QCOMPARE(outcome.journal.size(), 1);
        QCOMPARE(outcome.journal[0].op, RollbackData::FILE_CREATE);
        QCOMPARE(outcome.journal[0].path, dst);
    } else {
        QCOMPARE(outcome.state, TaskSpecification::TASK_FAILED);
        // The failure must produce exactly this one message, not several.
        QCOMPARE(outcome.messages, QStringList{error});
        QVERIFY(outcome.journal.isEmpty());
    }
}

void TestUnpackPatchTasks::unzips_data()
{
    QTest::addColumn<QByteArray>("input"); // "(none)" leaves the source missing
    QTest::addColumn<QString>("dstName");
    QTest::addColumn<QByteArray>("expected"); // "(fails)" when the task must fail
    QTest::addColumn<qint64>("maxSize");      // of the result; -1: no bound

    // The size-bound rows below take the bound from this uncompressed size, so exactly data.size()
    // must pass and one byte less must fail.
    const QByteArray data = sample();
    const QByteArray gz = gzipped(data);
    QByteArray badCrc = gz;
    // In gzip the last eight bytes are the CRC32 and then the length, so this flips one bit of the
    // CRC and leaves the deflate stream intact.
    badCrc[badCrc.size() - 8] = char(badCrc[badCrc.size() - 8] ^ 0x01);
    const QByteArray fails = "(fails)";

    QTest::newRow("gzip") << gz << "out.bin" << data << qint64(-1);
    // Two gzip members back to back must unpack to their two contents joined.
    QTest::newRow("two gzip members") << gz + gzipped("tail") << "out.bin" << data + "tail" << qint64(-1);
    QTest::newRow("not gzip is copied")
        << QByteArray("plain bytes\n") << "out.bin" << QByteArray("plain bytes\n") << qint64(-1);
    QTest::newRow("empty input") << QByteArray() << "out.bin" << QByteArray() << qint64(-1);
    QTest::newRow("truncated inside the stream")
        << gz.left(gz.size() / 2) << "out.bin" << fails << qint64(-1);
    // Cutting three bytes lands inside the eight-byte trailer, after the whole stream.
    QTest::newRow("truncated inside the trailer")
        << gz.left(gz.size() - 3) << "out.bin" << fails << qint64(-1);
    QTest::newRow("bad checksum") << badCrc << "out.bin" << fails << qint64(-1);
    QTest::newRow("missing source") << QByteArray("(none)") << "out.bin" << fails << qint64(-1);
    // The path has a directory that was never made, so the task cannot create the output.
    QTest::newRow("missing destination directory") << gz << "missing/out.bin" << fails << qint64(-1);
    QTest::newRow("gzip of exactly the bound") << gz << "out.bin" << data << qint64(data.size());
    QTest::newRow("gzip past the bound") << gz << "out.bin" << fails << qint64(data.size() - 1);
}

void TestUnpackPatchTasks::unzips()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, dstName);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, maxSize);

    const QString src = path("download.gz");
    const QString dst = path(dstName);
    // "(none)" is a marker, not content: the source file is then never written.
    if (input != "(none)")
        write("download.gz", input);
    // A stale output from an earlier try must not survive a failure.
    if (!dstName.contains('/'))
        write(dstName, "stale");

    const Outcome outcome = run([&](RollbackDataList *journal) {
        auto *task = new FileUnpackTaskSpecification_zip(journal, src, dst, nullptr, 1.0);
        if (maxSize >= 0)
            task->setMaxUnpackedSize(quint64(maxSize));
        return task;
    });

    const bool succeeds = expected != "(fails)";
    verifyOutcome(outcome, succeeds, dst, QString("Could not unzip '%1' to '%2'").arg(src, dst));
    // On failure the stale file must be gone too, not just left unchanged.
    QCOMPARE(QFileInfo::exists(dst), succeeds);
    if (succeeds)
        QCOMPARE(read(dstName), expected);
}

void TestUnpackPatchTasks::unpacksLzma2_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<qint64>("maxSize"); // of the result; -1: no bound

    const QByteArray good = packedLzma2(sample());
    QByteArray corrupt = good;
    // Flips one bit in the middle byte so the data is still LZMA2-shaped but wrong.
    corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x40);
    QTest::newRow("packed") << good << true << qint64(-1);
    QTest::newRow("corrupt") << corrupt << false << qint64(-1);
    // Raw unpacked bytes must be refused, not copied through.
    QTest::newRow("not packed") << sample() << false << qint64(-1);
    QTest::newRow("packed, exactly the bound") << good << true << qint64(sample().size());
    QTest::newRow("packed, past the bound") << good << false << qint64(sample().size() - 1);
}

void TestUnpackPatchTasks::unpacksLzma2()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, succeeds);
    QFETCH(qint64, maxSize);

    write("file.lzma2", input);
    const QString src = path("file.lzma2");
    const QString dst = path("file");
    const Outcome outcome = run([&](RollbackDataList *journal) {
        auto *task = new FileUnpackTaskSpecification_lzma2(journal, src, dst, nullptr, 1.0);
        if (maxSize >= 0)
            task->setMaxUnpackedSize(quint64(maxSize));
        return task;
    });

    verifyOutcome(outcome, succeeds, dst, QString("Could not unpack '%1' to '%2'").arg(src, dst));
    const QString result = succeeds ? "true" : "false";
    // Exactly one unpackFile line is expected, carrying both paths and the outcome as true or
    // false.
    QCOMPARE(TestLog::take().filter("unpackFile"),
             QStringList{QString("unpackFile \"%1\" \"%2\" %3").arg(src, dst, result)});
    if (succeeds)
        QCOMPARE(read("file"), sample());
}

void TestUnpackPatchTasks::patches_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QStringList>("resultLines"); // the worker's debug lines, in order
    QTest::addColumn<qint64>("maxSize");          // of the new file; -1: no bound

    const QByteArray oldData = sample();
    // The new release replaces every "13" in the sample and adds a tail, so the patch has both
    // changes and an append.
    const QByteArray newData = sample().replace("13", "thirteen") + "appended";
    const QByteArray patch = ensemblePatch(oldData, newData);
    QByteArray wrongVersion = patch;
    wrongVersion[4] = char(wrongVersion[4] ^ 0x01); // the version follows the 4-byte varint magic

    const QStringList applies{"ApplyEnsemblePatch status = 1", "Patch result true"};
    QTest::newRow("applies") << oldData << patch << applies << qint64(-1);
    QTest::newRow("wrong magic") << oldData << QByteArray("garbage, not a patch")
                                 << QStringList{"ApplyEnsemblePatch status = 5", "Not a vxpatch patch",
                                                "Patch result false"}
                                 << qint64(-1);
    QTest::newRow("wrong version") << oldData << wrongVersion
                                   << QStringList{"ApplyEnsemblePatch status = 6", "Wrong version patch",
                                                  "Patch result false"}
                                   << qint64(-1);
    // Eight bytes keep the magic and the version but cut off the rest of the header.
    QTest::newRow("header cut short")
        << oldData << patch.left(8)
        << QStringList{"ApplyEnsemblePatch status = 7", "Corrupt patch", "Patch result false"} << qint64(-1);
    // One extra byte in the installed file makes it differ from the file the patch was made from.
    QTest::newRow("installed file differs")
        << oldData + "x" << patch << QStringList{"ApplyEnsemblePatch status = 8", "Patch result false"}
        << qint64(-1);
    QTest::newRow("exactly the bound") << oldData << patch << applies << qint64(newData.size());
    QTest::newRow("past the bound") << oldData << patch
                                    << QStringList{"ApplyEnsemblePatch status = 2", "Patch result false"}
                                    << qint64(newData.size() - 1);
}

void TestUnpackPatchTasks::patches()
{
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, patch);
    QFETCH(QStringList, resultLines);
    QFETCH(qint64, maxSize);

    write("installed", installed);
    write("file.patch", patch);
    const QString src = path("installed");
    const QString patchFile = path("file.patch");
    const QString dst = path("new");
    const Outcome outcome = run([&](RollbackDataList *journal) {
        auto *task = new FileTaskSpecification_patch(journal, src, patchFile, dst, nullptr, 1.0);
        if (maxSize >= 0)
            task->setMaxPatchedSize(quint64(maxSize));
        return task;
    });

    // The last debug line of each row ends with the result, so it decides whether the row must
    // succeed.
    const bool succeeds = resultLines.last().endsWith("true");
    verifyOutcome(outcome, succeeds, dst, QString("Could not patch '%1' to '%2'").arg(src, dst));
    const QString created =
        QString("FileTaskSpecification_patch srcFile: \"%1\" patchFile: \"%2\" dstFile: \"%3\"")
            .arg(src, patchFile, dst);
    // The whole log must be the task's creation line followed by the worker's lines in this order.
    QCOMPARE(TestLog::take(), QStringList{created} + resultLines);
    QCOMPARE(QFileInfo::exists(dst), succeeds);
    if (succeeds)
        QCOMPARE(read("new"), sample().replace("13", "thirteen") + "appended");
    // The installed source must stay unchanged whether the patch applied or failed.
    QCOMPARE(read("installed"), installed);
}

QTEST_GUILESS_MAIN(TestUnpackPatchTasks)
#include "testunpackpatchtasks.moc"

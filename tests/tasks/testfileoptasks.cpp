/*
 * Drives the directory-create, delete, rename, copy and delete-list task specifications against
 * small scratch trees. It then checks each task's end state, the rollback journal it filled and
 * the messages it emitted. Each data-driven test builds a Scratch from its row and calls
 * execute(). It compares state, Scratch::describe of the journal, and the messages after %R has
 * been replaced by the scratch root. The directory-create and rename tests also play the journal
 * back with rollback to confirm the earlier tree returns. The copy and delete-list tests wait with
 * QTRY, because their outcome arrives through signals after execute() returns.
 */
#include "shell/configuration.h"
#include "tasks/dircreatetaskspecification.h"
#include "tasks/filecopytaskspecification.h"
#include "tasks/filedeletelisttaskspecification.h"
#include "tasks/filedeletetaskspecification.h"
#include "tasks/filerenametaskspecification.h"
#include "tasks/rollback.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

// A scratch directory with the given directories, files ("name" or
// "name=content") and symbolic links ("link->target").
class Scratch
{
public:
    // "keep" is written before any row entry, and links are made last so their targets already
    // exist when they are created; nested names such as "inst/p/e" work because mkpath and write
    // both create missing parents.
    Scratch(const QStringList &dirs, const QStringList &files, const QStringList &links = {})
    {
        // Something besides the test's own entries keeps empty-parent removal inside.
        write("keep");
        for (const QString &dir : dirs)
            QDir().mkpath(path(dir));
        for (const QString &file : files)
            write(file);
        for (const QString &link : links) {
            // parts[0] is the link name and parts[1] its target; QFile::link takes the target
            // first, so "link->outside" makes path("link") point at path("outside").
            const QStringList parts = link.split("->");
            QFile::link(path(parts[1]), path(parts[0]));
        }
    }

    // The root lives as long as the Scratch; QTemporaryDir removes it on destruction by default,
    // so every test leaves no files behind.
    QString root() const { return m_dir.path(); }
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    bool exists(const QString &relative) const { return QFileInfo(path(relative)).exists(); }
    // A file that cannot be opened reads as an empty QByteArray, so a missing file compares equal
    // to an empty one; copiesOnThePool relies on this for a "dst" that does not exist yet.
    QByteArray content(const QString &relative) const
    {
        QFile f(path(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces every %R with the scratch root, so expected messages can be written without the
    // temporary path, e.g. "Deleted file '%R/f'" becomes the same text with the real root in place
    // of %R.
    QStringList rooted(const QStringList &texts) const
    {
        return QStringList(texts).replaceInStrings("%R", root());
    }
    // Turns the journal into "KIND path" lines relative to the root, adding " from oldPath" only
    // when oldPath is non-empty; a rename of a into d gives "FILE_RENAME d/a from a". Any op other
    // than DIR_CREATE or FILE_CREATE is labelled FILE_RENAME.
    QStringList describe(const RollbackDataList &journal) const
    {
        QStringList out;
        for (const RollbackData &r : journal) {
            const QString kind = r.op == RollbackData::DIR_CREATE    ? "DIR_CREATE"
                                 : r.op == RollbackData::FILE_CREATE ? "FILE_CREATE"
                                                                     : "FILE_RENAME";
            out << kind + " " + relative(r.path) +
                       (r.oldPath.isEmpty() ? "" : " from " + relative(r.oldPath));
        }
        return out;
    }

private:
    // An entry "src=new content" writes "new content" to src, while a bare "f" writes its own name
    // as content, so created files are never empty. QVERIFY only returns from this helper, but the
    // failure is still recorded for the running test.
    void write(const QString &entry)
    {
        // Only the first '=' splits, so the content itself may contain '='.
        const int eq = entry.indexOf('=');
        const QString name = eq < 0 ? entry : entry.left(eq);
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(eq < 0 ? name.toUtf8() : entry.mid(eq + 1).toUtf8());
    }
    QString relative(const QString &p) const { return QDir(root()).relativeFilePath(p); }

    QTemporaryDir m_dir;
};

} // namespace

class TestFileOpTasks : public QObject
{
    Q_OBJECT
private slots:
    void createsDirectories_data();
    void createsDirectories();
    void undoesCreatedDirectoriesInnermostFirst();
    void refusesSingleRelativeComponent();
    void deletes_data();
    void deletes();
    void renames_data();
    void renames();
    void copiesOnThePool_data();
    void copiesOnThePool();
    void deletesListEntriesBelowInstallDir();
    void deleteListStaysBelowInstallDir_data();
    void deleteListStaysBelowInstallDir();
    void emptyDeleteListFinishesAtOnce();
    void deleteListRunsAgainAfterReset();
};

void TestFileOpTasks::createsDirectories_data()
{
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QStringList>("messages");
    // A 300-character component is longer than common file systems allow for one name, so creating
    // it fails and the failure cases below can be produced.
    const QString longName(300, 'n');
    // An existing directory is not journaled, so a later rollback cannot remove something the task
    // did not create.
    QTest::newRow("exists already") << QStringList{"a"} << QStringList{} << "a" << true << QStringList{}
                                    << QStringList{};
    QTest::newRow("missing parents, outermost first")
        << QStringList{"a"} << QStringList{} << "a/b/c" << true
        << QStringList{"DIR_CREATE a/b", "DIR_CREATE a/b/c"} << QStringList{};
    // The trailing slash does not show up in the record, which is "a/b" and not "a/b/".
    QTest::newRow("trailing slash") << QStringList{"a"} << QStringList{} << "a/b/" << true
                                    << QStringList{"DIR_CREATE a/b"} << QStringList{};
    QTest::newRow("path taken by a file")
        << QStringList{} << QStringList{"f"} << "f" << false << QStringList{}
        << QStringList{"Could not create dir '%R/f' because it already exists and is not a dir"};
    // The error names the first ancestor that is a file, not the full target, and nothing is
    // journaled because no level was created.
    QTest::newRow("ancestor is a file")
        << QStringList{} << QStringList{"f"} << "f/g/h" << false << QStringList{}
        << QStringList{"Could not create dir '%R/f' because it already exists and is not a dir"};
    // The message names the level that failed, "a/" plus the long name, and not the deeper "x".
    QTest::newRow("ancestor cannot be created")
        << QStringList{"a"} << QStringList{} << "a/" + longName + "/x" << false << QStringList{}
        << QStringList{"unable to create dir %R/a/" + longName};
    // "a/b" stays in the journal although the task failed, so a rollback can still remove what was
    // made before the failure.
    QTest::newRow("created before a later level fails")
        << QStringList{"a"} << QStringList{} << "a/b/" + longName << false << QStringList{"DIR_CREATE a/b"}
        << QStringList{"unable to create dir %R/a/b/" + longName};
}

void TestFileOpTasks::createsDirectories()
{
    QFETCH(QStringList, dirs);
    QFETCH(QStringList, files);
    QFETCH(QString, target);
    QFETCH(bool, ok);
    QFETCH(QStringList, records);
    QFETCH(QStringList, messages);
    Scratch scratch(dirs, files);
    RollbackDataList journal;
    // The test owns the journal and reads it straight after execute(); state is checked without
    // waiting, so this task is expected to finish inside execute().
    DirCreateTaskSpecification task(scratch.path(target), &journal, nullptr, 1.0);
    QStringList seen;
    // Messages are collected in emission order, and the order is part of what each row compares.
    connect(&task, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    task.execute();
    QCOMPARE(task.state(), ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(scratch.describe(journal), records);
    QCOMPARE(seen, scratch.rooted(messages));
    // Only a successful row requires the target to be a directory afterwards; failing rows are
    // judged by state, records and messages alone.
    if (ok)
        QVERIFY(QFileInfo(scratch.path(target)).isDir());
}

// The journal holds a/b before a/b/c, and rollback must undo them innermost first, because a/b
// cannot be removed while a/b/c is still inside it.
void TestFileOpTasks::undoesCreatedDirectoriesInnermostFirst()
{
    Scratch scratch({"a"}, {});
    RollbackDataList journal;
    DirCreateTaskSpecification task(scratch.path("a/b/c"), &journal, nullptr, 1.0);
    task.execute();
    QCOMPARE(journal.count(), 2);
    // rollback returns true and empties the journal; the pre-existing "a" must survive because it
    // was never recorded.
    QVERIFY(journal.rollback(&task));
    QVERIFY(journal.isEmpty());
    QVERIFY(scratch.exists("a"));
    QVERIFY(!scratch.exists("a/b"));
}

void TestFileOpTasks::refusesSingleRelativeComponent()
{
    // The process id makes the bare name unlikely to clash with anything in the working directory,
    // and the name has no directory part.
    const QString name = "vx_no_such_dir_" + QString::number(QCoreApplication::applicationPid());
    // Guards that the name is absent beforehand, so the check after execute() proves the task
    // created nothing.
    QVERIFY(!QFileInfo::exists(name));
    RollbackDataList journal;
    DirCreateTaskSpecification task(name, &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::TASK_FAILED);
    QCOMPARE(messages.count(), 1);
    // This failure message has its own wording, without quotes, unlike the "already exists and is
    // not a dir" message.
    QCOMPARE(messages.at(0).at(0).toString(), "Could not create dir " + name);
    QVERIFY(!QFileInfo::exists(name));
    QVERIFY(journal.isEmpty());
}

void TestFileOpTasks::deletes_data()
{
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("target");
    // The directory the deletion must stay inside; empty for none.
    QTest::addColumn<QString>("boundary");
    // With failOnError set, a missing target or a non-empty directory makes the task TASK_FAILED
    // with a message; without it, the row still finishes and stays silent.
    QTest::addColumn<bool>("failOnError");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<QStringList>("gone");
    const QStringList none;
    // An empty boundary selects the constructor without a boundary at the task's construction
    // below.
    const QString unbounded;
    QTest::newRow("missing file, tolerant") << none << none << none << "nope" << unbounded << false << false
                                            << true << none << none << QStringList{"nope"};
    QTest::newRow("missing file, strict")
        << none << none << none << "nope" << unbounded << true << false << false
        << QStringList{"Could not delete '%R/nope'"} << none << none;
    QTest::newRow("file") << none << QStringList{"f"} << none << "f" << unbounded << true << false << true
                          << QStringList{"Deleted file '%R/f'"} << none << QStringList{"f"};
    // With the boundary at the scratch root, deleting p/e leaves p empty, so p goes as well; the
    // sibling q shows that only emptied parents are removed.
    QTest::newRow("empty directory and its emptied parents")
        << QStringList{"p/e", "q"} << none << none << "p/e"
        << "." << true << false << true << QStringList{"Deleted directory '%R/p/e'"} << QStringList{"q"}
        << QStringList{"p/e", "p"};
    // inst is left empty here but kept, because parent removal stops below the boundary.
    QTest::newRow("emptied parents stop below the boundary")
        << QStringList{"inst/p/e"} << none << none << "inst/p/e"
        << "inst" << true << false << true << QStringList{"Deleted directory '%R/inst/p/e'"}
        << QStringList{"inst"} << QStringList{"inst/p/e", "inst/p"};
    // Without a boundary, no parent is removed, even one left empty.
    QTest::newRow("empty directory without a boundary keeps its parents")
        << QStringList{"p/e"} << none << none << "p/e" << unbounded << true << false << true
        << QStringList{"Deleted directory '%R/p/e'"} << QStringList{"p"} << QStringList{"p/e"};
    // Targeting the boundary itself is refused, and the strict row then ends in TASK_FAILED.
    QTest::newRow("the boundary itself is kept")
        << QStringList{"inst"} << none << none << "inst"
        << "inst" << true << false << false << QStringList{"Could not delete '%R/inst'"}
        << QStringList{"inst"} << none;
    // "inst/sub/.." names inst after resolution, and it is refused even with recursive set. The
    // message keeps the path exactly as given.
    QTest::newRow("the boundary reached through a subdirectory is kept")
        << QStringList{"inst/sub"} << QStringList{"inst/x"} << none << "inst/sub/.."
        << "inst" << true << true << false << QStringList{"Could not delete '%R/inst/sub/..'"}
        << QStringList{"inst/sub", "inst/x"} << none;
    // "inst/../other" leads outside the boundary, so it is kept; the row is tolerant, so the task
    // still finishes and emits nothing.
    QTest::newRow("a file beside the boundary is kept")
        << QStringList{"inst"} << QStringList{"other"} << none << "inst/../other"
        << "inst" << false << false << true << none << QStringList{"inst", "other"} << none;
    // A non-recursive delete of a non-empty directory leaves it and its contents in place;
    // tolerant mode reports success without a message.
    QTest::newRow("full directory, tolerant")
        << QStringList{"d"} << QStringList{"d/x"} << none << "d" << unbounded << false << false << true
        << none << QStringList{"d/x"} << none;
    QTest::newRow("full directory, strict")
        << QStringList{"d"} << QStringList{"d/x"} << none << "d" << unbounded << true << false << false
        << QStringList{"Could not delete '%R/d'"} << QStringList{"d/x"} << none;
    // A recursive delete removes the whole tree but emits just one message for it.
    QTest::newRow("full directory, recursive")
        << QStringList{"d/sub"} << QStringList{"d/x", "d/sub/y"} << none << "d" << unbounded << true << true
        << true << QStringList{"Recursively deleted directory '%R/d'"} << none << QStringList{"d"};
    // Even with recursive set, the link is deleted as a file and the directory it points to keeps
    // its contents.
    QTest::newRow("link to a directory is removed, not followed")
        << QStringList{"outside"} << QStringList{"outside/x"} << QStringList{"link->outside"} << "link"
        << unbounded << true << true << true << QStringList{"Deleted file '%R/link'"}
        << QStringList{"outside/x"} << QStringList{"link"};
}

void TestFileOpTasks::deletes()
{
    QFETCH(QStringList, dirs);
    QFETCH(QStringList, files);
    QFETCH(QStringList, links);
    QFETCH(QString, target);
    QFETCH(QString, boundary);
    QFETCH(bool, failOnError);
    QFETCH(bool, recursive);
    QFETCH(bool, ok);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, gone);
    Scratch scratch(dirs, files, links);
    const QString path = scratch.path(target);
    // The row chooses a constructor at run time, so the task is created on the heap and owned by a
    // unique_ptr.
    std::unique_ptr<FileDeleteTaskSpecification> task(
        boundary.isEmpty() ? new FileDeleteTaskSpecification(failOnError, path, recursive, nullptr, 1.0)
                           : new FileDeleteTaskSpecification(failOnError, path, recursive,
                                                             scratch.path(boundary), nullptr, 1.0));
    QStringList seen;
    connect(task.get(), &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    task->execute();
    QCOMPARE(task->state(), ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(seen, scratch.rooted(messages));
    // "keep" is checked in every row on top of the row's own list, proving the deletion never
    // reached beyond its target.
    for (const QString &name : remaining + QStringList{"keep"})
        QVERIFY2(scratch.exists(name), qPrintable(name));
    for (const QString &name : gone)
        QVERIFY2(!QFileInfo(scratch.path(name)).isSymLink() && !scratch.exists(name), qPrintable(name));
}

void TestFileOpTasks::renames_data()
{
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("into an existing directory")
        << QStringList{"d"} << QStringList{"a"} << "a"
        << "d/a" << true << QStringList{"FILE_RENAME d/a from a"} << QStringList{};
    QTest::newRow("into a missing directory")
        << QStringList{} << QStringList{"a"} << "a"
        << "n/a" << true << QStringList{"DIR_CREATE n", "FILE_RENAME n/a from a"} << QStringList{};
    // The existing "b" is not overwritten; the rename fails and nothing is journaled.
    QTest::newRow("onto an existing file")
        << QStringList{} << QStringList{"a", "b"} << "a"
        << "b" << false << QStringList{} << QStringList{"Could not rename '%R/a' to '%R/b'"};
    // A failed rename must not leave the directory "n" behind; the checks after execute() and
    // after rollback both confirm this.
    QTest::newRow("missing source into a missing directory")
        << QStringList{} << QStringList{} << "a"
        << "n/a" << false << QStringList{} << QStringList{"Could not rename '%R/a' to '%R/n/a'"};
}

void TestFileOpTasks::renames()
{
    QFETCH(QStringList, dirs);
    QFETCH(QStringList, files);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, ok);
    QFETCH(QStringList, records);
    QFETCH(QStringList, messages);
    Scratch scratch(dirs, files);
    // Read before the rename; it is empty when the source is missing, which lets the rollback
    // check below compare cleanly.
    const QByteArray fromContent = scratch.content(from);
    RollbackDataList journal;
    FileRenameTaskSpecification task(scratch.path(from), scratch.path(to), &journal, nullptr, 1.0);
    QStringList seen;
    connect(&task, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    task.execute();
    QCOMPARE(task.state(), ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(scratch.describe(journal), records);
    QCOMPARE(seen, scratch.rooted(messages));
    // QFileInfo::path of a bare name such as "b" is ".", so rows renaming directly in the root
    // skip the directory checks.
    const QString toDir = QFileInfo(to).path();
    // On failure, the destination's directory may exist only if the row created it, so a failed
    // rename leaves no directory of its own.
    if (ok)
        QCOMPARE(scratch.content(to), fromContent);
    else if (toDir != ".")
        QCOMPARE(scratch.exists(toDir), dirs.contains(toDir));

    // Playing the journal back restores the state before the rename.
    QVERIFY(journal.rollback(&task));
    QVERIFY(journal.isEmpty());
    // For failed rows the journal is already empty, so this only confirms the source was never
    // touched.
    QCOMPARE(scratch.content(from), fromContent);
    if (ok)
        QVERIFY(!scratch.exists(to));
    // After rollback, a directory the rename created ("n") is gone, and one the row made ("d") is
    // still there.
    if (toDir != ".")
        QCOMPARE(scratch.exists(toDir), dirs.contains(toDir));
}

void TestFileOpTasks::copiesOnThePool_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("new destination") << QStringList{"src=new content"} << true
                                     << QStringList{"FILE_CREATE dst"} << QStringList{};
    QTest::newRow("existing destination is kept")
        << QStringList{"src=new content", "dst=old content"} << false << QStringList{}
        << QStringList{"Could not copy '%R/src' to '%R/dst'"};
    QTest::newRow("missing source") << QStringList{} << false << QStringList{}
                                    << QStringList{"Could not copy '%R/src' to '%R/dst'"};
}

void TestFileOpTasks::copiesOnThePool()
{
    QFETCH(QStringList, files);
    QFETCH(bool, ok);
    QFETCH(QStringList, records);
    QFETCH(QStringList, messages);
    Scratch scratch({}, files);
    // Empty when the row has no "dst", so a failed copy is expected to leave it still missing.
    const QByteArray dstBefore = scratch.content("dst");
    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, scratch.path("src"), scratch.path("dst"), nullptr, 1.0);
    QStringList seen;
    connect(&task, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // The copy completes after execute() returns, so the test spins the event loop until exactly
    // one of finished or canceled arrives; failing rows are expected to emit one of them too.
    QTRY_COMPARE(finished.count() + canceled.count(), 1);
    QCOMPARE(task.state(), ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(scratch.describe(journal), records);
    QCOMPARE(seen, scratch.rooted(messages));
    // On failure, the destination keeps its old bytes or stays absent, so a failed copy never
    // overwrites it.
    QCOMPARE(scratch.content("dst"), ok ? QByteArray("new content") : dstBefore);
}

// The four entries cover a file, a missing file, a directory deleted recursively and a full
// directory deleted without recursion; only the first and third produce a message.
void TestFileOpTasks::deletesListEntriesBelowInstallDir()
{
    Scratch scratch({"install/dir/sub", "install/full"},
                    {"install/gone.txt", "install/dir/sub/x", "install/full/y"});
    Configuration config;
    QVERIFY(config.initalizeStart(scratch.root(), scratch.path("install")));
    QList<DeleteEntry> entries;
    FileDeleteListTaskSpecification list(&entries, config.installDir(), nullptr, 0.05);
    // The list is read when the stage runs, after an earlier stage filled it.
    entries << DeleteEntry{"gone.txt", false} << DeleteEntry{"missing.txt", false} << DeleteEntry{"dir", true}
            << DeleteEntry{"full", false};
    QStringList seen;
    connect(&list, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    QSignalSpy progress(&list, &TaskSpecification::updateProgress);
    list.execute();
    // Sub-tasks exist as soon as execute() returns, one per entry, including the missing file and
    // the full directory.
    QCOMPARE(list.subTasks().size(), 4);
    for (TaskSpecification *task : list.subTasks())
        QCOMPARE(task->weight(), 0.25);
    // Sub-tasks finish later, so the test waits for the list's state instead of checking it at
    // once.
    QTRY_COMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(seen, scratch.rooted({"Starting deleting files", "Deleted file '%R/install/gone.txt'",
                                   "Recursively deleted directory '%R/install/dir'"}));
    QVERIFY(!scratch.exists("install/gone.txt"));
    QVERIFY(!scratch.exists("install/dir"));
    QVERIFY(scratch.exists("install/full/y"));
    // The last progress value reported equals the 0.05 given to the list's constructor.
    QCOMPARE(progress.last().at(0).toReal(), 0.05);
}

void TestFileOpTasks::deleteListStaysBelowInstallDir_data()
{
    QTest::addColumn<QStringList>("dirs");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<QStringList>("gone");
    const QStringList none;
    // Emptied parents are removed up to the installation directory, which stays although it is
    // left empty.
    QTest::newRow("emptied parents up to the installation directory")
        << QStringList{"install/a/b"} << none << "a/b" << false
        << QStringList{"Deleted directory '%R/install/a/b'"} << QStringList{"install"}
        << QStringList{"install/a/b", "install/a"};
    // An entry of "." names the installation directory itself; it is skipped silently, and the
    // list still finishes.
    QTest::newRow("the installation directory, empty")
        << QStringList{"install"} << none << "." << false << none << QStringList{"install"} << none;
    QTest::newRow("the installation directory, recursive")
        << none << QStringList{"install/x"} << "." << true << none << QStringList{"install/x"} << none;
    // "sub/.." resolves to the installation directory and is skipped even though recursive is set.
    QTest::newRow("the installation directory through a subdirectory")
        << QStringList{"install/sub"} << QStringList{"install/x"} << "sub/.." << true << none
        << QStringList{"install/sub", "install/x"} << none;
    // "../outside" lies above the installation directory and is left alone with its contents.
    QTest::newRow("a directory above the installation directory")
        << QStringList{"install"} << QStringList{"outside/x"} << "../outside" << true << none
        << QStringList{"install", "outside/x"} << none;
}

void TestFileOpTasks::deleteListStaysBelowInstallDir()
{
    QFETCH(QStringList, dirs);
    QFETCH(QStringList, files);
    QFETCH(QString, entry);
    QFETCH(bool, recursive);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, gone);
    Scratch scratch(dirs, files);
    Configuration config;
    QVERIFY(config.initalizeStart(scratch.root(), scratch.path("install")));
    // The list holds only this const list's address and reads the entries when it runs.
    const QList<DeleteEntry> entries{DeleteEntry{entry, recursive}};
    FileDeleteListTaskSpecification list(&entries, config.installDir(), nullptr, 1.0);
    QStringList seen;
    connect(&list, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    list.execute();
    QTRY_COMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    // Every run starts with "Starting deleting files"; skipped entries add no message after it.
    QCOMPARE(seen, scratch.rooted(QStringList{"Starting deleting files"} + messages));
    for (const QString &name : remaining + QStringList{"keep"})
        QVERIFY2(scratch.exists(name), qPrintable(name));
    for (const QString &name : gone)
        QVERIFY2(!scratch.exists(name), qPrintable(name));
}

void TestFileOpTasks::emptyDeleteListFinishesAtOnce()
{
    Configuration config;
    QList<DeleteEntry> entries;
    FileDeleteListTaskSpecification list(&entries, config.installDir(), nullptr, 0.05);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    list.execute();
    // An empty list reports finished inside execute() itself, since the count is checked without
    // waiting.
    QCOMPARE(finished.count(), 1);
}

void TestFileOpTasks::deleteListRunsAgainAfterReset()
{
    Scratch scratch({"install"}, {"install/a", "install/b"});
    Configuration config;
    QVERIFY(config.initalizeStart(scratch.root(), scratch.path("install")));
    QList<DeleteEntry> entries{DeleteEntry{"a", false}};
    FileDeleteListTaskSpecification list(&entries, config.installDir(), nullptr, 1.0);
    list.execute();
    QTRY_COMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    // QPointer turns null when the first run's sub-task is destroyed, which is checked after the
    // second run.
    QPointer<TaskSpecification> firstRun = list.subTasks().first();

    // reset brings the list back to TASK_IDLE, so execute() can run again.
    list.reset();
    QCOMPARE(list.state(), TaskSpecification::TASK_IDLE);
    // The same list the task points at is refilled, so the second run sees only "b".
    entries = {DeleteEntry{"b", false}};
    list.execute();
    QTRY_COMPARE(list.state(), TaskSpecification::TASK_FINISHED);
    // Sub-tasks are rebuilt for the second run and not added to the first run's sub-tasks.
    QCOMPARE(list.subTasks().size(), 1);
    QVERIFY(!scratch.exists("install/b"));
    // The first run's sub-task may be destroyed after a delay, so QTRY keeps processing events
    // until it is.
    QTRY_VERIFY(firstRun.isNull());
}

// A QCoreApplication without a GUI gives the event loop that the QTRY waits and queued signals
// need.
QTEST_GUILESS_MAIN(TestFileOpTasks)
#include "testfileoptasks.moc"

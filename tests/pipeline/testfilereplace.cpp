/*
 * Runs the file replacement stage and the self-update stage on real files in a fresh temporary
 * root and checks what they leave behind. Trees are built from short "path=content" specs through
 * make, which can wrap content as lzma2, gzip or a patch, and ReplaceEntry values come from
 * entryFrom's compact notation. runToEnd starts a stage, gathers its message signals and waits
 * until it leaves TASK_RUNNING. Tests then compare the messages, the end state and listTree's view
 * of the directories, and init gives each test its own root and Configuration.
 */
#include "filetree.h"
#include "patcherfixtures.h"
#include "pipeline/filereplacelisttaskspecification.h"
#include "pipeline/filereplacetaskspecification.h"
#include "pipeline/sealstagedfiletaskspecification.h"
#include "pipeline/updateselfunziptaskspecification.h"
#include "productini/productini.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "tasks/dircreatetaskspecification.h"
#include "tasks/replacejournal.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// OLD is 200 lines and NEW 220 lines, so their sizes differ and neither can be mistaken for the
// other.
const QByteArray kOld = QByteArray("the installed version, line after line\n").repeated(200);
const QByteArray kNew = QByteArray("the new version, line after line\n").repeated(220);

// Contents by name for the tables, so that rows stay short.
QByteArray content(const QString &name)
{
    if (name == "OLD")
        return kOld;
    if (name == "NEW")
        return kNew;
    return name.toUtf8();
}

// "@lzma2:X", "@gzip:X" and "@patch:X>Y" make files in those formats; any other text is the content.
QByteArray make(const QString &spec)
{
    // The prefix lengths 7, 6 and 7 are those of "@lzma2:", "@gzip:" and "@patch:"; for example
    // "@patch:OLD>NEW" yields ensemblePatch(kOld, kNew).
    if (spec.startsWith("@lzma2:"))
        return packedLzma2(content(spec.mid(7)));
    if (spec.startsWith("@gzip:"))
        return gzipped(content(spec.mid(6)));
    if (spec.startsWith("@patch:")) {
        const QStringList ends = spec.mid(7).split('>');
        return ensemblePatch(content(ends[0]), content(ends[1]));
    }
    return content(spec);
}

// "a.txt" is a plain entry; "lib.so._lzma2_>lib.so=NEW" a packed one installed as
// lib.so with the digest and size of NEW, "...=NEW-1" one that lists a size a
// byte short; "...+lib.so_1_patch_" adds its patch.
ReplaceEntry entryFrom(const QString &spec)
{
    ReplaceEntry entry;
    // Every entry lands in section "bin"; a spec without '>' gets only a name, leaving target,
    // hash, size and patch empty.
    entry.section = "bin";
    const int arrow = spec.indexOf('>');
    if (arrow < 0) {
        entry.name = spec;
        return entry;
    }
    entry.name = spec.left(arrow);
    // For "lib.so._lzma2_>lib.so=NEW-1+lib.so_1_patch_", rest holds the target part and the patch
    // name, target splits into "lib.so" and "NEW-1", and installed splits into "NEW" and "1".
    const QStringList rest = spec.mid(arrow + 1).split('+');
    const QStringList target = rest[0].split('=');
    const QStringList installed = target[1].split('-');
    entry.target = target[0];
    // The digest is the hex SHA-512 of the named content, and the size subtracts the optional
    // count after '-', so NEW-1 lists one byte less than NEW has.
    entry.hash = QCryptographicHash::hash(content(installed[0]), QCryptographicHash::Sha512).toHex();
    entry.size = quint64(content(installed[0]).size() - installed.value(1, "0").toInt());
    // Without '+', value(1) gives an empty patch name.
    entry.patch = rest.value(1);
    return entry;
}

void createFiles(const QString &dir, const QStringList &specs)
{
    // QVERIFY in a helper returns only from the helper; a failed write is recorded as a failure,
    // but the calling test carries on.
    QVERIFY(writeTree(dir, specs, make));
}

// Every file and directory below dir, as "path=content" with OLD and NEW named, and "path/".
QStringList listTree(const QString &dir)
{
    // Bytes equal to kOld or kNew show as OLD or NEW so rows stay short; anything else is decoded
    // as UTF-8.
    return readTree(dir, QDir::Files | QDir::Dirs, [](const QByteArray &bytes) {
        return bytes == kOld ? QString("OLD") : bytes == kNew ? QString("NEW") : QString::fromUtf8(bytes);
    });
}

} // namespace

class TestFileReplace : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test function and every data row, so each starts with empty directories.
    void init();

    void replaces_data();
    void replaces();
    void createsMissingDirectoriesWithTheirShare();
    void recordsEveryReplacementBeforeTheFirst();
    void makesProgramsAndLibrariesExecutable();
    void keepsTheInstalledMode_data();
    void keepsTheInstalledMode();
    void newFileThatCannotBeSyncedIsNotPlaced();
    void cutShortUnpackGivesTheInstalledFileBack();
    void oldCopyLeftBehindIsKept_data();
    void oldCopyLeftBehindIsKept();

    void finishesTheNewUpdater_data();
    void finishesTheNewUpdater();
    void preparesStepTwo();

private:
    QString installDir() const { return m_root->filePath("install"); }
    QString tempDir() const { return m_root->filePath("temp"); }
    // Runs the stage over entries until it ends; returns its messages.
    QStringList runStage(const QList<ReplaceEntry> &entries, TaskSpecification::State &end);
    // The same for the self-update's stage.
    QStringList runSelfUpdate(const QList<ReplaceEntry> &entries, TaskSpecification::State &end);

    // Recreated by init for each test; the QTemporaryDir removes the whole root when it is
    // replaced or destroyed.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<Configuration> m_config;
};

void TestFileReplace::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QDir().mkpath(installDir());
    QDir().mkpath(tempDir());
    m_config = std::make_unique<Configuration>();
    // The Configuration gets the temporary and installation directories before any stage is built
    // with it.
    QVERIFY(m_config->initalizeStart(tempDir(), installDir()));
}

template <typename Stage>
QStringList runToEnd(const QList<ReplaceEntry> &entries, Configuration *config, TaskSpecification::State &end)
{
    // The stage is handed a pointer to the list, so a local copy is made that lives until the
    // stage has ended.
    QList<ReplaceEntry> list = entries;
    Stage stage(&list, config, nullptr, 0.4);
    QStringList seen;
    // Messages are collected in the order they are emitted, and the tests compare them as whole
    // lists.
    QObject::connect(&stage, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    stage.execute();
    // The stage runs through the event loop, which qWaitFor spins for up to 30 s. If the stage is
    // still running, qFatal ends the whole run, so no later test starts while the stage could
    // still use list.
    if (!QTest::qWaitFor([&] { return stage.state() != TaskSpecification::TASK_RUNNING; }, 30000))
        qFatal("the replacement stage did not end");
    end = stage.state();
    return seen;
}

QStringList TestFileReplace::runStage(const QList<ReplaceEntry> &entries, TaskSpecification::State &end)
{
    return runToEnd<FileReplaceListTaskSpecification>(entries, m_config.get(), end);
}

QStringList TestFileReplace::runSelfUpdate(const QList<ReplaceEntry> &entries, TaskSpecification::State &end)
{
    return runToEnd<UpdateSelfUnzipTaskSpecification>(entries, m_config.get(), end);
}

void TestFileReplace::replaces_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("messages"); // after "Starting file updates"; %I: installation directory
    QTest::addColumn<QStringList>("after");    // the installation directory afterwards
    QTest::addColumn<bool>("succeeds");

    // An empty list must finish without touching the installation and emit only the opening
    // message.
    QTest::newRow("empty list") << QStringList{"keep=K"} << QStringList() << QStringList() << QStringList()
                                << QStringList{"keep=K"} << true;
    QTest::newRow("plain, new file") << QStringList() << QStringList{"a.txt=A"} << QStringList{"a.txt"}
                                     << QStringList{"add/replace a.txt"} << QStringList{"a.txt=A"} << true;
    QTest::newRow("plain, changed file")
        << QStringList{"a.txt=old"} << QStringList{"a.txt=A"} << QStringList{"a.txt"}
        << QStringList{"add/replace a.txt"} << QStringList{"a.txt=A"} << true;
    // Packed entries are named by their download and unpacked under the target name; the message
    // names the download.
    QTest::newRow("packed, lzma2") << QStringList{"lib.so=OLD"} << QStringList{"lib.so._lzma2_=@lzma2:NEW"}
                                   << QStringList{"lib.so._lzma2_>lib.so=NEW"}
                                   << QStringList{"add/replace lib.so._lzma2_"} << QStringList{"lib.so=NEW"}
                                   << true;
    QTest::newRow("packed, gzip") << QStringList() << QStringList{"lib.so.gz=@gzip:NEW"}
                                  << QStringList{"lib.so.gz>lib.so=NEW"}
                                  << QStringList{"add/replace lib.so.gz"} << QStringList{"lib.so=NEW"}
                                  << true;
    // Only the patch is downloaded; the installed OLD is patched to NEW, and the patch step adds
    // its own message after the announcement.
    QTest::newRow("patched") << QStringList{"lib.so=OLD"} << QStringList{"lib.so_1_patch_=@patch:OLD>NEW"}
                             << QStringList{"lib.so._lzma2_>lib.so=NEW+lib.so_1_patch_"}
                             << QStringList{"add/replace lib.so._lzma2_", "Patching lib.so"}
                             << QStringList{"lib.so=NEW"} << true;
    // The content unpacks, but its SHA-512 is not NEW's, so the check on the staged .vx-new file
    // fails and the old file stays.
    QTest::newRow("wrong digest gives the installed file back")
        << QStringList{"lib.so=OLD"} << QStringList{"lib.so._lzma2_=@lzma2:something else"}
        << QStringList{"lib.so._lzma2_>lib.so=NEW"}
        << QStringList{"add/replace lib.so._lzma2_", "Signature check failed for %I/lib.so.vx-new",
                       "rolling back file updates"}
        << QStringList{"lib.so=OLD"} << false;
    QTest::newRow("patch that does not apply")
        << QStringList{"lib.so=OLD"} << QStringList{"lib.so_1_patch_=@patch:other>NEW"}
        << QStringList{"lib.so._lzma2_>lib.so=NEW+lib.so_1_patch_"}
        << QStringList{"add/replace lib.so._lzma2_", "Patching lib.so",
                       "Could not patch '%I/lib.so' to '%I/lib.so.vx-new'", "rolling back file updates"}
        << QStringList{"lib.so=OLD"} << false;
    // A few bytes on the wire can unpack to gigabytes: nothing may grow past the listed size.
    QTest::newRow("lzma2 larger than listed")
        << QStringList{"lib.so=OLD"} << QStringList{"lib.so._lzma2_=@lzma2:NEW"}
        << QStringList{"lib.so._lzma2_>lib.so=NEW-1"}
        << QStringList{"add/replace lib.so._lzma2_",
                       "Could not unpack '%T/lib.so._lzma2_' to '%I/lib.so.vx-new'",
                       "rolling back file updates"}
        << QStringList{"lib.so=OLD"} << false;
    QTest::newRow("gzip larger than listed")
        << QStringList{"lib.so=OLD"} << QStringList{"lib.so.gz=@gzip:NEW"}
        << QStringList{"lib.so.gz>lib.so=NEW-1"}
        << QStringList{"add/replace lib.so.gz", "Could not unzip '%T/lib.so.gz' to '%I/lib.so.vx-new'",
                       "rolling back file updates"}
        << QStringList{"lib.so=OLD"} << false;
    QTest::newRow("patched larger than listed")
        << QStringList{"lib.so=OLD"} << QStringList{"lib.so_1_patch_=@patch:OLD>NEW"}
        << QStringList{"lib.so._lzma2_>lib.so=NEW-1+lib.so_1_patch_"}
        << QStringList{"add/replace lib.so._lzma2_", "Patching lib.so",
                       "Could not patch '%I/lib.so' to '%I/lib.so.vx-new'", "rolling back file updates"}
        << QStringList{"lib.so=OLD"} << false;
    // The file "replace.journal/x" makes replace.journal a directory, so the journal cannot be
    // written and the stage fails before changing a.txt.
    QTest::newRow("journal cannot be written: nothing is touched")
        << QStringList{"a.txt=old"} << QStringList{"a.txt=A", "replace.journal/x=X"} << QStringList{"a.txt"}
        << QStringList{"Could not write '%T/replace.journal'"} << QStringList{"a.txt=old"} << false;
    // new/a.txt needs a new directory and b.txt replaces an existing file. When c.so fails its
    // check, rollback removes a.txt and its directory and restores b.txt.
    QTest::newRow("third fails: the first two are undone")
        << QStringList{"b.txt=old b"} << QStringList{"new/a.txt=A", "b.txt=B", "c.so._lzma2_=@lzma2:C"}
        << QStringList{"new/a.txt", "b.txt", "c.so._lzma2_>c.so=NEW"}
        << QStringList{"add/replace new/a.txt", "add/replace b.txt", "add/replace c.so._lzma2_",
                       "Signature check failed for %I/c.so.vx-new", "rolling back file updates"}
        << QStringList{"b.txt=old b"} << false;
}

void TestFileReplace::replaces()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, temp);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, after);
    QFETCH(bool, succeeds);

    createFiles(installDir(), installed);
    createFiles(tempDir(), temp);
    QList<ReplaceEntry> list;
    for (const QString &spec : entries)
        list << entryFrom(spec);

    TaskSpecification::State end;
    const QStringList seen = runStage(list, end);
    QCOMPARE(end, succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(seen.value(0), QString("Starting file updates"));
    QCOMPARE(seen.mid(1), messages.replaceInStrings("%I", installDir()).replaceInStrings("%T", tempDir()));
    QCOMPARE(listTree(installDir()), after);
}

void TestFileReplace::createsMissingDirectoriesWithTheirShare()
{
    // Only a/b has to be created; a exists already.
    createFiles(installDir(), {"a/keep=K"});
    createFiles(tempDir(), {"a/b/x.txt=X", "a/b/y.txt=Y", "z.txt=Z"});
    QList<ReplaceEntry> list{entryFrom("a/b/x.txt"), entryFrom("a/b/y.txt"), entryFrom("z.txt")};
    FileReplaceListTaskSpecification stage(&list, m_config.get(), nullptr, 0.4);
    QStringList made;
    // Records each subtask's class and its weight to three decimals.
    auto note = [&made](const TaskSpecification *task) {
        made << QString("%1 %2").arg(task->metaObject()->className()).arg(task->weight(), 0, 'f', 3);
    };
    // A replacement's task is made when its turn comes and announces itself first thing.
    connect(&stage, &TaskSpecification::message, this, [&](const QString &m) {
        if (m.startsWith("add/replace "))
            note(stage.subTasks().last());
    });
    stage.execute();
    // The expected order requires that execute has made only the directory task by the time it
    // returns; the replacements are noted later, as each announces itself.
    for (const TaskSpecification *task : stage.subTasks())
        note(task);
    QTRY_COMPARE(stage.state(), TaskSpecification::TASK_FINISHED);
    // The directory task's 0.100 and the three replacements at 0.300 add up to 1.000.
    QCOMPARE(made, QStringList({"DirCreateTaskSpecification 0.100", "FileReplaceTaskSpecification 0.300",
                                "FileReplaceTaskSpecification 0.300", "FileReplaceTaskSpecification 0.300"}));
    QCOMPARE(listTree(installDir()),
             QStringList({"a/", "a/b/", "a/b/x.txt=X", "a/b/y.txt=Y", "a/keep=K", "z.txt=Z"}));
}

void TestFileReplace::recordsEveryReplacementBeforeTheFirst()
{
    createFiles(tempDir(), {"a.txt=A", "b.txt=B", "c.txt=C"});
    QList<ReplaceEntry> list{entryFrom("a.txt"), entryFrom("b.txt"), entryFrom("c.txt")};
    FileReplaceListTaskSpecification stage(&list, m_config.get(), nullptr, 0.4);
    QByteArrayList journalAtFirst;
    connect(&stage, &TaskSpecification::message, this, [&](const QString &m) {
        // The journal is read at the moment the first replacement announces itself.
        QFile journal(ReplaceJournal(tempDir()).path());
        if (m == "add/replace a.txt" && journal.open(QIODevice::ReadOnly))
            journalAtFirst = journal.readAll().split('\n');
    });
    stage.execute();
    QTRY_COMPARE(stage.state(), TaskSpecification::TASK_FINISHED);
    QCOMPARE(journalAtFirst.size(), 4); // three lines and what follows the last line end
    for (int i = 0; i < list.size(); ++i) {
        // Each line begins with the percent-encoded installed path and a tab, in list order.
        const QByteArray installed = QUrl::toPercentEncoding(installDir() + "/" + list[i].name);
        QVERIFY2(journalAtFirst[i].startsWith(installed + '\t'), journalAtFirst[i].constData());
    }
}

void TestFileReplace::makesProgramsAndLibrariesExecutable()
{
    createFiles(tempDir(), {"update=U", "libx.so.5=L", "readme.txt=R", "libx.so.6=L"});
    TaskSpecification::State end;
    runStage({entryFrom("update"), entryFrom("libx.so.5"), entryFrom("readme.txt"), entryFrom("libx.so.6")},
             end);
    QCOMPARE(end, TaskSpecification::TASK_FINISHED);

    // Programs and libraries must be runnable and readable by everyone, and no file may be
    // writable by group or others.
    const QFileDevice::Permissions everyoneRuns =
        QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther | QFileDevice::ReadOther;
    const QFileDevice::Permissions othersWrite = QFileDevice::WriteGroup | QFileDevice::WriteOther;
    for (const QString name : {"update", "libx.so.5", "readme.txt", "libx.so.6"}) {
        const QFileDevice::Permissions p = QFile::permissions(installDir() + "/" + name);
        // The expectation comes from the stage's own naming rule, which the checks below pin down
        // on three names.
        const bool executable = FileReplaceTaskSpecification::isExecutableName(name);
        QCOMPARE((p & everyoneRuns) == everyoneRuns, executable);
        QVERIFY2(!(p & othersWrite), qPrintable(name));
    }
    QVERIFY(FileReplaceTaskSpecification::isExecutableName("update"));
    QVERIFY(FileReplaceTaskSpecification::isExecutableName("libx.so.5"));
    // Of the two library names, only libx.so.5 passes the rule.
    QVERIFY(!FileReplaceTaskSpecification::isExecutableName("libx.so.6"));
}

void TestFileReplace::keepsTheInstalledMode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("download"); // in the temporary directory
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("installedMode"); // -1: not installed
    QTest::addColumn<int>("modeAfter");
    QTest::newRow("helper stays executable") << "helper"
                                             << "helper=NEW"
                                             << "helper" << 0755 << 0755;
    QTest::newRow("private file stays private") << "secret.cfg"
                                                << "secret.cfg=NEW"
                                                << "secret.cfg" << 0600 << 0600;
    // 0666 loses the group and other write bits and becomes 0644.
    QTest::newRow("nobody else gets to write") << "shared.txt"
                                               << "shared.txt=NEW"
                                               << "shared.txt" << 0666 << 0644;
    QTest::newRow("unpacked, private") << "data.bin"
                                       << "data.bin._lzma2_=@lzma2:NEW"
                                       << "data.bin._lzma2_>data.bin=NEW" << 0640 << 0640;
    // A program installed as 0700 gets read and execute for everyone, ending at 0755.
    QTest::newRow("program gets the rule's bits") << "update"
                                                  << "update=NEW"
                                                  << "update" << 0700 << 0755;
    // With nothing installed, the new file gets 0644.
    QTest::newRow("new file, nobody else writes") << "new.txt"
                                                  << "new.txt=NEW"
                                                  << "new.txt" << -1 << 0644;
}

void TestFileReplace::keepsTheInstalledMode()
{
    QFETCH(QString, name);
    QFETCH(QString, download);
    QFETCH(QString, entry);
    QFETCH(int, installedMode);
    QFETCH(int, modeAfter);
    const QString path = installDir() + "/" + name;
    if (installedMode >= 0) {
        createFiles(installDir(), {name + "=OLD"});
        // The installed file gets the row's mode before the stage runs.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(installedMode)) == 0);
    }
    createFiles(tempDir(), {download});
    // A permissive umask shows that the mode does not come from it.
    const mode_t umaskBefore = ::umask(0);
    TaskSpecification::State end;
    runStage({entryFrom(entry)}, end);
    ::umask(umaskBefore);
    QCOMPARE(end, TaskSpecification::TASK_FINISHED);
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    // All twelve permission bits are compared, including setuid, setgid and sticky.
    QCOMPARE(int(st.st_mode & 07777), modeAfter);
}

void TestFileReplace::newFileThatCannotBeSyncedIsNotPlaced()
{
    // What cannot be shown to be on disk does not take the installed name.
    const QString staged = installDir() + "/gone.txt.vx-new";
    // Nothing exists at the staged path, so sealing must fail without giving gone.txt a file.
    SealStagedFileTaskSpecification seal(staged, installDir() + "/gone.txt", false, nullptr, 0.0);
    QStringList seen;
    connect(&seal, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    seal.execute();
    QVERIFY(QTest::qWaitFor([&] { return seal.state() != TaskSpecification::TASK_RUNNING; }, 30000));
    QCOMPARE(seal.state(), TaskSpecification::TASK_FAILED);
    // Exactly one message is expected, naming the staged path.
    QCOMPARE(seen, QStringList{"Could not write '" + staged + "'"});
}

void TestFileReplace::cutShortUnpackGivesTheInstalledFileBack()
{
    // A file size limit makes the unpacker's write come up short, as a full disk would.
    const QByteArray big = QByteArray("a large new library ").repeated(20000);
    // The new library is 20 bytes times 20000, 400000 bytes in all, far above the 64 KiB file size
    // limit set below.
    createFiles(installDir(), {"lib.so=OLD"});
    {
        QFile f(tempDir() + "/lib.so._lzma2_");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(packedLzma2(big));
    }
    ReplaceEntry entry = entryFrom("lib.so._lzma2_>lib.so=OLD");
    // Target and size come from OLD; only the digest is swapped for that of the large content.
    entry.hash = QCryptographicHash::hash(big, QCryptographicHash::Sha512).toHex();

    rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the file size limit fails with an error instead of ending
    // the process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The 64 KiB limit applies to every file this process writes, the staged library included.
    limited.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    TaskSpecification::State end;
    const QStringList seen = runStage({entry}, end);
    // The limit and the handler are restored before any check, so a failure cannot leave them in
    // place for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QCOMPARE(end, TaskSpecification::TASK_FAILED);
    QVERIFY(seen.contains(
        QString("Could not unpack '%1/lib.so._lzma2_' to '%2/lib.so.vx-new'").arg(tempDir(), installDir())));
    // No staged file is left, and lib.so still holds OLD.
    QCOMPARE(listTree(installDir()), QStringList{"lib.so=OLD"});
}

void TestFileReplace::oldCopyLeftBehindIsKept_data()
{
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("after");   // the installation directory afterwards
    QTest::addColumn<QStringList>("oldCopy"); // lib.so_old in the temporary directory afterwards

    // A run of an earlier updater, which wrote installed files in place, ended while
    // writing lib.so: its old copy is the only whole one.
    const QString libSo = "lib.so._lzma2_>lib.so=NEW";
    // The replacement succeeds, and lib.so_old stays in the temporary directory.
    QTest::newRow("replaced") << QStringList{"lib.so_old=OLD", "lib.so._lzma2_=@lzma2:NEW"}
                              << QStringList{libSo} << QStringList{"lib.so=NEW"}
                              << QStringList{"lib.so_old=OLD"};
    // c.so fails its check, so rollback puts the old copy back as lib.so and lib.so_old is gone
    // from the temporary directory.
    QTest::newRow("another replacement fails: the old copy comes back")
        << QStringList{"lib.so_old=OLD", "lib.so._lzma2_=@lzma2:NEW", "c.so._lzma2_=@lzma2:not C"}
        << QStringList{libSo, "c.so._lzma2_>c.so=C"} << QStringList{"lib.so=OLD"} << QStringList();
    // The new lib.so fails its check, so the half-written file and the old copy are both left as
    // they were.
    QTest::newRow("new file fails: both stay as found")
        << QStringList{"lib.so_old=OLD", "lib.so._lzma2_=@lzma2:not NEW"} << QStringList{libSo}
        << QStringList{"lib.so=half written"} << QStringList{"lib.so_old=OLD"};
}

void TestFileReplace::oldCopyLeftBehindIsKept()
{
    QFETCH(QStringList, temp);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, after);
    QFETCH(QStringList, oldCopy);
    createFiles(installDir(), {"lib.so=half written"});
    createFiles(tempDir(), temp);
    QList<ReplaceEntry> list;
    for (const QString &spec : entries)
        list << entryFrom(spec);
    TaskSpecification::State end;
    // The end state is not checked here, only what the two directories hold afterwards.
    runStage(list, end);
    QCOMPARE(listTree(installDir()), after);
    QCOMPARE(listTree(tempDir()).filter(QRegularExpression("^lib.so_old=")), oldCopy);
}

void TestFileReplace::finishesTheNewUpdater_data()
{
    QTest::addColumn<QStringList>("temp");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>(
        "after"); // the temporary directory afterwards, record and translations aside
    QTest::addColumn<bool>("succeeds");

    // Plain entries are already complete files in the temporary directory, and nothing is
    // reported.
    QTest::newRow("plain files are already in place")
        << QStringList{"update=U", "readme.txt=R"} << QStringList{"update", "readme.txt"} << QStringList()
        << QStringList{"readme.txt=R", "update=U"} << true;
    // The packed file is unpacked to lib/libfoo.so inside the temporary directory, creating lib,
    // and the download is kept.
    QTest::newRow("packed into a new directory")
        << QStringList{"libfoo.so._lzma2_=@lzma2:NEW"} << QStringList{"libfoo.so._lzma2_>lib/libfoo.so=NEW"}
        << QStringList() << QStringList{"lib/", "lib/libfoo.so=NEW", "libfoo.so._lzma2_=@lzma2:NEW"} << true;
    // The installed lib.so is copied to lib.so_old in the temporary directory and patched from
    // there into lib.so.
    QTest::newRow("patched from a copy of the installed version")
        << QStringList{"lib.so_1_patch_=@patch:OLD>NEW"}
        << QStringList{"lib.so._lzma2_>lib.so=NEW+lib.so_1_patch_"} << QStringList{"Patching lib.so"}
        << QStringList{"lib.so=NEW", "lib.so_1_patch_=@patch:OLD>NEW", "lib.so_old=OLD"} << true;
    // Unpacking garbage fails, and the message names a target inside the temporary directory, not
    // the installation.
    QTest::newRow("unpack that fails")
        << QStringList{"lib.so._lzma2_=garbage"} << QStringList{"lib.so._lzma2_>lib.so=NEW"}
        << QStringList{"Could not unpack '%T/lib.so._lzma2_' to '%T/lib.so'"}
        << QStringList{"lib.so._lzma2_=garbage"} << false;
}

void TestFileReplace::finishesTheNewUpdater()
{
    QFETCH(QStringList, temp);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, after);
    QFETCH(bool, succeeds);

    createFiles(installDir(), {"lib.so=OLD"});
    createFiles(tempDir(), temp);
    QList<ReplaceEntry> list;
    for (const QString &spec : entries)
        list << entryFrom(spec);
    TaskSpecification::State end;
    // This stage emits no opening message, so its whole message list is compared.
    QCOMPARE(runSelfUpdate(list, end), messages.replaceInStrings("%T", tempDir()));
    QCOMPARE(end, succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);

    QStringList expected;
    for (const QString &file : after)
        expected << (file.contains("=@")
                         ? file.section('=', 0, 0) + "=" + QString::fromUtf8(make(file.section('=', 1)))
                         : file);
    // The negative lookahead drops update.ini and everything under translations/.
    QStringList tree = listTree(tempDir()).filter(QRegularExpression("^(?!update.ini=|translations/)"));
    QCOMPARE(tree, expected);
    // The self-update stage leaves the installation alone, so lib.so there stays OLD.
    QCOMPARE(listTree(installDir()), QStringList{"lib.so=OLD"});
}

void TestFileReplace::preparesStepTwo()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    // Translations go next to the test binary; update_de.qm and update_fr.qm are expected in the
    // temporary directory afterwards, other.qm is not.
    createFiles(appDir,
                {"translations/update_de.qm=de", "translations/update_fr.qm=fr", "translations/other.qm=x"});
    // update_fr.qm is already in the temporary directory and must keep its own content.
    createFiles(tempDir(), {"update=new updater", "translations/update_fr.qm=fr already there"});
    // The new updater starts with neither execute nor shared permissions.
    QFile::setPermissions(tempDir() + "/update", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Records version 41, the two directories and the product type of "update".
    UpdateIniData::modify(41, tempDir(), installDir(), productType("update"));

    TaskSpecification::State end;
    // Even with an empty list, the stage prepares the updater's permissions, its record and its
    // translations.
    runSelfUpdate({}, end);
    // Files outside the temporary root are removed before any check can return early.
    QFile::remove(UpdateIniData::iniPath());
    QDir(appDir + "/translations").removeRecursively();

    QCOMPARE(end, TaskSpecification::TASK_FINISHED);
    const QFileDevice::Permissions p = QFile::permissions(tempDir() + "/update");
    QVERIFY(p & QFileDevice::ExeOther);
    QVERIFY(!(p & (QFileDevice::WriteGroup | QFileDevice::WriteOther)));
    QSettings record(tempDir() + "/update.ini", QSettings::IniFormat);
    // The temporary directory's update.ini holds the product type and version 41.
    QCOMPARE(record.value("current/type").toString(), QString("client_linux_amd64"));
    QCOMPARE(record.value("current/version").toInt(), 41);
    QCOMPARE(listTree(tempDir() + "/translations"),
             QStringList({"update_de.qm=de", "update_fr.qm=fr already there"}));
}

// A QCoreApplication provides the event loop that the stages and the waits run on.
QTEST_GUILESS_MAIN(TestFileReplace)
#include "testfilereplace.moc"

/*
 * Checks how a product ini is compiled into download, replace, delete and install-command lists
 * against real install and temporary directories. Each row writes both trees, an ini whose
 * "$(text)" placeholders withDigests turns into SHA-512 digests, and a Configuration set up for a
 * client or updater run; the task then fills an UpdateLists. describe() renders that result as
 * text, mapping digests back to their placeholders through m_labels, so expected lists read like
 * the ini. Messages and the temporary directory's files are compared afterwards, and the last test
 * holds the global pool so the worker runs only after its task and configuration are gone.
 */
#include "filetree.h"
#include "heldpool.h"
#include "pipeline/makedownloadreplacelistfunc.h"
#include "pipeline/makedownloadreplacelisttaskspecification.h"
#include "productini/productini.h"
#include "shell/configuration.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

namespace {

QString digestOf(const QString &content)
{
    return QCryptographicHash::hash(content.toUtf8(), QCryptographicHash::Sha512).toHex();
}

// Product inis are written with "$(text)" for the SHA-512 of text, and the
// compiled lists are described with the same notation.
QString withDigests(QString text)
{
    // The capture excludes ')', so placeholder text cannot contain one; each pass rematches from
    // the start and ends because hex digits never form "$(". For example "a.txt=$(A)::1" becomes
    // "a.txt=", the 128 hex digits of SHA-512("A"), then "::1".
    static const QRegularExpression placeholder(R"(\$\(([^)]*)\))");
    QRegularExpressionMatch m;
    while ((m = placeholder.match(text)).hasMatch())
        text.replace(m.capturedStart(), m.capturedLength(), digestOf(m.captured(1)));
    return text;
}

} // namespace

class TestMakeDownloadReplaceList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // No update.ini of the machine's user may choose a channel.
        QVERIFY(m_configDir.isValid());
        qputenv("VX3_CONFIG_DIR", m_configDir.path().toUtf8());
    }

    void compiles_data();
    void compiles();
    void workerOutlivesItsTask();

private:
    // Names the digests of the given contents back as "$(content)".
    QString label(const QString &hash) const { return hash.isEmpty() ? "-" : m_labels.value(hash, hash); }
    QStringList describe(const UpdateLists &lists) const;

    QTemporaryDir m_configDir;
    QHash<QString, QString> m_labels;
};

QStringList TestMakeDownloadReplaceList::describe(const UpdateLists &lists) const
{
    QStringList out;
    // The first arg fills %1 to %3 and the second %4, so the size is printed as a number; output
    // order is downloads, replaces, deletes, pre then post commands, whatever the ini order.
    for (const DownloadEntry &d : lists.downloadList)
        out << QString("download %1 %2 %3 %4").arg(d.section, d.name, label(d.hash)).arg(d.size);
    for (const ReplaceEntry &r : lists.replaceList)
        out << QString("replace %1 %2 %3 %4 %5 %6")
                   .arg(r.section, r.name, label(r.hash))
                   .arg(r.size)
                   .arg(r.target.isEmpty() ? "-" : r.target, r.patch.isEmpty() ? "-" : r.patch);
    for (const DeleteEntry &d : lists.deleteList)
        out << QString("delete %1 %2").arg(d.name, d.recursive ? "recursive" : "once");
    for (const InstallCommand &c : lists.preInstallList)
        out << QString("pre %1 [%2]").arg(c.command, c.args.join(' '));
    for (const InstallCommand &c : lists.postInstallList)
        out << QString("post %1 [%2]").arg(c.command, c.args.join(' '));
    return out;
}

void TestMakeDownloadReplaceList::compiles_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<QStringList>("installed"); // "path=content"; "path/" is a directory
    QTest::addColumn<QStringList>("temp");      // the same, in the temporary directory
    QTest::addColumn<QString>("ini");
    // A first entry of "unchanged" marks a failing row, in which the main lists must stay as they
    // were.
    QTest::addColumn<QStringList>("lists");     // described as by describe()
    QTest::addColumn<QStringList>("messages");  // after the first
    QTest::addColumn<QStringList>("tempAfter"); // files besides the ini; empty: as before

    // After the digest and size to download come the digest and size the replace expects, then the
    // installed path; for "_patch_" keys that middle digest is the installed file the patch
    // applies to. The sizes match the texts: "new lib" is 7 bytes, "lib 1" is 5.
    const QString packed = "[bin]\nlib.so._lzma2_=$(packed)::50::$(new lib)::7::lib.so\n"
                           "lib.so_1_patch_=$(patch 1)::8::$(lib 1)::5::lib.so\n"
                           "lib.so_2_patch_=$(patch 2)::9::$(lib 2)::5::lib.so\n";
    const QString invalid = "Warning: product ini contains invalid line in section %1";

    QTest::newRow("no keys") << true << QStringList() << QStringList() << "[files]\n"
                             << QStringList{"unchanged"} << QStringList{"No files in product ini"}
                             << QStringList();
    QTest::newRow("plain, up to date")
        << true << QStringList{"a.txt=A"} << QStringList() << "[files]\na.txt=$(A)::1\n"
        << QStringList() << QStringList() << QStringList();
    // For the updater, files already up to date are copied into the temporary directory, keeping
    // subdirectories, as tempAfter shows; the key "sub\b.txt" names sub/b.txt.
    QTest::newRow("plain, up to date, updater: copied for the new updater")
        << false << QStringList{"a.txt=A", "sub/b.txt=B"} << QStringList()
        << "[files]\na.txt=$(A)::1\nsub\\b.txt=$(B)::1\n"
        << QStringList() << QStringList() << QStringList{"a.txt=A", "sub/b.txt=B"};
    QTest::newRow("plain, missing") << true << QStringList() << QStringList() << "[files]\na.txt=$(A)::1\n"
                                    << QStringList{"download files a.txt $(A) 1",
                                                   "replace files a.txt - 0 - -"}
                                    << QStringList() << QStringList();
    // A copy already in the temporary directory that matches the digest is reused without a
    // download; one that does not, like "bad" below, is downloaded again.
    QTest::newRow("plain, differs, verified copy already downloaded")
        << true << QStringList{"a.txt=old"} << QStringList{"a.txt=A"} << "[files]\na.txt=$(A)::1\n"
        << QStringList{"replace files a.txt - 0 - -"} << QStringList() << QStringList();
    QTest::newRow("plain, differs, earlier download wrong")
        << true << QStringList{"a.txt=old"} << QStringList{"a.txt=bad"} << "[files]\na.txt=$(A)::1\n"
        << QStringList{"download files a.txt $(A) 1", "replace files a.txt - 0 - -"} << QStringList()
        << QStringList();
    // Installed "lib 1" matches the old digest of patch 1, so only the 8-byte patch is downloaded
    // instead of the 50-byte packed file, and the replace names it.
    QTest::newRow("packed, installed matches a patch")
        << true << QStringList{"lib.so=lib 1"} << QStringList() << packed
        << QStringList{"download bin lib.so_1_patch_ $(patch 1) 8",
                       "replace bin lib.so._lzma2_ $(new lib) 7 lib.so lib.so_1_patch_"}
        << QStringList() << QStringList();
    QTest::newRow("packed, the patch read last is tried first")
        << true << QStringList{"lib.so=lib 1"} << QStringList()
        << packed + "lib.so_3_patch_=$(patch 3)::10::$(lib 1)::5::lib.so\n"
        << QStringList{"download bin lib.so_3_patch_ $(patch 3) 10",
                       "replace bin lib.so._lzma2_ $(new lib) 7 lib.so lib.so_3_patch_"}
        << QStringList() << QStringList();
    QTest::newRow("packed, no patch for the installed file")
        << true << QStringList{"lib.so=lib 0"} << QStringList() << packed
        << QStringList{"download bin lib.so._lzma2_ $(packed) 50",
                       "replace bin lib.so._lzma2_ $(new lib) 7 lib.so -"}
        << QStringList() << QStringList();
    QTest::newRow("packed, up to date") << true << QStringList{"lib.so=new lib"} << QStringList() << packed
                                        << QStringList() << QStringList() << QStringList();
    // Unlike the malformed file lines below, which are only skipped, this patch line fails the run
    // and leaves the main lists untouched.
    QTest::newRow("patch line with 4 fields fails the run")
        << true << QStringList() << QStringList()
        << "[files]\na.txt=$(A)::1\n[zz]\nx_patch_=$(p)::1::$(o)::1\n"
        << QStringList{"unchanged"} << QStringList{invalid.arg("zz")} << QStringList();
    QTest::newRow("file line with 3 fields or a comma is skipped")
        << true << QStringList() << QStringList()
        << "[files]\na.txt=$(A)::1::2\nb.txt=$(B)::1\nc.txt=$(C)::1,2\n"
        << QStringList{"download files b.txt $(B) 1", "replace files b.txt - 0 - -"}
        << QStringList{invalid.arg("files"), invalid.arg("files")} << QStringList();
    {
        // Beyond a few, invalid lines are counted instead of told one by one.
        const int many = MakeDownloadReplaceListFunc::kMaxInvalidLineWarnings + 5;
        QString ini = "[files]\nb.txt=$(B)::1\n";
        for (int i = 0; i < many; ++i)
            ini += QString("bad%1=x\n").arg(i);
        // With many = kMaxInvalidLineWarnings + 5 bad lines, the expected messages are
        // kMaxInvalidLineWarnings single warnings followed by one summary counting the remaining
        // 5.
        QStringList messages;
        for (int i = 0; i < MakeDownloadReplaceListFunc::kMaxInvalidLineWarnings; ++i)
            messages << invalid.arg("files");
        messages << "Warning: product ini contains 5 more invalid lines";
        QTest::newRow("many invalid lines")
            << true << QStringList() << QStringList() << ini
            << QStringList{"download files b.txt $(B) 1", "replace files b.txt - 0 - -"} << messages
            << QStringList();
    }
    // d0 and d12 are deleted once and d2 recursively, while d10 and d13 are left out; gone has the
    // same value as d0 but names nothing installed and is dropped. Entries keep the ini's order.
    QTest::newRow("delete values") << true
                                   << QStringList{"d0=x", "d2/", "d2/inner=x", "d10=x", "d12=x", "d13=x"}
                                   << QStringList()
                                   << "[delete]\nd0=0\nd10=10\nd12=12\nd13=13\nd2=2\ngone=0\n"
                                   << QStringList{"delete d0 once", "delete d12 once", "delete d2 recursive"}
                                   << QStringList() << QStringList();
    // A value lists platforms separated by "::", then after ", " the arguments, also
    // "::"-separated; y names no matching platform and is dropped, and z, listing its platform
    // twice in different case, is expected twice.
    QTest::newRow("install commands for this platform")
        << true << QStringList() << QStringList()
        << "[postinstall]\nw=linux64, quiet::force\nx=linux64\ny=win32::mac\nz=Linux64::linux64\n"
           "[preinstall]\nsetup.sh=linux32::linux64, -v\n"
        << QStringList{"pre setup.sh [-v]", "post w [quiet force]", "post x []", "post z []", "post z []"}
        << QStringList() << QStringList();
    // Backslashes in keys read as slashes; nothing may reach outside its directory.
    const QString outside = "Product ini names a path outside its directory in section %1: '%2'";
    // Each case must fail the run with a single message naming the section and the path with
    // slashes; the C++ "\\" is one backslash in the ini, so "..\x.txt" is reported as "../x.txt".
    const struct
    {
        const char *row;
        QString ini;
        QString section;
        QString path;
    } unsafe[] = {
        {"file key with ..", "[files]\n..\\x.txt=$(A)::1\n", "files", "../x.txt"},
        {"absolute installed path", "[files]\nx._lzma2_=$(P)::1::$(A)::1::/etc/x\n", "files", "/etc/x"},
        {"empty component in installed path", "[files]\nx._lzma2_=$(P)::1::$(A)::1::a//x\n", "files", "a//x"},
        {"patch target with ..", "[bin]\nx_1_patch_=$(P)::1::$(O)::1::../x\n", "bin", "../x"},
        {"patch name with ..", "[bin]\n..\\x_1_patch_=$(P)::1::$(O)::1::x\n", "bin", "../x_1_patch_"},
        {"delete with ..", "[delete]\nsub\\..\\..\\home=2\n", "delete", "sub/../../home"},
        {"delete of the installation itself", "[delete]\n.=2\n", "delete", "."},
        {"command with ..", "[postinstall]\n..\\run.sh=linux64\n", "postinstall", "../run.sh"},
    };
    for (const auto &row : unsafe)
        QTest::newRow(row.row) << true << QStringList{"x=A"} << QStringList() << row.ini
                               << QStringList{"unchanged"} << QStringList{outside.arg(row.section, row.path)}
                               << QStringList();
    QTest::newRow("updater file that cannot be copied fails the run")
        << false << QStringList{"sub/b.txt=B"} << QStringList{"sub=a file where the directory goes"}
        << "[files]\nsub\\b.txt=$(B)::1\n"
        << QStringList{"unchanged"} << QStringList{"Could not copy '%I/sub/b.txt' to '%T/sub/b.txt'"}
        << QStringList();
}

void TestMakeDownloadReplaceList::compiles()
{
    QFETCH(bool, client);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, temp);
    QFETCH(QString, ini);
    QFETCH(QStringList, lists);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, tempAfter);

    QTemporaryDir root;
    const QString installDir = root.filePath("install");
    const QString tempDir = root.filePath("temp");
    QVERIFY(writeTree(installDir, installed));
    QVERIFY(writeTree(tempDir, temp));
    const QString iniName = productIniName(client);
    {
        QFile f(tempDir + "/" + iniName);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(withDigests(ini).toUtf8());
    }

    Configuration config;
    QVERIFY(config.parseCommandLineOptions(client ? QStringList{"update", "--clientupdate", "client", "7"}
                                                  : QStringList{"update", "update", "7"}));
    QVERIFY(config.initalizeStart(tempDir, installDir));
    m_labels.clear();
    // Splitting on "$(" and ")" yields every placeholder text, plus the text between placeholders;
    // those extra pieces get labels that no expected entry carries.
    for (const QString &text : QString(ini).remove('\n').split(QRegularExpression(R"(\$\(|\))")))
        m_labels.insert(digestOf(text), "$(" + text + ")");

    UpdateLists main;
    // A sentinel: on success describe(main) must equal the row's lists, so the task must have
    // replaced it, and on failure main must still hold exactly this entry.
    main.downloadList << DownloadEntry{"unchanged", "unchanged", QString(), 0};
    MakeDownloadReplaceListTaskSpecification task(&config, &main, nullptr, 0.05);
    QStringList seen;
    connect(&task, &TaskSpecification::message, [&seen](const QString &m) { seen << m; });
    task.execute();
    QTRY_VERIFY(task.state() != TaskSpecification::TASK_RUNNING);

    const bool succeeds = lists.value(0) != "unchanged";
    QCOMPARE(task.state(), succeeds ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    QCOMPARE(seen.value(0),
             QString("Compiling download and replace list for ") + (client ? "client" : "updater"));
    QCOMPARE(seen.mid(1),
             QStringList(messages).replaceInStrings("%I", installDir).replaceInStrings("%T", tempDir));
    if (succeeds)
        QCOMPARE(describe(main), lists);
    else
        QCOMPARE(describe(main), QStringList{"download unchanged unchanged - 0"});

    // Files in the temporary directory, minus the ini itself, must equal tempAfter or, when that
    // is empty, the tree written before the run, so such rows expect nothing written there.
    QStringList after = readTree(tempDir, QDir::Files);
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&iniName](const QString &entry) { return entry.startsWith(iniName + "="); }),
                after.end());
    QCOMPARE(after, tempAfter.isEmpty() ? temp : tempAfter);
}

// The window may close, deleting the session's tasks and configuration, while
// the lists are being compiled; the worker must go on with its own copies.
void TestMakeDownloadReplaceList::workerOutlivesItsTask()
{
    QTemporaryDir root;
    const QString installDir = root.filePath("install");
    const QString tempDir = root.filePath("temp");
    QVERIFY(writeTree(installDir, {"a.txt=A"}));
    QVERIFY(writeTree(tempDir, {}));
    {
        QFile f(tempDir + "/" + productIniName(false));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(withDigests("[files]\na.txt=$(A)::1\n").toUtf8());
    }
    UpdateLists main;
    HeldGlobalPool pool;
    {
        // Config and task exist only in this block, so both are destroyed before the held pool
        // lets the worker run.
        Configuration config;
        QVERIFY(config.parseCommandLineOptions({"update", "update", "7"}));
        QVERIFY(config.initalizeStart(tempDir, installDir));
        MakeDownloadReplaceListTaskSpecification task(&config, &main, nullptr, 0.05);
        task.execute();
    }
    pool.release();
    QCoreApplication::processEvents();

    // An updater's up-to-date file is copied for the new updater: the worker
    // ran, with the directories it was given.
    QFile copy(tempDir + "/a.txt");
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("A"));
    // a.txt matches its digest, so no entries are expected.
    QCOMPARE(describe(main), QStringList());
}

QTEST_GUILESS_MAIN(TestMakeDownloadReplaceList)
#include "testmakedownloadreplacelist.moc"

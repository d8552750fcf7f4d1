// Where vxpatch puts what it writes: whatever the output name holds, every
// command either leaves a complete output or nothing, and never replaces
// anything but a regular file.

#include "vxpatchprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace vxpatchprocess;

namespace {

// Deterministic filler: "word" plus a number below 100000, separated by spaces with roughly one
// newline in nine, cut to exactly `size` bytes. The same seed gives the same text on every run,
// and seeds 1 and 2 give texts unlike each other.
QByteArray randomText(quint32 seed, int size)
{
    QRandomGenerator rng(seed);
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += "word" + QByteArray::number(rng.bounded(100000)) + (rng.bounded(9) == 0 ? "\n" : " ");
    bytes.truncate(size);
    return bytes;
}

} // namespace

// Runs each vxpatch command with its output named "out" after making "out" a regular file, a link
// to a file, a link to the tool's own standard output, a directory, a dangling link, or a regular
// file on a disk that fills, and checks what is left. The inputs are made once in initTestCase and
// reused by every row.
class TestVxpatchOutput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void writesOnlyWhatItMay_data();
    void writesOnlyWhatItMay();
    void cleanup();

private:
    // Every row shares this one temporary directory; cleanup() clears the output names between
    // rows.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Runs vxpatch through the shell, with writes limited to `fileLimitKiB` when not 0
    // (a full disk for the file being written), and temporary files below tmp/.
    Result runLimited(const QStringList &arguments, int fileLimitKiB) const;

    QTemporaryDir m_dir;
};

Result TestVxpatchOutput::runLimited(const QStringList &arguments, int fileLimitKiB) const
{
    QProcess process;
    // The working directory is the test's directory, so the relative names in the arguments
    // resolve there.
    process.setWorkingDirectory(m_dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Pointing TMPDIR into the test directory lets each row check afterwards that no temporary
    // file was left.
    environment.insert("TMPDIR", path("tmp"));
    process.setProcessEnvironment(environment);
    // bash sets the limit, then execs vxpatch with $0 taken from VXPATCH_BINARY and "$@" from the
    // arguments, so the limit applies to vxpatch itself. An ignored SIGXFSZ stays ignored across
    // exec, so a write past the limit fails with an error rather than killing the process. Bash
    // counts ulimit -f in 1024-byte blocks.
    const QString limit =
        fileLimitKiB > 0 ? QString("ulimit -f %1; trap '' XFSZ; ").arg(fileLimitKiB) : QString();
    process.start("bash", QStringList{"-c", limit + "exec \"$0\" \"$@\"", VXPATCH_BINARY} + arguments);
    Result result;
    // On a timeout or a crash the Result is returned as default-constructed, with no output read.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void TestVxpatchOutput::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // tmp is the TMPDIR that runLimited gives vxpatch and must be empty after every row.
    QVERIFY(QDir(m_dir.path()).mkdir("tmp"));
    // Unlike each other, so that diffs and patches are several KiB.
    QVERIFY(writeFile(path("old"), randomText(1, 64 * 1024)));
    QVERIFY(writeFile(path("new"), randomText(2, 64 * 1024)));
    // These outputs are the inputs of unpack, applydiff and apply in the rows.
    QCOMPARE(runTool({"pack", "new", "packed"}, m_dir.path()).exitCode, 0);
    QCOMPARE(runTool({"diff", "old", "new", "diff"}, m_dir.path()).exitCode, 0);
    QCOMPARE(runTool({"mkpatch", "old", "new", "patch"}, m_dir.path()).exitCode, 0);
}

void TestVxpatchOutput::writesOnlyWhatItMay_data()
{
    QTest::addColumn<QStringList>("command"); // OUT stands for the output name
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("failure"); // the exit code when the command cannot write

    // Six commands times six targets make 36 rows; apply reports a failed write with 4, the other
    // commands with 1.
    const QList<QPair<QStringList, int>> commands{
        {{"pack", "new", "OUT"}, 1},           {{"unpack", "packed", "OUT"}, 1},
        {{"diff", "old", "new", "OUT"}, 1},    {{"applydiff", "old", "diff", "OUT"}, 1},
        {{"mkpatch", "old", "new", "OUT"}, 1}, {{"apply", "old", "patch", "OUT"}, 4}};
    for (const auto &command : commands)
        for (const QString target :
             {"regular file", "link to a file", "pipe", "directory", "dangling link", "full disk"})
            QTest::newRow(qPrintable(command.first[0] + " into " + target))
                << command.first << target << command.second;
}

void TestVxpatchOutput::writesOnlyWhatItMay()
{
    QFETCH(QStringList, command);
    QFETCH(QString, target);
    QFETCH(int, failure);

    // A reference run into "expected" gives the exact bytes that a successful run of this row must
    // produce.
    QStringList reference = command;
    reference.replaceInStrings("OUT", "expected");
    QCOMPARE(runTool(reference, m_dir.path()).exitCode, 0);
    const QByteArray expected = readFile(path("expected"));
    // The output has to exceed 2 KiB so that the 1 KiB limit of the full-disk row cuts the write
    // partway.
    QVERIFY(expected.size() > 2048);

    QDir dir(m_dir.path());
    // What is present before setup, plus the names the setup adds, is exactly what may be present
    // afterwards; "expected" stays listed because the reference run made it.
    QStringList leftOver =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    leftOver << "out";
    if (target == "link to a file")
        leftOver << "real";
    leftOver.removeDuplicates();
    // Sorted to compare with the listing taken at the end of the row.
    leftOver.sort();
    int fileLimitKiB = 0;
    if (target == "regular file" || target == "full disk") {
        QVERIFY(writeFile(path("out"), "keep me"));
        // The full-disk row starts from the same "keep me" file as the regular-file row, and only
        // it limits writes, to 1 KiB.
        fileLimitKiB = target == "full disk" ? 1 : 0;
    } else if (target == "link to a file") {
        QVERIFY(writeFile(path("real"), "keep me"));
        // The link is relative, so "out" points at "real" beside it, which must receive the output
        // while the link itself stays.
        QVERIFY(QFile::link("real", path("out")));
    } else if (target == "pipe") {
        // The tool's standard output, reached the way /dev/stdout reaches it.
        QVERIFY(QFile::link("/proc/self/fd/1", path("out")));
    } else if (target == "directory") {
        QVERIFY(dir.mkdir("out"));
    } else if (target == "dangling link") {
        // The link's target "nowhere" must not come into existence through the link.
        QVERIFY(QFile::link("nowhere", path("out")));
    }

    QStringList arguments = command;
    arguments.replaceInStrings("OUT", "out");
    const Result result = runLimited(arguments, fileLimitKiB);
    const QFileInfo out(path("out"));
    // The three targets that succeed: the output replaces a regular file, goes through a link into
    // the file it names, or lands on the tool's standard output.
    if (target == "regular file") {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY(out.isFile() && !out.isSymLink());
        QCOMPARE(readFile(path("out")), expected);
    } else if (target == "link to a file") {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(out.symLinkTarget(), path("real"));
        QCOMPARE(readFile(path("real")), expected);
    } else if (target == "pipe") {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY(out.isSymLink());
        // mkpatch reports on standard output after it wrote the patch.
        QVERIFY(result.out.startsWith(expected));
    } else if (target == "directory") {
        // The directory must remain and stay empty.
        QCOMPARE(result.exitCode, failure);
        QVERIFY2(result.err.contains("it is a directory"), result.err.constData());
        QVERIFY(out.isDir() && QDir(path("out")).isEmpty());
    } else if (target == "dangling link") {
        QCOMPARE(result.exitCode, failure);
        QVERIFY2(result.err.contains("it is a symbolic link to nothing"), result.err.constData());
        QVERIFY(out.isSymLink() && !QFileInfo::exists(path("nowhere")));
    } else if (target == "full disk") {
        // Besides the exit code, the old content must survive the failed write.
        QCOMPARE(result.exitCode, failure);
        QCOMPARE(readFile(path("out")), QByteArray("keep me"));
    }
    // Nothing else is left, neither beside the output nor in the temporary directory.
    QCOMPARE(dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), leftOver);
    QVERIFY(QDir(path("tmp")).isEmpty());
}

// Runs after each row. A link named "out" is never passed to removeRecursively, so the targets of
// the link rows are left alone; QFile::remove then deletes the link, file or emptied name, and
// "real" goes too.
void TestVxpatchOutput::cleanup()
{
    if (!QFileInfo(path("out")).isSymLink())
        QDir(path("out")).removeRecursively();
    QFile::remove(path("out"));
    QFile::remove(path("real"));
}

QTEST_GUILESS_MAIN(TestVxpatchOutput)
#include "testvxpatchoutput.moc"

// The ensemble patch commands of the vxpatch executable: mkpatch and apply.

#include "../disasm/elffixture.h"
#include "vxpatchprocess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace elffixture;
using namespace vxpatchprocess;

namespace {

// Builds an ELF image of `functions` small functions, each a call followed by 4 to 6 filler bytes
// and one closing byte, the filler count cycling with i % 3 so the function sizes differ. Call
// targets are ((i * 5) % functions) * 10 bytes past the section start: with 40 functions, i = 9
// calls offset (45 % 40) * 10 = 50. Because the count is a parameter, 40 and 43 give related old
// and new programs.
QByteArray x86Image(int functions)
{
    const uint32_t text = sectionAddress(1);
    QByteArray code;
    for (int i = 0; i < functions; ++i) {
        const uint32_t at = text + uint32_t(code.size());
        code += call(at, text + uint32_t(((i * 5) % functions) * 10));
        code += QByteArray(4 + i % 3, char(0x90)) + QByteArray(1, char(0xC3));
    }
    return elf32(3, {Section{SHT_PROGBITS, code}});
}

// ARM bl between word-aligned functions of three words each.
QByteArray armImage(int functions)
{
    const uint32_t text = sectionAddress(1);
    QByteArray code;
    for (int i = 0; i < functions; ++i) {
        const uint32_t at = text + uint32_t(code.size());
        // Each function is exactly 12 bytes, so every target is the start of a function.
        const uint32_t to = text + uint32_t(((i * 5) % functions) * 12);
        // The low 24 bits hold the word offset from the pc, which reads 8 bytes past the
        // instruction. With 40 functions, i = 1 sits at text + 12 and calls text + 60, giving (60
        // - 20) >> 2 = 10; i = 0 calls itself and gives -2, masked to 0xFFFFFE.
        code += le32(0xEB000000u | (((to - (at + 8)) >> 2) & 0xFFFFFFu));
        code += le32(0xE1A00000u) + le32(0xE12FFF1Eu); // nop; bx lr
    }
    return elf32(40, {Section{SHT_PROGBITS, code}});
}

} // namespace

// Runs vxpatch as a separate process on files in a temporary directory that init() replaces before
// every row, and checks exit codes, standard output and standard error.
class TestVxpatchEnsemble : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void makesAndAppliesPatches_data();
    void makesAndAppliesPatches();
    void exitsWithThePatchStatus_data();
    void exitsWithThePatchStatus();
    void refusesAnEmptyOldFileBothWays_data();
    void refusesAnEmptyOldFileBothWays();

private:
    // Names resolve inside the current row's temporary directory, so rows never see each other's
    // files.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Held by pointer so init() can replace it; releasing the previous directory deletes it with
    // its files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls init() before each test function and each of its data rows, so every row starts
// from an empty directory.
void TestVxpatchEnsemble::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestVxpatchEnsemble::makesAndAppliesPatches_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<QByteArray>("pairing");
    // The old and new programs sit behind headers of different lengths and differ by three
    // functions, so the pairing checked below has to find the ELF image inside each file. The 7 in
    // each expected pairing equals the length of "header ", the bytes before the old image.
    QTest::newRow("x86") << QByteArray("header ") + x86Image(40)
                         << QByteArray("header, longer ") + x86Image(43)
                         << QByteArray("EXE_ELF_32_X86 old 7+");
    // ARM programs are trimmed, which the patcher notes at DEBUG level.
    QTest::newRow("arm") << QByteArray("header ") + armImage(40)
                         << QByteArray("header, longer ") + armImage(43) << QByteArray("ELF_32_ARM old 7+");
}

void TestVxpatchEnsemble::makesAndAppliesPatches()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, pairing);
    QVERIFY(writeFile(path("old"), old));
    QVERIFY(writeFile(path("new"), added));

    // mkpatch takes the old file, the new file and the patch to write; its standard output reports
    // how many elements it paired and how.
    const Result made = runTool({"mkpatch", path("old"), path("new"), path("patch")});
    QCOMPARE(made.exitCode, 0);
    QVERIFY2(made.out.contains("1 paired"), made.out.constData());
    QVERIFY2(made.out.contains(pairing), made.out.constData());

    // apply rebuilds the new file from the old one and the patch; the result must equal the new
    // file byte for byte.
    const Result applied = runTool({"apply", path("old"), path("patch"), path("result")});
    QCOMPARE(applied.exitCode, 0);
    QCOMPARE(readFile(path("result")), added);
    // Standard error is for failures; a successful run leaves it empty.
    QCOMPARE(made.err, QByteArray());
    QCOMPARE(applied.err, QByteArray());
}

void TestVxpatchEnsemble::exitsWithThePatchStatus_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");

    // Each row gives a patch apply cannot use, the exit status expected and the status name apply
    // prints on standard error. The missing-patch row has an empty patch, which the test function
    // takes as "write no patch file".
    QTest::newRow("not a patch") << QByteArray("old") << QByteArray(1, '\x01') << 5
                                 << QByteArray("kNotAPatch (5)");
    QTest::newRow("wrong version") << QByteArray("old") << QByteArray("\xC3\xDE\xD5\x03\x87\xB7\xCB\x09", 8)
                                   << 6 << QByteArray("kWrongVersion (6)");
    // An empty old file is refused with status 4 although a patch file is present.
    QTest::newRow("empty old file") << QByteArray()
                                    << QByteArray("\xC3\xDE\xD5\x03\x88\xB7\xCB\x09\0\0\0", 11) << 4
                                    << QByteArray("kFileIoError (4)");
    QTest::newRow("missing patch") << QByteArray("old") << QByteArray() << 3
                                   << QByteArray("kPatchUnreadable (3)");
}

void TestVxpatchEnsemble::exitsWithThePatchStatus()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, patch);
    QFETCH(int, status);
    QFETCH(QByteArray, message);

    QVERIFY(writeFile(path("old"), old));
    // An empty patch column leaves the patch file uncreated, which is what gives the
    // unreadable-patch status 3.
    if (!patch.isEmpty())
        QVERIFY(writeFile(path("patch"), patch));
    const Result applied = runTool({"apply", path("old"), path("patch"), path("result")});
    QCOMPARE(applied.exitCode, status);
    QVERIFY2(applied.err.contains(message), applied.err.constData());
    // A failed apply leaves no partial result file behind.
    QVERIFY(!QFile::exists(path("result")));
}

// The updater maps the installed file to patch it, which an empty file cannot be:
// mkpatch makes no patch from one, and apply says why it cannot use one.
void TestVxpatchEnsemble::refusesAnEmptyOldFileBothWays_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");

    // mkpatch fails with 1 and apply with 4, yet both print the same explanation.
    QTest::newRow("mkpatch") << "mkpatch" << 1;
    QTest::newRow("apply") << "apply" << 4;
}

void TestVxpatchEnsemble::refusesAnEmptyOldFileBothWays()
{
    QFETCH(QString, command);
    QFETCH(int, exitCode);

    QVERIFY(writeFile(path("empty"), QByteArray()));
    QVERIFY(writeFile(path("new"), "new content"));
    QVERIFY(writeFile(path("old"), "old content"));
    // A real patch made from non-empty files, so apply's refusal can only come from the empty old
    // file.
    QCOMPARE(runTool({"mkpatch", path("old"), path("new"), path("patch")}).exitCode, 0);
    // mkpatch's second operand is the new file, apply's is the patch.
    const QString second = command == "mkpatch" ? path("new") : path("patch");
    const Result result = runTool({command, path("empty"), second, path("out")});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(
        result.err.contains(QString("vxpatch: %1 is empty; an ensemble patch cannot be applied to an empty "
                                    "file, ship the new file whole")
                                .arg(path("empty"))
                                .toLocal8Bit()),
        result.err.constData());
    // Neither command leaves an output file.
    QVERIFY(!QFileInfo::exists(path("out")));
}

QTEST_GUILESS_MAIN(TestVxpatchEnsemble)
#include "testvxpatchensemble.moc"

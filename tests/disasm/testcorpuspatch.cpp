/*
 * Runs the ensemble patcher over the release pairs listed in the corpus's pairs.tsv. Each pair
 * must yield a patch that takes the executable path without fallback and rebuilds the new file
 * byte for byte within its exact size. Each single file must also pack and unpack unchanged, and
 * must encode the same directly as through a stored instruction program. addPairs feeds all three
 * tests; without a corpus each test gets one row with empty paths and skips.
 */
#include "corpusdir.h"
#include "encodedprogram.h"
#include "ensembleapplier.h"
#include "ensemblepatchgenerator.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "patcherbytes.h"
#include "preprocessedfile.h"
#include "preprocessedfilepacker.h"
#include "streams.h"

#include <QtTest>

// Real executables from one release to the next: every pair of the corpus
// (fetched by ../shared/corpus/fetch.sh) must patch and pack exactly.
namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty array, which each test's non-empty check rejects.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The sanitizer build takes the small pairs only: the large ones would run for
// most of an hour there.
bool beyondSizeLimit(const QString &path)
{
    // A limit of 0 or below means no limit.
    const qint64 limit = VX_CORPUS_MAX_BYTES;
    return limit > 0 && QFileInfo(path).size() > limit;
}

const uint8_t *data(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

uint32_t directiveOf(const vxpatch::ByteSink &packed)
{
    vxpatch::ByteSource header(packed.Data(), packed.Length());
    // Reads the packed header's first three varints in the order magic, checksum, directive and
    // returns the third; each starts at 0.
    uint32_t magic = 0, checksum = 0, directive = 0;
    header.ReadVarint32(magic);
    header.ReadVarint32(checksum);
    header.ReadVarint32(directive);
    return directive;
}

} // namespace

class TestCorpusPatch : public QObject
{
    Q_OBJECT

private slots:
    void patchesReleasePairs_data();
    void patchesReleasePairs();
    void packsReleases_data();
    void packsReleases();
    void encodesDirectlyAsStored_data();
    void encodesDirectlyAsStored();

private:
    void addPairs(bool eachFile);
};

void TestCorpusPatch::addPairs(bool eachFile)
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("oldPath");
    QTest::addColumn<QString>("newPath");

    QFile pairs(corpusDir() + "/pairs.tsv");
    if (!pairs.open(QIODevice::ReadOnly)) {
        // A missing list still yields one row, with empty paths, so each test skips instead of
        // failing for want of data.
        QTest::newRow("no corpus") << QString() << QString() << QString();
        return;
    }
    // The first line is a header.
    pairs.readLine();
    while (!pairs.atEnd()) {
        const QStringList fields = QString::fromUtf8(pairs.readLine()).trimmed().split('\t');
        // Lines with fewer than five tab-separated fields are skipped. Field 0 names the row,
        // field 1 is the format, and fields 3 and 4 are the old and new files.
        if (fields.size() < 5)
            continue;
        const QString oldPath = corpusDir() + '/' + fields[3];
        const QString newPath = corpusDir() + '/' + fields[4];
        // For the single-file tests each file becomes its own row, given as both paths; only
        // oldPath is read there.
        if (eachFile) {
            QTest::newRow(qPrintable(fields[0] + " old")) << fields[1] << oldPath << oldPath;
            QTest::newRow(qPrintable(fields[0] + " new")) << fields[1] << newPath << newPath;
        } else {
            QTest::newRow(qPrintable(fields[0])) << fields[1] << oldPath << newPath;
        }
    }
}

void TestCorpusPatch::patchesReleasePairs_data()
{
    addPairs(false);
}

void TestCorpusPatch::patchesReleasePairs()
{
    QFETCH(QString, oldPath);
    QFETCH(QString, newPath);
    if (oldPath.isEmpty())
        QSKIP("no executable corpus (set VX_CORPUS_DIR)");
    // The limit is checked on the new file, whose size the applied result must reach.
    if (beyondSizeLimit(newPath))
        QSKIP("larger than this build's corpus limit");
    const QByteArray old = readFile(oldPath);
    const QByteArray added = readFile(newPath);
    QVERIFY(!old.isEmpty() && !added.isEmpty());

    vxpatch::ByteSink patch;
    vxpatch::EnsemblePatchSummary summary;
    QCOMPARE(vxpatch::GenerateEnsemblePatch(data(old), size_t(old.size()), data(added), size_t(added.size()),
                                            patch, &summary),
             vxpatch::kPatchOk);
    // The executable itself must take part, not only the final diff.
    QCOMPARE(int(summary.pairs.size()), 1);
    QVERIFY(!summary.fellBack);

    // The updater bounds every result by the size its list gives: a real
    // patch passes at exactly the new file's size.
    vxpatch::ByteSink result;
    result.SetLimit(size_t(added.size()));
    QCOMPARE(vxpatch::ApplyEnsemblePatchToBuffer(data(old), size_t(old.size()), patch.Data(), patch.Length(),
                                                 result),
             vxpatch::kPatchOk);
    QVERIFY(sinkBytes(result) == added);
}

void TestCorpusPatch::packsReleases_data()
{
    addPairs(true);
}

void TestCorpusPatch::packsReleases()
{
    QFETCH(QString, oldPath);
    if (oldPath.isEmpty())
        QSKIP("no executable corpus (set VX_CORPUS_DIR)");
    if (beyondSizeLimit(oldPath))
        QSKIP("larger than this build's corpus limit");
    const QByteArray file = readFile(oldPath);
    QVERIFY(!file.isEmpty());

    vxpatch::ByteSink packed;
    QVERIFY(vxpatch::WritePackedFile(file.constData(), size_t(file.size()), packed));
    // The packed header must pick the disassemble-and-diff directive for every corpus executable,
    // and unpacking bounded by the file's size must give the file back.
    QCOMPARE(directiveOf(packed), uint32_t(vxpatch::kDirectiveDisassembleAndDiff));
    vxpatch::ByteSink unpacked;
    QVERIFY(
        vxpatch::DecompressPreprocessedData(packed.Data(), packed.Length(), unpacked, size_t(file.size())));
    QVERIFY(sinkBytes(unpacked) == file);
}

void TestCorpusPatch::encodesDirectlyAsStored_data()
{
    addPairs(true);
}

// The applier encodes old elements without holding their instruction programs;
// patches made from stored programs must still apply.
void TestCorpusPatch::encodesDirectlyAsStored()
{
    QFETCH(QString, oldPath);
    if (oldPath.isEmpty())
        QSKIP("no executable corpus (set VX_CORPUS_DIR)");
    if (beyondSizeLimit(oldPath))
        QSKIP("larger than this build's corpus limit");
    const QByteArray file = readFile(oldPath);
    QVERIFY(!file.isEmpty());

    std::unique_ptr<vxpatch::InstructionProgram> program;
    QCOMPARE(vxpatch::DisassembleElement(file.constData(), size_t(file.size()), program), vxpatch::kPatchOk);
    // The stored program is encoded only after TrimLabels succeeds; EncodeElement instead works
    // from the raw file bytes.
    QVERIFY(program->TrimLabels());
    std::unique_ptr<vxpatch::EncodedProgram> stored = program->Encode();
    QVERIFY(stored);
    std::unique_ptr<vxpatch::EncodedProgram> direct;
    QCOMPARE(vxpatch::EncodeElement(file.constData(), size_t(file.size()), direct), vxpatch::kPatchOk);

    vxpatch::ByteSinkSet storedStreams;
    vxpatch::ByteSinkSet directStreams;
    QCOMPARE(stored->WriteTo(storedStreams), vxpatch::kPatchOk);
    QCOMPARE(direct->WriteTo(directStreams), vxpatch::kPatchOk);
    // Each of the kMaxStreams streams must match byte for byte, empty ones included.
    for (size_t i = 0; i < vxpatch::ByteSinkSet::kMaxStreams; ++i)
        QVERIFY(sinkBytes(directStreams.stream(i)) == sinkBytes(storedStreams.stream(i)));
}

// No QApplication object is created; these tests need no event loop.
QTEST_APPLESS_MAIN(TestCorpusPatch)
#include "testcorpuspatch.moc"

/*
 * Tests that build patches between old and new files with executables inside, then apply them and
 * check the result, the status and what the generator reports. Fixtures are x86 call chains
 * wrapped in ELF images and surrounded by deterministic noise, so every address and byte is
 * reproducible. Some tests disassemble two images and check which old label index each new label
 * ends up with. Others hand-craft patches: a varint header followed by one compressed stream set
 * of four streams (element list, parameter diff, program diff, final diff). These check each
 * failure status and that no output file is left behind. `init` gives every test function a fresh
 * temporary directory, which `applyFiles` uses for the old, patch and new files.
 */
#include "diffstreamgenerator.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "ensembleapplier.h"
#include "ensemblepatchgenerator.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "labelmatcher.h"
#include "lzmaioout.h"
#include "patcherbytes.h"
#include "programreferences.h"
#include "streams.h"

#include <QtTest>
#include <memory>

using namespace elffixture;

namespace {

// Address of section 1, where `x86Image` places its only code section; `callChain` and
// `callsAcrossAGap` compute call targets from it, so their code only calls function starts when
// placed in that section.
const uint32_t kText = sectionAddress(1);

// A view of the same bytes as unsigned; nothing is copied, so the pointer is only good while
// `bytes` lives and is not modified.
const uint8_t *data(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// A plain diff stream without header that turns `from` into `to`.
QByteArray diff(const QByteArray &from, const QByteArray &to)
{
    // An empty array on failure; no caller checks for it, so a failed diff would go into a patch
    // as an empty stream.
    vxpatch::ByteSink sink;
    if (!vxpatch::GenerateDiffStream(data(from), size_t(from.size()), data(to), size_t(to.size()),
                                     vxpatch::kDiffMethodPlain, false, sink))
        return QByteArray();
    return sinkBytes(sink);
}

// The serialized parameter set the applier predicts for n elements.
QByteArray predictedParameters(int n)
{
    // Each element gets one empty nested set, so n = 2 gives a set of two empty sets and n = 0 a
    // set with no substreams. Diffing this set against itself, as the callers do, yields a
    // parameter stream that changes nothing.
    vxpatch::ByteSinkSet set;
    for (int i = 0; i < n; ++i) {
        vxpatch::ByteSinkSet none;
        set.WriteSet(none);
    }
    vxpatch::ByteSink out;
    set.CopyTo(out);
    return sinkBytes(out);
}

// Stream i of the set receives streams[i], so the vector's order is the stream numbering; `CopyTo`
// flattens the set into the bytes that `craftPatch` compresses.
QByteArray serializedSet(const QVector<QByteArray> &streams)
{
    vxpatch::ByteSinkSet set;
    for (int i = 0; i < streams.size(); ++i)
        set.stream(size_t(i)).Write(streams[i].constData(), size_t(streams[i].size()));
    vxpatch::ByteSink out;
    set.CopyTo(out);
    return sinkBytes(out);
}

// Five varints in order: the magic and version that `rejectsBadHeaders` cuts short or alters, then
// the old-file checksum, the result checksum and the prediction.
// `checksTheOldFileBeforeDecompressing` reads exactly five varints to find where the body starts.
QByteArray header(uint32_t sourceChecksum, uint32_t targetChecksum, uint32_t prediction)
{
    return varint(7696195) + varint(20110216) + varint(sourceChecksum) + varint(targetChecksum) +
           varint(prediction);
}

uint32_t checksum(const QByteArray &bytes)
{
    return vxpatch::CalculateChecksum(bytes.constData(), size_t(bytes.size()));
}

// A patch for `old` with the given body streams, claiming `target` as its result.
QByteArray craftPatch(const QByteArray &old, const QByteArray &target, const QVector<QByteArray> &body)
{
    // The whole body is one LZMA2 block after the header, and the prediction is the old file's
    // size. Because the result checksum comes from `target` and not from running the body, a test
    // can claim a result that the body never produces.
    const QByteArray bodyBytes = serializedSet(body);
    vxpatch::ByteSink compressed;
    vxpatch::WriteLzma2Block(bodyBytes.constData(), size_t(bodyBytes.size()), compressed);
    return header(checksum(old), checksum(target), uint32_t(old.size())) + sinkBytes(compressed);
}

QByteArray elementList(const QVector<QVector<uint32_t>> &elements)
{
    // Layout: the count, then every kind, then every offset and length pair. For example, {{2,
    // 600, L}} gives varint(1) varint(2) varint(600) varint(L). Each inner vector needs at least
    // three entries.
    QByteArray list = varint(uint32_t(elements.size()));
    for (const QVector<uint32_t> &element : elements)
        list += varint(element[0]);
    for (const QVector<uint32_t> &element : elements)
        list += varint(element[1]) + varint(element[2]);
    return list;
}

// By default the patch with the executables paired, which these small
// fixtures would otherwise lose against the plain diff.
QByteArray generate(const QByteArray &old, const QByteArray &added,
                    vxpatch::EnsemblePatchSummary *summary = nullptr,
                    vxpatch::EnsemblePatchChoice choice = vxpatch::EnsemblePatchChoice::kPairedWhenItApplies)
{
    // Any status other than kPatchOk turns into an empty array, which is why callers check
    // `isEmpty`.
    vxpatch::ByteSink patch;
    if (vxpatch::GenerateEnsemblePatch(data(old), size_t(old.size()), data(added), size_t(added.size()),
                                       patch, summary, choice) != vxpatch::kPatchOk)
        return QByteArray();
    return sinkBytes(patch);
}

// x86 code: `functions` functions of different lengths, each calling the next
// two, after `prefix` bytes of filler.
QByteArray callChain(int functions, int prefix)
{
    // Starts are computed first because each call needs its target's address before it is emitted.
    // Function i takes 11 + i % 7 bytes: two 5-byte calls, i % 7 `nop`s and a `ret`. With prefix
    // 0, functions 0, 1 and 2 begin at kText, kText + 11 and kText + 23. The modulo makes the last
    // two functions call back to the first ones.
    QVector<uint32_t> starts;
    uint32_t at = kText + uint32_t(prefix);
    for (int i = 0; i < functions; ++i) {
        starts << at;
        at += 11 + uint32_t(i % 7);
    }
    // The filler is `nop`s, so shifting the chain by a prefix moves every function without
    // changing any call displacement.
    QByteArray code(prefix, char(0x90));
    for (int i = 0; i < functions; ++i) {
        code += call(starts[i], starts[(i + 1) % functions]);
        code += call(starts[i] + 5, starts[(i + 2) % functions]);
        code += QByteArray(i % 7, char(0x90)) + QByteArray(1, char(0xC3));
    }
    return code;
}

// x86 code: `functions` functions, each calling the next one and the last
// one, with `gap` bytes of filler after function `gapAfter`.
QByteArray callsAcrossAGap(int functions, int gapAfter, int gap)
{
    // Same layout as `callChain` with i % 5 filler; function `gapAfter` alone gets `gap` extra
    // bytes, which moves every later function. With gap 48 after function 100, functions 101 to
    // 199 move up by 48, and every call to the last function from functions 0 to 100 changes its
    // displacement.
    QVector<uint32_t> starts;
    uint32_t at = kText;
    for (int i = 0; i < functions; ++i) {
        starts << at;
        at += 11 + uint32_t(i % 5) + (i == gapAfter ? uint32_t(gap) : 0);
    }
    QByteArray code;
    for (int i = 0; i < functions; ++i) {
        code += call(starts[i], starts[(i + 1) % functions]);
        code += call(starts[i] + 5, starts[functions - 1]);
        code += QByteArray(i % 5 + (i == gapAfter ? gap : 0), char(0x90)) + QByteArray(1, char(0xC3));
    }
    return code;
}

QByteArray x86Image(const QByteArray &code)
{
    // The code becomes the only section of a 32-bit ELF image.
    return elf32(3, {Section{SHT_PROGBITS, code}});
}

// A file that no disassembler accepts.
QByteArray noise(int size, int seed)
{
    // The output depends only on the seed and the position, so noise(2000, 1) equals the first
    // 2000 bytes of noise(3000, 1). Each byte is the top byte of the state after one step.
    QByteArray bytes(size, '\0');
    uint32_t state = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

} // namespace

// Each private slot is a Qt test function, and each `_data` slot supplies the rows for the slot of
// the same name.
class TestEnsemblePatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void appliesGeneratedPatches_data();
    void appliesGeneratedPatches();
    void findsAnExecutableInsideAnEnsemble();
    void takesTheSmallerPatch_data();
    void takesTheSmallerPatch();
    void matchesLabelsOfMovedCode();
    void matchesLabelsOnlyUsedFromChangedCode();
    void matchesLabelsOfCodeMovedAgainstItsNeighbours();
    void keepsTheAddressesOfLabelsNoLongerUsed();
    void rejectsBadHeaders_data();
    void rejectsBadHeaders();
    void reportsFileErrors();
    void checksTheOldFileBeforeDecompressing();
    void writesNothingWhenTheResultChecksumDiffers();
    void reportsBodyFaults_data();
    void reportsBodyFaults();
    void stopsAtTheResultBound_data();
    void stopsAtTheResultBound();

private:
    QString write(const QString &name, const QByteArray &bytes);
    int applyFiles(const QByteArray &old, const QByteArray &patch, QByteArray *result = nullptr,
                   size_t maxNewSize = SIZE_MAX);

    // Replaced by `init` before each test function, so the files "old", "patch" and "new" never
    // carry over from another test function; rows of one data-driven function do share it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestEnsemblePatch::init()
{
    // Assigning a new directory destroys the previous one, which QTemporaryDir removes along with
    // its files by default.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestEnsemblePatch::write(const QString &name, const QByteArray &bytes)
{
    // An empty path on a failed open or a short write; callers pass it on unchecked, so the
    // failure shows up later as an apply error.
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

int TestEnsemblePatch::applyFiles(const QByteArray &old, const QByteArray &patch, QByteArray *result,
                                  size_t maxNewSize)
{
    const QString oldPath = write("old", old);
    const QString patchPath = write("patch", patch);
    const QString newPath = m_dir->filePath("new");
    // Without this removal, a "new" file left by an earlier row could be read back as this row's
    // output, and the "<no file>" marker would no longer prove that the applier wrote nothing.
    QFile::remove(newPath);
    // The paths go in as the platform's 8-bit file names; `maxNewSize` defaults to SIZE_MAX, which
    // `stopsAtTheResultBound` uses to mean no bound.
    const int status = vxpatch::ApplyEnsemblePatch(QFile::encodeName(oldPath).constData(),
                                                   QFile::encodeName(patchPath).constData(),
                                                   QFile::encodeName(newPath).constData(), maxNewSize);
    // A missing result file reads back as "<no file>", a marker that no generated result in these
    // tests equals.
    if (result != nullptr) {
        QFile file(newPath);
        *result = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }
    return status;
}

void TestEnsemblePatch::appliesGeneratedPatches_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("added");
    // The number of old and new executables that the generator pairs, as counted in the summary.
    QTest::addColumn<int>("pairs");

    const QByteArray oldImage = x86Image(callChain(40, 0));
    // One more function and a 7-byte prefix, so every function address and most call displacements
    // change.
    const QByteArray movedImage = x86Image(callChain(41, 7));
    QTest::newRow("x86 code moved") << oldImage << movedImage << 1;
    QTest::newRow("x64 code moved") << elf64({Section{SHT_PROGBITS, callChain(40, 0)}})
                                    << elf64({Section{SHT_PROGBITS, callChain(40, 12)}}) << 1;
    // The new file begins with the old file's first 2000 bytes, but neither contains an
    // executable, so nothing is paired.
    QTest::newRow("no executable") << noise(3000, 1) << noise(2000, 1) + noise(900, 2) << 0;
    QTest::newRow("executable removed") << oldImage << noise(500, 3) << 0;
    // An empty new file must still give a patch that applies to an empty result.
    QTest::newRow("empty result") << oldImage << QByteArray() << 0;
    QTest::newRow("identical") << oldImage << oldImage << 1;
    // Each pair encodes its old element again: pairs stop where the applier's
    // share of the old file ends, and the final diff carries the other copies.
    QTest::newRow("one old executable for six new copies") << oldImage << movedImage.repeated(6) << 4;
}

void TestEnsemblePatch::appliesGeneratedPatches()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, added);
    QFETCH(int, pairs);

    vxpatch::EnsemblePatchSummary summary;
    // Uses the default choice, so a pair is used whenever one is found, even for these small
    // images.
    const QByteArray patch = generate(old, added, &summary);
    QVERIFY(!patch.isEmpty());
    QCOMPARE(int(summary.pairs.size()), pairs);
    QVERIFY(!summary.fellBack);
    QByteArray result;
    QCOMPARE(applyFiles(old, patch, &result), int(vxpatch::kPatchOk));
    QCOMPARE(result, added);

    // The new file gets room for its bytes and no more: a large buffer gets
    // huge pages, so room beyond them would be resident as well.
    vxpatch::ByteSink buffer;
    // The same patch applied in memory must give the same status as the file-based path.
    QCOMPARE(vxpatch::ApplyEnsemblePatchToBuffer(data(old), size_t(old.size()), data(patch),
                                                 size_t(patch.size()), buffer),
             vxpatch::kPatchOk);
    QCOMPARE(buffer.Capacity(), buffer.Length());
}

void TestEnsemblePatch::findsAnExecutableInsideAnEnsemble()
{
    const QByteArray oldImage = x86Image(callChain(30, 0));
    const QByteArray newImage = x86Image(callChain(31, 3));
    // The 333 and 100 bytes of noise in front of the images are the offsets the summary must
    // report, so the executable has to be found inside the file and not assumed at offset 0.
    const QByteArray old = noise(333, 4) + oldImage + noise(50, 5);
    const QByteArray added = noise(100, 6) + newImage + noise(70, 7);
    vxpatch::EnsemblePatchSummary summary;
    const QByteArray patch = generate(old, added, &summary);
    QCOMPARE(int(summary.pairs.size()), 1);
    QCOMPARE(summary.pairs[0].type, vxpatch::EXE_ELF_32_X86);
    QCOMPARE(summary.pairs[0].oldOffset, size_t(333));
    QCOMPARE(summary.pairs[0].oldLength, size_t(oldImage.size()));
    QCOMPARE(summary.pairs[0].newOffset, size_t(100));
    QByteArray result;
    QCOMPARE(applyFiles(old, patch, &result), int(vxpatch::kPatchOk));
    QCOMPARE(result, added);
}

void TestEnsemblePatch::takesTheSmallerPatch_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<bool>("plainDiffChosen");

    // 200 functions with no gap: the base image for both rows.
    const QByteArray oldImage = x86Image(callsAcrossAGap(200, 100, 0));
    QTest::newRow("identical: the plain diff is smaller") << oldImage << oldImage << true;
    // Every call before the gap changes its displacement, which only the labels hide.
    QTest::newRow("calls across a new gap: the paired patch is smaller")
        << oldImage << x86Image(callsAcrossAGap(200, 100, 48)) << false;
}

void TestEnsemblePatch::takesTheSmallerPatch()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, added);
    QFETCH(bool, plainDiffChosen);

    vxpatch::EnsemblePatchSummary summary;
    // kSmaller builds both patches and keeps the smaller one, recording both sizes in the summary.
    const QByteArray patch = generate(old, added, &summary, vxpatch::EnsemblePatchChoice::kSmaller);
    QVERIFY(!patch.isEmpty());
    QCOMPARE(summary.plainDiffChosen, plainDiffChosen);
    QCOMPARE(summary.pairs.size(), size_t(1));
    QVERIFY(!summary.fellBack);
    QVERIFY(summary.ensemblePatchSize != 0);
    if (plainDiffChosen)
        QVERIFY(summary.plainPatchSize != 0 && summary.plainPatchSize < summary.ensemblePatchSize);
    // The returned patch must be exactly the one the summary says was chosen.
    QCOMPARE(size_t(patch.size()), plainDiffChosen ? summary.plainPatchSize : summary.ensemblePatchSize);
    QByteArray result;
    QCOMPARE(applyFiles(old, patch, &result), int(vxpatch::kPatchOk));
    QCOMPARE(result, added);
}

void TestEnsemblePatch::matchesLabelsOfMovedCode()
{
    // All code moves up by 16 bytes: every call target keeps its old label's index.
    const QByteArray oldImage = x86Image(callChain(40, 0));
    // The prefix of 16 nops moves every function up by 16 bytes while keeping all call
    // displacements.
    const QByteArray newImage = x86Image(callChain(40, 16));
    const std::unique_ptr<vxpatch::InstructionProgram> oldProgram = programreferences::disassemble(oldImage);
    const std::unique_ptr<vxpatch::InstructionProgram> newProgram = programreferences::disassemble(newImage);
    QVERIFY(oldProgram && newProgram);
    // One label for each of the 40 function starts, since every function is the target of some
    // call.
    QCOMPARE(newProgram->rel32_labels().size(), size_t(40));
    // Without matching the indexes already agree by address order; scramble them first.
    for (const vxpatch::Instruction *instruction : newProgram->instructions()) {
        if (instruction->label != nullptr)
            instruction->label->index = 1000 - instruction->label->index;
    }
    QVERIFY(vxpatch::MatchLabels(*oldProgram, *newProgram));
    for (const auto &entry : newProgram->rel32_labels()) {
        // A new label at address A stands for the old label at A - 16, because the whole chain
        // moved up by 16.
        auto old = oldProgram->rel32_labels().find(entry.first - 16);
        QVERIFY2(old != oldProgram->rel32_labels().end(), qPrintable(QString::number(entry.first, 16)));
        QCOMPARE(entry.second.index, old->second.index);
    }
}

// Noise without bytes that the x86 scan could take for a branch.
QByteArray branchFreeNoise(int size, int seed)
{
    // The mask catches both 0xE8 and 0xE9, and 0x0F is replaced as well; all of them become 0x11.
    QByteArray bytes = noise(size, seed);
    for (int i = 0; i < bytes.size(); ++i) {
        if ((uchar(bytes[i]) & 0xFE) == 0xE8 || uchar(bytes[i]) == 0x0F)
            bytes[i] = 0x11;
    }
    return bytes;
}

// Call chain code with a lone `ret` at `lone` (an offset into the chain) that
// only a call inside `changed`, a block of other bytes after the chain, uses;
// without `callsLone` five `nop`s stand in for that call.
QByteArray withLoneTarget(int prefix, int seed, uint32_t *loneRva, bool callsLone = true)
{
    // The lone `ret` sits right after the chain, then comes 40 + seed bytes of branch-free noise,
    // and then the call to it. That call's own address is kText plus the code size at that point,
    // so the noise length decides both the call's place and its displacement.
    QByteArray code = callChain(30, prefix);
    *loneRva = kText + uint32_t(code.size());
    code += QByteArray(1, char(0xC3));
    code += branchFreeNoise(40 + seed, seed);
    code += callsLone ? call(kText + uint32_t(code.size()), *loneRva) : QByteArray(5, char(0x90));
    return x86Image(code);
}

void TestEnsemblePatch::matchesLabelsOnlyUsedFromChangedCode()
{
    uint32_t oldLone = 0;
    uint32_t newLone = 0;
    const QByteArray oldImage = withLoneTarget(0, 1, &oldLone);
    // A different prefix and seed move the lone `ret` and change both the length and the bytes of
    // the noise around its only caller, so nothing near the call matches the old version.
    const QByteArray newImage = withLoneTarget(24, 2, &newLone);
    const std::unique_ptr<vxpatch::InstructionProgram> oldProgram = programreferences::disassemble(oldImage);
    const std::unique_ptr<vxpatch::InstructionProgram> newProgram = programreferences::disassemble(newImage);
    QVERIFY(oldProgram && newProgram);
    // Give the lone label an index that no old label has, so that only matching can fix it.
    for (const vxpatch::Instruction *instruction : newProgram->instructions()) {
        if (instruction->label != nullptr && instruction->label->rva == newLone)
            instruction->label->index = 999;
    }
    QVERIFY(vxpatch::MatchLabels(*oldProgram, *newProgram));
    QCOMPARE(newProgram->rel32_labels().at(newLone).index, oldProgram->rel32_labels().at(oldLone).index);
}

// A function body `lone` (64 bytes ending in `ret`) placed before or after a
// call chain, and called once from the middle of changed code after both.
QByteArray withMovedFunction(bool loneFirst, int seed, uint32_t *loneRva)
{
    // 63 branch-free bytes and a `ret`, so the function contains no call that could tie it to a
    // label.
    const QByteArray lone = branchFreeNoise(63, 7) + QByteArray(1, char(0xC3));
    const QByteArray chain = callChain(30, 0);
    QByteArray code;
    if (loneFirst) {
        *loneRva = kText;
        // The chain's calls are position dependent: build it where it will stand.
        code = lone + callChain(30, lone.size()).mid(lone.size());
    } else {
        code = chain;
        *loneRva = kText + uint32_t(code.size());
        code += lone;
    }
    code += branchFreeNoise(40, seed);
    // The call to `lone` lies between two blocks of noise whose seeds differ between versions, so
    // the caller's surroundings do not line up.
    code += call(kText + uint32_t(code.size()), *loneRva);
    code += branchFreeNoise(40, seed + 1);
    return x86Image(code);
}

void TestEnsemblePatch::matchesLabelsOfCodeMovedAgainstItsNeighbours()
{
    // The function moved from behind the chain to before it, and its only
    // caller changed: neither a reference nor the neighbours' shift tells its
    // old label, but its own bytes align with their old place.
    uint32_t oldLone = 0;
    uint32_t newLone = 0;
    // In the old version the function follows the chain; the new version, with other seeds, puts
    // it first.
    const QByteArray oldImage = withMovedFunction(false, 1, &oldLone);
    const QByteArray newImage = withMovedFunction(true, 3, &newLone);
    const std::unique_ptr<vxpatch::InstructionProgram> oldProgram = programreferences::disassemble(oldImage);
    const std::unique_ptr<vxpatch::InstructionProgram> newProgram = programreferences::disassemble(newImage);
    QVERIFY(oldProgram && newProgram);
    // Both versions must actually have a label at the function's start, or the comparison below
    // would check nothing.
    QVERIFY(oldProgram->rel32_labels().count(oldLone) && newProgram->rel32_labels().count(newLone));
    QVERIFY(vxpatch::MatchLabels(*oldProgram, *newProgram));
    QCOMPARE(newProgram->rel32_labels().at(newLone).index, oldProgram->rel32_labels().at(oldLone).index);
}

void TestEnsemblePatch::keepsTheAddressesOfLabelsNoLongerUsed()
{
    // The new version moved up by 24 bytes and no longer calls the lone `ret`:
    // its old index goes to that `ret`'s new address instead of repeating the
    // address listed before it.
    uint32_t oldLone = 0;
    uint32_t newLone = 0;
    const QByteArray oldImage = withLoneTarget(0, 1, &oldLone);
    // The same seed keeps the noise identical, but without the call the new program has no label
    // at `newLone`.
    const QByteArray newImage = withLoneTarget(24, 1, &newLone, false);
    const std::unique_ptr<vxpatch::InstructionProgram> oldProgram = programreferences::disassemble(oldImage);
    const std::unique_ptr<vxpatch::InstructionProgram> newProgram = programreferences::disassemble(newImage);
    QVERIFY(oldProgram && newProgram);
    // Before matching the new program has no label at that address, so the one found afterwards
    // was added by `MatchLabels`.
    QVERIFY(!newProgram->rel32_labels().count(newLone));
    QVERIFY(vxpatch::MatchLabels(*oldProgram, *newProgram));
    const auto filled = newProgram->rel32_labels().find(newLone);
    QVERIFY(filled != newProgram->rel32_labels().end());
    QCOMPARE(filled->second.index, oldProgram->rel32_labels().at(oldLone).index);
    // After encoding, `rel32_rvas` maps each label index to its address; index 0 at the filled
    // label must give back `newLone`.
    const std::unique_ptr<vxpatch::EncodedProgram> encoded = newProgram->Encode();
    QVERIFY(encoded);
    QCOMPARE(encoded->rel32_rvas().at(size_t(filled->second.index)), newLone);
}

void TestEnsemblePatch::rejectsBadHeaders_data()
{
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<int>("status");

    // One byte of value 1 cannot start the magic.
    QTest::newRow("one byte 01") << QByteArray(1, '\x01') << int(vxpatch::kNotAPatch);
    QTest::newRow("magic cut short") << QByteArray("\xC3\xDE", 2) << int(vxpatch::kNotAPatch);
    QTest::newRow("version 20110215") << varint(7696195) + varint(20110215) << int(vxpatch::kWrongVersion);
    QTest::newRow("version missing") << varint(7696195) << int(vxpatch::kWrongVersion);
    // The magic and version are accepted, and the status changes from a wrong version to a corrupt
    // patch because the checksums are missing.
    QTest::newRow("ends after the version")
        << varint(7696195) + varint(20110216) << int(vxpatch::kCorruptPatch);
    QTest::newRow("ends before the prediction")
        << varint(7696195) + varint(20110216) + varint(1) + varint(2) << int(vxpatch::kCorruptPatch);
}

void TestEnsemblePatch::rejectsBadHeaders()
{
    QFETCH(QByteArray, patch);
    QFETCH(int, status);
    QByteArray result;
    // These patches never get past the header, so the content of the old file does not matter.
    QCOMPARE(applyFiles("old file", patch, &result), status);
    QCOMPARE(result, QByteArray("<no file>"));
}

void TestEnsemblePatch::reportsFileErrors()
{
    const QByteArray old = noise(100, 8);
    // The patch is made for a 100-byte old file, so applying it to an empty file must fail.
    const QByteArray patch = generate(old, noise(120, 9));
    const QString oldPath = write("old", old);
    const QString emptyPath = write("empty", QByteArray());
    const QString patchPath = write("patch", patch);
    const QByteArray newPath = QFile::encodeName(m_dir->filePath("new"));

    // The patch path names a file that was never written.
    QCOMPARE(int(vxpatch::ApplyEnsemblePatch(QFile::encodeName(oldPath).constData(),
                                             QFile::encodeName(m_dir->filePath("missing")).constData(),
                                             newPath.constData())),
             int(vxpatch::kPatchUnreadable));
    QCOMPARE(int(vxpatch::ApplyEnsemblePatch(QFile::encodeName(emptyPath).constData(),
                                             QFile::encodeName(patchPath).constData(), newPath.constData())),
             int(vxpatch::kFileIoError));
    // A failed apply must not leave a partial "new" file behind.
    QVERIFY(!QFile::exists(m_dir->filePath("new")));
    // The parent directories do not exist, so the result cannot be created.
    const QByteArray unwritable = QFile::encodeName(m_dir->filePath("no/such/dir/new"));
    QCOMPARE(
        int(vxpatch::ApplyEnsemblePatch(QFile::encodeName(oldPath).constData(),
                                        QFile::encodeName(patchPath).constData(), unwritable.constData())),
        int(vxpatch::kFileIoError));
}

void TestEnsemblePatch::checksTheOldFileBeforeDecompressing()
{
    QByteArray old = x86Image(callChain(20, 0));
    const QByteArray patch = generate(old, x86Image(callChain(21, 0)));
    // Flipping the lowest bit of the middle byte after generating the patch makes the old file's
    // checksum differ from the one in the header.
    old[old.size() / 2] = char(old[old.size() / 2] ^ 1);
    // The body is replaced by garbage: only a check before decompressing explains status 8.
    vxpatch::ByteSource reader(patch.constData(), size_t(patch.size()));
    uint32_t field = 0;
    for (int i = 0; i < 5; ++i)
        QVERIFY(reader.ReadVarint32(field));
    // The header is exactly the bytes taken by the five varints; `Offset` after the fifth read is
    // its length.
    const QByteArray headerOnly = patch.left(int(reader.Offset()));
    QCOMPARE(applyFiles(old, patch), int(vxpatch::kChecksumMismatch));
    QByteArray result;
    // Twenty 0xFF bytes are not a valid compressed body, so the checksum status can only come from
    // a check made before decompression.
    QCOMPARE(applyFiles(old, headerOnly + QByteArray(20, '\xFF'), &result), int(vxpatch::kChecksumMismatch));
    QCOMPARE(result, QByteArray("<no file>"));
}

void TestEnsemblePatch::writesNothingWhenTheResultChecksumDiffers()
{
    const QByteArray old = noise(400, 10);
    const QByteArray wanted = noise(300, 11);
    QByteArray claimed = wanted;
    // XOR with 0x55 changes the first byte, so the header claims a result that differs from what
    // the body produces.
    claimed[0] = char(claimed[0] ^ 0x55);
    const QByteArray patch =
        craftPatch(old, claimed,
                   {elementList({}), diff(predictedParameters(0), predictedParameters(0)),
                    diff(predictedParameters(0), predictedParameters(0)), diff(old, wanted)});
    QByteArray result;
    QCOMPARE(applyFiles(old, patch, &result), int(vxpatch::kChecksumMismatch));
    QCOMPARE(result, QByteArray("<no file>"));
    // The same body with the right checksum applies.
    const QByteArray good =
        craftPatch(old, wanted,
                   {elementList({}), diff(predictedParameters(0), predictedParameters(0)),
                    diff(predictedParameters(0), predictedParameters(0)), diff(old, wanted)});
    QCOMPARE(applyFiles(old, good, &result), int(vxpatch::kPatchOk));
    QCOMPARE(result, wanted);
}

void TestEnsemblePatch::reportsBodyFaults_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<int>("status");

    // `ensemble` is 600 bytes of noise followed by the image, so an element {2, 600, image size}
    // covers the image exactly.
    const QByteArray old = noise(600, 12);
    const QByteArray image = x86Image(callChain(10, 0));
    const QByteArray ensemble = old + image;
    // Used as the prediction field in hand-written headers; `craftPatch` writes the same value for
    // `ensemble`.
    const uint32_t size = uint32_t(ensemble.size());
    const QByteArray params0 = diff(predictedParameters(0), predictedParameters(0));
    const QByteArray params1 = diff(predictedParameters(1), predictedParameters(1));
    const QByteArray empty0 = diff(predictedParameters(0), predictedParameters(0));
    auto patch = [&](const QVector<QByteArray> &body) { return craftPatch(ensemble, ensemble, body); };

    // The body bytes are not an LZMA2 block, so decompression fails.
    QTest::newRow("body is no LZMA2 block")
        << ensemble << header(checksum(ensemble), checksum(ensemble), size) + QByteArray("\x30\x05garbage")
        << int(vxpatch::kStreamError);
    {
        vxpatch::ByteSink block;
        // A valid block whose content is not a serialized stream set.
        vxpatch::WriteLzma2Block("not a set", 9, block);
        QTest::newRow("body is no stream set")
            << ensemble << header(checksum(ensemble), checksum(ensemble), size) + sinkBytes(block)
            << int(vxpatch::kCorruptPatch);
    }
    // Kind 2 is the kind used for the image throughout; 0 and 8 are refused with the same status.
    QTest::newRow("element kind 0") << ensemble << patch({elementList({{0, 600, uint32_t(image.size())}})})
                                    << 7;
    QTest::newRow("element kind 8") << ensemble << patch({elementList({{8, 600, uint32_t(image.size())}})})
                                    << 7;
    // A count of 3 with only one kind after it.
    QTest::newRow("element count beyond the list") << ensemble << patch({varint(3) + varint(2)}) << 7;
    // A few bytes on the wire may decompress to millions of valid kinds: more
    // elements than the old file could hold, or than the list has bytes for,
    // fail before any is set up.
    const uint32_t tooMany = uint32_t(4 * ensemble.size() / 32 + 1);
    QTest::newRow("more elements than the old file could hold")
        << ensemble
        << patch({varint(tooMany) + QByteArray(int(tooMany), '\x02') +
                  (varint(0) + varint(32)).repeated(int(tooMany))})
        << 7;
    // 100 kinds and no bounds for any of them.
    QTest::newRow("more elements than the list has bytes for")
        << ensemble << patch({varint(100) + QByteArray(100, '\x02')}) << 7;
    // Every repetition of an element is encoded once more.
    QVector<QVector<uint32_t>> repeated(100, {2, 600, uint32_t(image.size())});
    // 100 copies of the whole image, each with matching parameters, so only the repetition can be
    // refused.
    QTest::newRow("element repeated beyond a few times the old file")
        << ensemble
        << patch({elementList(repeated), diff(predictedParameters(100), predictedParameters(100))}) << 7;
    QTest::newRow("bytes after the element list")
        << ensemble << patch({elementList({{2, 600, uint32_t(image.size())}}) + varint(0)}) << 7;
    QTest::newRow("element beyond the old file")
        << ensemble << patch({elementList({{2, 600, uint32_t(image.size()) + 1}})}) << 12;
    QTest::newRow("element offset beyond the old file")
        << ensemble << patch({elementList({{2, size + 1, 0}})}) << 12;
    // One element with kind and offset but no length.
    QTest::newRow("element bounds missing") << ensemble << patch({varint(1) + varint(2) + varint(600)}) << 12;
    QTest::newRow("parameter diff missing")
        << ensemble << patch({elementList({{2, 600, uint32_t(image.size())}})}) << int(vxpatch::kPatchFailed);
    QTest::newRow("element no executable")
        << ensemble << patch({elementList({{2, 0, 600}}), params1}) << int(vxpatch::kNoDisassembler);
    // A pointer inside its own relocation section is never consumed by the walk.
    const QByteArray broken = elf32(3, {Section{SHT_PROGBITS, QByteArray(16, char(0x90))},
                                        Section{SHT_REL, rel(sectionAddress(2) + 8, 8) + rel(0, 0), 8},
                                        Section{SHT_PROGBITS, le32(0)}});
    QTest::newRow("element does not disassemble")
        << broken << craftPatch(broken, broken, {elementList({{2, 0, uint32_t(broken.size())}}), params1})
        << int(vxpatch::kDisassemblyFailed);
    // Parameters for an element that takes none.
    {
        vxpatch::ByteSinkSet outer;
        vxpatch::ByteSinkSet inner;
        // A varint 1 in the element's parameter set, where an empty set is expected.
        inner.stream(0).WriteVarint32(1);
        outer.WriteSet(inner);
        vxpatch::ByteSink bytes;
        outer.CopyTo(bytes);
        QTest::newRow("parameters given") << ensemble
                                          << patch({elementList({{2, 600, uint32_t(image.size())}}),
                                                    diff(predictedParameters(1), sinkBytes(bytes))})
                                          << int(vxpatch::kPatchFailed);
    }
    QTest::newRow("parameters left over")
        << ensemble
        << patch({elementList({{2, 600, uint32_t(image.size())}}),
                  diff(predictedParameters(1), serializedSet({varint(0) + varint(0)}))})
        << int(vxpatch::kStreamNotConsumed);
    QTest::newRow("corrected parameters are no set")
        << ensemble << patch({elementList({}), diff(predictedParameters(0), "junk")})
        << int(vxpatch::kStreamError);
    // Two streams only: the program diff and the final diff are both missing.
    QTest::newRow("program diff missing") << ensemble << patch({elementList({}), params0}) << 2;
    QTest::newRow("final diff missing") << ensemble << patch({elementList({}), params0, empty0}) << 2;

    // Corrected encoded programs: stream 2 turns the transformed set into these.
    vxpatch::ByteSinkSet transformedSet;
    {
        // The same steps as for the old element, disassemble, trim labels and encode, produce what
        // the applier feeds to stream 2; diff(transformed, X) then makes that stream yield X.
        std::unique_ptr<vxpatch::InstructionProgram> program;
        vxpatch::DisassembleElement(image.constData(), size_t(image.size()), program);
        // Trimming changes the labels and so the encoded streams; the untrimmed programs built
        // below therefore differ from `transformed`.
        program->TrimLabels();
        vxpatch::ByteSinkSet streams;
        program->Encode()->WriteTo(streams);
        transformedSet.WriteSet(streams);
    }
    vxpatch::ByteSink transformedBytes;
    transformedSet.CopyTo(transformedBytes);
    const QByteArray transformed = sinkBytes(transformedBytes);
    const QByteArray oneElement = elementList({{2, 600, uint32_t(image.size())}});
    QTest::newRow("encoded program unreadable")
        << ensemble << patch({oneElement, params1, diff(transformed, predictedParameters(1))})
        << int(vxpatch::kBadEncodedProgram);
    {
        // ops hold one rel32 but there is no label index for it.
        vxpatch::ByteSinkSet program;
        program.stream(0).WriteVarint32(0);
        program.stream(0).WriteVarint32(0);
        program.stream(1).WriteVarint32(1);
        program.stream(1).WriteVarint32(3);
        for (size_t i : {2u, 3u, 4u, 5u, 6u, 7u})
            program.stream(i).WriteVarint32(0);
        vxpatch::ByteSinkSet outer;
        outer.WriteSet(program);
        vxpatch::ByteSink bytes;
        outer.CopyTo(bytes);
        QTest::newRow("encoded program does not assemble")
            << ensemble << patch({oneElement, params1, diff(transformed, sinkBytes(bytes))})
            << int(vxpatch::kAssemblyFailed);
    }
    {
        // The program reads its streams 0 to 8; a byte in stream 9 stays unread.
        std::unique_ptr<vxpatch::InstructionProgram> program;
        // Untrimmed and otherwise valid; only the extra byte in stream 9 makes it fail.
        vxpatch::DisassembleElement(image.constData(), size_t(image.size()), program);
        vxpatch::ByteSinkSet streams;
        program->Encode()->WriteTo(streams);
        streams.stream(9).WriteVarint32(0);
        vxpatch::ByteSinkSet outer;
        outer.WriteSet(streams);
        vxpatch::ByteSink bytes;
        outer.CopyTo(bytes);
        QTest::newRow("program stream left over")
            << ensemble << patch({oneElement, params1, diff(transformed, sinkBytes(bytes))})
            << int(vxpatch::kStreamNotConsumed);
    }
    {
        vxpatch::ByteSinkSet outer;
        // Two complete encoded programs for a list with one element; the second is never read.
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<vxpatch::InstructionProgram> program;
            vxpatch::DisassembleElement(image.constData(), size_t(image.size()), program);
            vxpatch::ByteSinkSet streams;
            program->Encode()->WriteTo(streams);
            outer.WriteSet(streams);
        }
        vxpatch::ByteSink bytes;
        outer.CopyTo(bytes);
        QTest::newRow("more programs than elements")
            << ensemble << patch({oneElement, params1, diff(transformed, sinkBytes(bytes))})
            << int(vxpatch::kStreamNotConsumed);
    }
}

void TestEnsemblePatch::reportsBodyFaults()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, patch);
    QFETCH(int, status);
    QByteArray result;
    QCOMPARE(applyFiles(old, patch, &result), status);
    QCOMPARE(result, QByteArray("<no file>"));
}

void TestEnsemblePatch::stopsAtTheResultBound_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<qint64>("maxNewSize");
    QTest::addColumn<int>("status");

    const QByteArray old = x86Image(callChain(40, 0));
    // Generated without a bound, so the bound only matters when applying.
    const QByteArray added = x86Image(callChain(41, 7));
    const QByteArray patch = generate(old, added);
    QTest::newRow("exactly the bound") << old << patch << qint64(added.size()) << int(vxpatch::kPatchOk);
    // One byte less than the result, so the last write must be refused.
    QTest::newRow("a byte past the bound")
        << old << patch << qint64(added.size() - 1) << int(vxpatch::kPatchFailed);

    // A final diff whose 16 MiB of zeros take a few kilobytes on the wire.
    const QByteArray zeros(16 << 20, '\0');
    vxpatch::ByteSink bomb;
    QVERIFY(vxpatch::GenerateDiffStream(data(old), size_t(old.size()), data(zeros), size_t(zeros.size()),
                                        vxpatch::kDiffMethodLzma2Blocks, false, bomb));
    const QVector<QByteArray> bombBody{elementList({}), diff(predictedParameters(0), predictedParameters(0)),
                                       diff(predictedParameters(0), predictedParameters(0)), sinkBytes(bomb)};
    QTest::newRow("final diff larger than the bound")
        << old << craftPatch(old, zeros, bombBody) << qint64(1 << 20) << int(vxpatch::kPatchFailed);
    // -1 becomes SIZE_MAX in `stopsAtTheResultBound`, so the same body applies in full.
    QTest::newRow("final diff without a bound")
        << old << craftPatch(old, zeros, bombBody) << qint64(-1) << int(vxpatch::kPatchOk);
    // Stages before the result stay within a few times the result's size.
    const QVector<QByteArray> paddedBody{
        elementList({}), diff(predictedParameters(0), predictedParameters(0)),
        diff(predictedParameters(0), predictedParameters(0)), diff(old, old) + QByteArray(1 << 20, 'x')};
    QTest::newRow("body beyond what the result needs")
        << old << craftPatch(old, old, paddedBody) << qint64(old.size()) << int(vxpatch::kStreamError);
}

void TestEnsemblePatch::stopsAtTheResultBound()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, patch);
    QFETCH(qint64, maxNewSize);
    QFETCH(int, status);

    QByteArray result;
    // A negative bound in the data means no bound at all.
    QCOMPARE(applyFiles(old, patch, &result, maxNewSize < 0 ? SIZE_MAX : size_t(maxNewSize)), status);
    // A result file must exist exactly when the status is kPatchOk.
    QCOMPARE(result == QByteArray("<no file>"), status != vxpatch::kPatchOk);
}

// Runs the test functions without constructing an application object.
QTEST_APPLESS_MAIN(TestEnsemblePatch)
#include "testensemblepatch.moc"

/*
 * Checks the diff stream reader against hand-built and generated patches. The helpers in the
 * anonymous namespace build streams byte by byte. controlOf encodes (d, e, s) triples as signed
 * varints. diffStream writes the method byte and new size, then lays out the control, diff and
 * extra blocks in one of three ways: plain, as three LZMA2 blocks, or as one LZMA2 block.
 * withHeader adds the magic and a checksum in front. applies runs each table row through
 * ApplyDiffStream and, for headerless rows, through ApplyDiffStreamInPlace, and expects the same
 * result and log lines from both; the other tests check GenerateDiffStream round trips, old bytes
 * split into segments, and the old ranges DiffStreamOldReads reports.
 */
#include "diffstream.h"
#include "diffstreamgenerator.h"
#include "logcapture.h"
#include "lzmaioout.h"
#include "patcherbytes.h"
#include "segmentedbytes.h"
#include "streams.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace vxpatch;

namespace {

// One control step as the rows use it: d old bytes are taken from the old cursor with diff bytes
// added, then e extra bytes are copied, then the old cursor moves by s. For example, with old
// "abcdef", {2, 1, 2} writes "ab" and one extra byte and leaves the cursor at 2 + 2 = 4.
struct Triple
{
    int32_t d;
    int32_t e;
    int32_t s;
};

// Encodes the triples in order, each field as a signed varint, with no count in front; the rows
// show the reader stops reading triples once the new size is reached.
QByteArray controlOf(std::initializer_list<Triple> triples)
{
    ByteSink sink;
    for (const Triple &t : triples) {
        sink.WriteVarint32Signed(t.d);
        sink.WriteVarint32Signed(t.e);
        sink.WriteVarint32Signed(t.s);
    }
    return sinkBytes(sink);
}

// One LZMA2 block from WriteLzma2Block, used even for empty blocks in the method 1 and method 2
// layouts.
QByteArray lzma2(const QByteArray &data)
{
    ByteSink sink;
    WriteLzma2Block(data.constData(), size_t(data.size()), sink);
    return sinkBytes(sink);
}

// The method 0 layout: three unsigned varint lengths, then the three blocks back to back. Method 2
// compresses this same layout as a whole.
QByteArray plainBlocks(const QByteArray &control, const QByteArray &diff, const QByteArray &extra)
{
    return varint(uint32_t(control.size())) + varint(uint32_t(diff.size())) + varint(uint32_t(extra.size())) +
           control + diff + extra;
}

// A diff stream without header in the given method.
QByteArray diffStream(int method, uint32_t newSize, const QByteArray &control, const QByteArray &diff,
                      const QByteArray &extra)
{
    // Every stream starts with the method byte and the new size; the method only decides how the
    // blocks follow. Any method other than 0 or 1 gets the single-block layout, so a method 3
    // stream has to be built by hand.
    QByteArray stream = QByteArray(1, char(method)) + varint(newSize);
    if (method == 0)
        return stream + plainBlocks(control, diff, extra);
    if (method == 1)
        return stream + lzma2(control) + lzma2(diff) + lzma2(extra);
    return stream + lzma2(plainBlocks(control, diff, extra));
}

// The magic and the varint checksum go before the method byte; the rows pass the checksum of the
// expected output.
QByteArray withHeader(uint32_t checksum, const QByteArray &stream)
{
    return "VXDIFF10" + varint(checksum) + stream;
}

uint32_t checksumOf(const QByteArray &data)
{
    return CalculateChecksum(data.constData(), size_t(data.size()));
}

} // namespace

class TestDiffStream : public QObject
{
    Q_OBJECT

private slots:
    void applies_data();
    void applies();
    void roundTripsGeneratedDiffs_data();
    void roundTripsGeneratedDiffs();
    void readsOldBytesInPieces_data();
    void readsOldBytesInPieces();
    void findsTheOldBytesItReads_data();
    void findsTheOldBytesItReads();
    void appliesFromTheOldBytesItReadsAlone();
};

void TestDiffStream::applies_data()
{
    // Each row gives the old bytes, the patch, whether it is read with a header, the expected
    // result, the output to compare, the exact log lines and, on success, how many patch bytes
    // must stay unread.
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("leftOver"); // bytes behind the cursor after success

    const QByteArray old = QByteArray::fromHex("01020304");
    const QByteArray added = QByteArray::fromHex("02030405");
    const QByteArray ones = QByteArray::fromHex("01010101");
    // One step that copies all four old bytes with four diff bytes added; with ones it turns
    // 01020304 into 02030405.
    const QByteArray step = controlOf({{4, 0, 0}});
    // The basic cases run in every method, so the three layouts must decode to the same result.
    for (int method : {0, 1, 2}) {
        const QString m = QStringLiteral(" (method %1)").arg(method);
        // The trailing "next" is outside the stream, so the reader must stop after the last block
        // and leave exactly those 4 bytes.
        QTest::newRow(qPrintable("adds old bytes" + m))
            << old << diffStream(method, 4, step, ones, QByteArray()) + "next" << false << true << added
            << QStringList() << 4;
        // Nothing follows the headered stream, so 0 bytes are left, and the checksum must match
        // the built output.
        QTest::newRow(qPrintable("with header" + m))
            << old << withHeader(checksumOf(added), diffStream(method, 4, step, ones, QByteArray())) << true
            << true << added << QStringList() << 0;
        // A new size of 0 with empty blocks succeeds and writes nothing.
        QTest::newRow(qPrintable("empty result" + m))
            << old << diffStream(method, 0, QByteArray(), QByteArray(), QByteArray()) << false << true
            << QByteArray() << QStringList() << 0;
    }
    // Traced: "ab", then "X", cursor 2 + 2 = 4; then "ef", then "YZ", cursor 6 - 4 = 2; then "cd",
    // giving the nine bytes "abXefYZcd". The diff block holds 6 zero bytes, one per copied old
    // byte, and the extra block holds one byte per e.
    QTest::newRow("extra bytes and seeks")
        << QByteArray("abcdef")
        << diffStream(0, 9, controlOf({{2, 1, 2}, {2, 2, -4}, {2, 0, 0}}), QByteArray(6, '\0'), "XYZ")
        << false << true << QByteArray("abXefYZcd") << QStringList() << 0;
    // The first seek skips "cd", so in place the second step reads old bytes 4..5 while writing
    // output 2..3; the result "abefX" is shorter than the old bytes.
    QTest::newRow("steps that read ahead of where they write, shrinking")
        << QByteArray("abcdef")
        << diffStream(0, 5, controlOf({{2, 0, 2}, {2, 1, 0}}), QByteArray(4, '\0'), "X") << false << true
        << QByteArray("abefX") << QStringList() << 0;
    // The output grows past the old size: "abcd" plus ones gives "bcde", then three extra bytes.
    QTest::newRow("more new bytes than old ones")
        << QByteArray("abcd") << diffStream(0, 7, controlOf({{4, 3, 0}}), ones, "xyz") << false << true
        << QByteArray("bcdexyz") << QStringList() << 0;
    // The first step writes two extra bytes and reads nothing. In place they land on old bytes
    // 0..1, which the next step still reads, and the row still demands "XYabcd" from both
    // appliers.
    QTest::newRow("a step that reads behind where it writes")
        << QByteArray("abcd")
        << diffStream(0, 6, controlOf({{0, 2, 0}, {4, 0, 0}}), QByteArray(4, '\0'), "XY") << false << true
        << QByteArray("XYabcd") << QStringList() << 0;
    // Each byte sum wraps: ff + 02 is 01 and 80 + 80 is 00.
    QTest::newRow("adds modulo 256") << QByteArray::fromHex("ff80")
                                     << diffStream(0, 2, controlOf({{2, 0, 0}}), QByteArray::fromHex("0280"),
                                                   "")
                                     << false << true << QByteArray::fromHex("0100") << QStringList() << 0;
    // The first triple already yields the four new bytes, so the second triple, the fifth diff
    // byte and the extra byte go unused; they lie inside the declared block lengths, so nothing is
    // left over.
    QTest::newRow("left-over control, diff and extra are ignored")
        << old << diffStream(0, 4, controlOf({{4, 0, 0}, {1, 1, 1}}), ones + "d", "e") << false << true
        << added << QStringList() << 0;
    // In method 1 the unused bytes sit inside LZMA2 blocks that are decoded in full, so the patch
    // is still consumed to its end.
    QTest::newRow("left-over compressed diff and extra are decoded and ignored")
        << old << diffStream(1, 4, step, ones + "d", "e") << false << true << added << QStringList() << 0;
    // Built by hand so that only the diff block is altered while the control and extra blocks stay
    // valid.
    QByteArray shortDiffBlock = lzma2(ones);
    shortDiffBlock[1] = char(5); // declares a byte more than the stream holds
    // The row expects failure with the decoder's message and no output, although the control needs
    // only the four diff bytes.
    QTest::newRow("unused end of a compressed diff block is still checked")
        << old << QByteArray(1, char(1)) + varint(4) + lzma2(step) + shortDiffBlock + lzma2(QByteArray())
        << false << false << QByteArray() << QStringList{"Error uncompressing data 0"} << 0;
    // With a new size of 0 the control block, a lone byte that is no whole triple, is never
    // parsed, so the stream succeeds.
    QTest::newRow("new size 0 reads no triple") << old << diffStream(0, 0, "\x80", QByteArray(), QByteArray())
                                                << false << true << QByteArray() << QStringList() << 0;

    // The rows below expect failure; none means the failure is reported without any log line.
    const QStringList none;
    // The method is rejected as soon as it is read, before a size is needed, and it is the only
    // row with that message.
    QTest::newRow("method 3 before the size")
        << old << QByteArray("\x03", 1) << false << false << QByteArray()
        << QStringList{"Invalid compression method"} << 0;
    QTest::newRow("no method") << old << QByteArray() << false << false << QByteArray() << none << 0;
    // Method 0, followed by a size that cannot be read in full.
    QTest::newRow("no size") << old << QByteArray("\x00\x80", 2) << false << false << QByteArray() << none
                             << 0;
    // One byte short, so the declared block lengths reach past the end of the patch; this fails
    // without a log line.
    QTest::newRow("blocks longer than the patch")
        << old << diffStream(0, 4, step, ones, QByteArray()).chopped(1) << false << false << QByteArray()
        << none << 0;
    // Method 0 and size 4, then only two of the three block lengths.
    QTest::newRow("lengths missing") << old << QByteArray::fromHex("00040301") << false << false
                                     << QByteArray() << none << 0;
    // Keeps the method byte, the size and only the start of the first LZMA2 block.
    QTest::newRow("broken LZMA2 block")
        << old << diffStream(1, 4, step, ones, QByteArray()).left(6) << false << false << QByteArray()
        << QStringList{"Error uncompressing data 6"} << 0;
    // 4 + 2 = 6 output bytes would exceed the new size of 5.
    QTest::newRow("e past the new size")
        << old << diffStream(0, 5, controlOf({{4, 2, 0}}), ones, "ab") << false << false << QByteArray()
        << QStringList{"Corrupt patch"} << 0;
    // The only triple yields 4 of the 8 new bytes, and no further triple can be read.
    QTest::newRow("control ends early")
        << old << diffStream(0, 8, controlOf({{4, 0, 0}}), ones, QByteArray()) << false << false
        << QByteArray() << QStringList{"Corrupt patch reading control"} << 0;
    // Cuts the encoded triple short, which gives the same message as a missing triple.
    QTest::newRow("control ends inside a triple")
        << old << diffStream(0, 4, controlOf({{4, 0, 0}}).left(2), ones, QByteArray()) << false << false
        << QByteArray() << QStringList{"Corrupt patch reading control"} << 0;
    // The cursor goes to 1, then to 1 - 2 = -1; the next read of old bytes must fail.
    QTest::newRow("seek below 0, then d > 0")
        << old << diffStream(0, 3, controlOf({{1, 0, -2}, {2, 0, 0}}), QByteArray(3, 0), QByteArray())
        << false << false << QByteArray() << none << 0;
    // Even when no later step reads old bytes, a cursor below 0 makes the stream fail.
    QTest::newRow("seek below 0, then only extra")
        << old << diffStream(0, 3, controlOf({{1, 0, -2}, {0, 2, 0}}), QByteArray(1, 0), "xy") << false
        << false << QByteArray() << none << 0;
    // Asks five old bytes of four.
    QTest::newRow("d past the old bytes")
        << old << diffStream(0, 5, controlOf({{5, 0, 0}}), ones + QByteArray(1, 0), QByteArray()) << false
        << false << QByteArray() << none << 0;
    // The cursor moves to 1 + 10 = 11, beyond the four old bytes, so the next one-byte read fails.
    QTest::newRow("seek past the old bytes")
        << old << diffStream(0, 2, controlOf({{1, 0, 10}, {1, 0, 0}}), QByteArray(2, 0), QByteArray())
        << false << false << QByteArray() << none << 0;
    QTest::newRow("negative d") << old << diffStream(0, 4, controlOf({{-1, 0, 0}}), ones, QByteArray())
                                << false << false << QByteArray() << none << 0;
    // The step needs four diff bytes, but the block has three.
    QTest::newRow("d past the diff bytes") << old << diffStream(0, 4, step, "\1\1\1", QByteArray()) << false
                                           << false << QByteArray() << none << 0;
    // 4 bytes into a new size of 3 fails without a log line, unlike the e past the new size row.
    QTest::newRow("d past the new size")
        << old << diffStream(0, 3, step, ones, QByteArray()) << false << false << QByteArray() << none << 0;
    QTest::newRow("negative e") << old << diffStream(0, 4, controlOf({{0, -1, 0}}), ones, "abcd") << false
                                << false << QByteArray() << none << 0;
    // Asks four extra bytes of three.
    QTest::newRow("e past the extra bytes") << old << diffStream(0, 4, controlOf({{0, 4, 0}}), ones, "abc")
                                            << false << false << QByteArray() << none << 0;
    // A new size far beyond anything the blocks can yield ends with the control message once the
    // only triple is used up.
    QTest::newRow("size beyond diff and extra")
        << old << diffStream(0, 0xFFFFFFFF, step, ones, QByteArray()) << false << false << QByteArray()
        << QStringList{"Corrupt patch reading control"} << 0;

    // A valid headerless stream, which the header rows wrap wrongly or read with the wrong flag.
    const QByteArray good = diffStream(0, 4, step, ones, QByteArray());
    // Only the last magic byte differs.
    QTest::newRow("wrong magic") << old << "VXDIFF11" + varint(0) + good << true << false << QByteArray()
                                 << QStringList{"Corrupt patch header"} << 0;
    // Seven bytes of magic fail without a log line, unlike a full but wrong magic.
    QTest::newRow("magic cut short") << old << QByteArray("VXDIFF1") << true << false << QByteArray() << none
                                     << 0;
    // The full magic, but no checksum varint after it.
    QTest::newRow("checksum missing") << old << QByteArray("VXDIFF10") << true << false << QByteArray()
                                      << QStringList{"Could not read crc"} << 0;
    // The checksum has one bit flipped, so the result is false even though the whole output must
    // still match.
    QTest::newRow("wrong checksum") << old << withHeader(checksumOf(added) ^ 1, good) << true << false
                                    << added << QStringList{"crc mismatch"} << 0;
    // A headerless stream starts with its method byte, so reading it with a header gives the bad
    // magic message.
    QTest::newRow("headerless diff read with header")
        << old << good << true << false << QByteArray() << QStringList{"Corrupt patch header"} << 0;
}

void TestDiffStream::applies()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, patch);
    QFETCH(bool, header);
    QFETCH(bool, ok);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, messages);
    QFETCH(int, leftOver);

    // The in-place run below gets its own LogCapture, so the messages of each run are compared
    // apart.
    LogCapture log;
    const ByteSource oldSource(oldBytes.constData(), size_t(oldBytes.size()));
    // Not const: the reader moves its cursor, which is then checked against leftOver.
    ByteSource patchSource(patch.constData(), size_t(patch.size()));
    ByteSink out;
    QCOMPARE(ApplyDiffStream(oldSource, patchSource, out, header), ok);
    QCOMPARE(log.messages(), messages);
    if (ok || !output.isEmpty()) // a crc mismatch is found after the whole output was built
        QCOMPARE(sinkBytes(out), output);
    // The patch bytes left unread are checked only on success.
    if (ok)
        QCOMPARE(int(patchSource.Remaining()), leftOver);

    // Over the old bytes themselves, where the steps allow it, with the same outcome.
    if (header)
        return;
    // Replays the row in place; only headerless rows get here.
    LogCapture inPlaceLog;
    ByteSink bytes;
    // The sink starts as a copy of the old bytes and is rewritten into the new ones.
    QVERIFY(bytes.Write(oldBytes.constData(), size_t(oldBytes.size())));
    // A fresh source over the same patch, because the first run moved patchSource's cursor.
    ByteSource inPlacePatch(patch.constData(), size_t(patch.size()));
    QCOMPARE(ApplyDiffStreamInPlace(bytes, inPlacePatch, SIZE_MAX), ok);
    QCOMPARE(inPlaceLog.messages(), messages);
    // On failure the in-place buffer is not compared.
    if (ok) {
        QCOMPARE(sinkBytes(bytes), output);
        QCOMPARE(int(inPlacePatch.Remaining()), leftOver);
    }
}

void TestDiffStream::roundTripsGeneratedDiffs_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("header");

    // Six rows: each method, with and without a header.
    for (int method : {0, 1, 2}) {
        QTest::newRow(qPrintable(QStringLiteral("method %1").arg(method))) << method << false;
        QTest::newRow(qPrintable(QStringLiteral("method %1 with header").arg(method))) << method << true;
    }
}

void TestDiffStream::roundTripsGeneratedDiffs()
{
    QFETCH(int, method);
    QFETCH(bool, header);

    // The seed is method * 2 + header + 1, from 1 to 6, so each row has its own data and the same
    // data on every run.
    QRandomGenerator random(quint32(method * 2 + header + 1));
    QByteArray oldBytes(20000, Qt::Uninitialized);
    for (char &c : oldBytes)
        c = char(random.bounded(256));
    // An edited copy: changed bytes, an insertion, a deletion and a moved block.
    QByteArray newBytes = oldBytes;
    // Random changes may hit the same byte twice or keep its value.
    for (int i = 0; i < 200; ++i)
        newBytes[int(random.bounded(newBytes.size()))] = char(random.bounded(256));
    // The order matters: the deletion at 12000 counts positions after the 300-byte insertion. The
    // new size ends as 20000 + 300 - 700 + 2000 = 21600.
    newBytes.insert(5000, QByteArray(300, 'n'));
    newBytes.remove(12000, 700);
    // A copy of old bytes 100..2100 at the end, far from its old place.
    newBytes += oldBytes.mid(100, 2000);

    ByteSink patch;
    QVERIFY(GenerateDiffStream(reinterpret_cast<const uint8_t *>(oldBytes.constData()),
                               size_t(oldBytes.size()),
                               reinterpret_cast<const uint8_t *>(newBytes.constData()),
                               size_t(newBytes.size()), method, header, patch));
    // The compressed methods must fit the 21600 new bytes into fewer than 5400 patch bytes; method
    // 0 gets no size bound.
    if (method != 0)
        QVERIFY(patch.Length() < size_t(newBytes.size()) / 4);
    ByteSource patchSource(patch.Data(), patch.Length());
    ByteSink out;
    QVERIFY(
        ApplyDiffStream(ByteSource(oldBytes.constData(), size_t(oldBytes.size())), patchSource, out, header));
    // The reader must consume the whole generated stream.
    QVERIFY(patchSource.Empty());
    QCOMPARE(sinkBytes(out), newBytes);
}

void TestDiffStream::readsOldBytesInPieces_data()
{
    // Ascending cut positions into the 20000 old bytes; the test adds the end itself.
    QTest::addColumn<QVector<int>>("cuts");

    QTest::newRow("one piece") << QVector<int>{};
    QTest::newRow("two pieces") << QVector<int>{7000};
    // The cuts 0, 5000 and 5000, plus the 20000 appended again by the test, give empty pieces at
    // the start, in the middle and at the end.
    QTest::newRow("empty pieces") << QVector<int>{0, 5000, 5000, 20000};
    // Many pieces of one or a few bytes, and cuts next to 4096 and 10000.
    QTest::newRow("many small pieces") << QVector<int>{1, 2, 3, 100, 101, 4096, 9999, 10000, 19999};
}

// An ensemble's old file and elements lie apart; copies that span a cut read both sides.
void TestDiffStream::readsOldBytesInPieces()
{
    QFETCH(QVector<int>, cuts);

    QRandomGenerator random(7);
    QByteArray oldBytes(20000, Qt::Uninitialized);
    for (char &c : oldBytes)
        c = char(random.bounded(256));
    // Rotates the old bytes by 3000, so copied stretches cross the cuts, then changes 100 random
    // bytes.
    QByteArray newBytes = oldBytes.mid(3000) + oldBytes.left(3000);
    for (int i = 0; i < 100; ++i)
        newBytes[int(random.bounded(newBytes.size()))] = char(random.bounded(256));
    ByteSink patch;
    // Method 1 without a header.
    QVERIFY(GenerateDiffStream(
        reinterpret_cast<const uint8_t *>(oldBytes.constData()), size_t(oldBytes.size()),
        reinterpret_cast<const uint8_t *>(newBytes.constData()), size_t(newBytes.size()), 1, false, patch));

    // Each piece a copy of its own, so that no read can run on into the next one.
    std::vector<QByteArray> pieces;
    SegmentedBytes old;
    int from = 0;
    // The final cut at the old size makes the last piece run to the end.
    cuts.append(oldBytes.size());
    // Every piece is built before any is appended; Append receives raw pointers into them.
    for (int cut : cuts) {
        pieces.push_back(oldBytes.mid(from, cut - from));
        from = cut;
    }
    for (const QByteArray &piece : pieces)
        QVERIFY(old.Append(reinterpret_cast<const uint8_t *>(piece.constData()), size_t(piece.size())));
    // The pieces together must cover exactly the old size.
    QCOMPARE(old.size(), uint64_t(oldBytes.size()));

    ByteSource patchSource(patch.Data(), patch.Length());
    ByteSink out;
    // Applies with the segmented old bytes in place of one contiguous ByteSource.
    QVERIFY(ApplyDiffStream(old, patchSource, out, false));
    QCOMPARE(sinkBytes(out), newBytes);
}

void TestDiffStream::findsTheOldBytesItReads_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("control");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<bool>("known");
    // known says whether the reads could be found; ranges lists them sorted and merged.
    QTest::addColumn<QVector<int>>("ranges"); // start, end, start, end, ...

    for (int method : {0, 1}) {
        const QString m = QStringLiteral(" (method %1)").arg(method);
        // The one step reads old bytes 0..4; the two extra bytes read nothing.
        QTest::newRow(qPrintable("one step" + m))
            << method << controlOf({{4, 2, 0}}) << 6 << true << QVector<int>{0, 4};
        // 10..14, then back to 2..6, then on to 12..20: ordered and merged.
        QTest::newRow(qPrintable("steps back and over" + m))
            << method << controlOf({{0, 3, 10}, {4, 0, -12}, {4, 1, 6}, {8, 0, 0}}) << 20 << true
            << QVector<int>{2, 6, 10, 20};
        // Traced: the first step reads 0..10 and moves the cursor to 10 + 20 = 30. The second
        // reads 30..40, which the limit of 32 cuts to 30..32. Reads past the limit are cut, not
        // refused.
        QTest::newRow(qPrintable("reads beyond the limit are cut" + m))
            << method << controlOf({{10, 0, 20}, {10, 0, 0}}) << 20 << true << QVector<int>{0, 10, 30, 32};
        // Steps with only extra bytes succeed with no ranges.
        QTest::newRow(qPrintable("only extra bytes" + m))
            << method << controlOf({{0, 5, 0}}) << 5 << true << QVector<int>{};
        // The triples give 4 of the 8 new bytes, so the reads are not known.
        QTest::newRow(qPrintable("control ends early" + m))
            << method << controlOf({{4, 0, 0}}) << 8 << false << QVector<int>{};
        QTest::newRow(qPrintable("negative length" + m))
            << method << controlOf({{-4, 0, 0}}) << 8 << false << QVector<int>{};
    }
    // Method 2 gives false even with a valid control, as the single block is not looked into.
    QTest::newRow("method 2 is not looked into")
        << 2 << controlOf({{4, 0, 0}}) << 4 << false << QVector<int>{};
}

void TestDiffStream::findsTheOldBytesItReads()
{
    QFETCH(int, method);
    QFETCH(QByteArray, control);
    QFETCH(int, newSize);
    QFETCH(bool, known);
    QFETCH(QVector<int>, ranges);

    // The limit is 32 old bytes; the diff and extra blocks are not read.
    const QByteArray stream = diffStream(method, uint32_t(newSize), control, QByteArray(), QByteArray());
    std::vector<ByteRange> found;
    // On false, the found ranges are not checked.
    QCOMPARE(DiffStreamOldReads(ByteSource(stream.constData(), size_t(stream.size())), 32, found), known);
    if (!known)
        return;
    // Flattens the ranges into start, end pairs to compare them with the row.
    QVector<int> flat;
    for (const ByteRange &range : found)
        flat << int(range.start) << int(range.end);
    QCOMPARE(flat, ranges);
}

// Applies a generated patch over old bytes that hold only the ranges DiffStreamOldReads reports,
// with every other byte missing.
void TestDiffStream::appliesFromTheOldBytesItReadsAlone()
{
    QRandomGenerator random(7);
    QByteArray oldBytes(40000, Qt::Uninitialized);
    for (char &c : oldBytes)
        c = char(random.bounded(256));
    // Two stretches of the old bytes, swapped, with a few changes and new bytes between.
    QByteArray newBytes = oldBytes.mid(30000, 5000) + QByteArray(300, 'x') + oldBytes.mid(2000, 8000);
    // 50 random changes on the 5000 + 300 + 8000 = 13300 new bytes.
    for (int i = 0; i < 50; ++i)
        newBytes[int(random.bounded(newBytes.size()))] = char(random.bounded(256));
    ByteSink patch;
    QVERIFY(GenerateDiffStream(
        reinterpret_cast<const uint8_t *>(oldBytes.constData()), size_t(oldBytes.size()),
        reinterpret_cast<const uint8_t *>(newBytes.constData()), size_t(newBytes.size()), 1, false, patch));
    std::vector<ByteRange> ranges;
    // The limit is the whole old size, so no range is cut.
    QVERIFY(DiffStreamOldReads(ByteSource(patch.Data(), patch.Length()), uint64_t(oldBytes.size()), ranges));
    // A patch built from copied stretches must read some old bytes.
    QVERIFY(!ranges.empty());

    // Every byte the diff reads is kept; dropping the last range makes the diff fail, not read freed bytes.
    for (bool dropLast : {false, true}) {
        // Rebuilds a full-size old view: gaps are missing, ranges hold the real bytes, and the
        // last range is missing too when it is dropped.
        SegmentedBytes old;
        uint64_t position = 0;
        for (size_t i = 0; i < ranges.size(); ++i) {
            const ByteRange &range = ranges[i];
            const bool keep = !(dropLast && i + 1 == ranges.size());
            // Requires each range to start at or after the end of the previous one, as the sorted,
            // merged ranges checked in findsTheOldBytesItReads do.
            QVERIFY(old.AppendMissing(size_t(range.start - position)));
            const auto *bytes = reinterpret_cast<const uint8_t *>(oldBytes.constData()) + range.start;
            QVERIFY(keep ? old.Append(bytes, size_t(range.end - range.start))
                         : old.AppendMissing(size_t(range.end - range.start)));
            position = range.end;
        }
        // The tail after the last range is missing as well, so the view spans all old bytes.
        QVERIFY(old.AppendMissing(size_t(uint64_t(oldBytes.size()) - position)));
        ByteSource patchSource(patch.Data(), patch.Length());
        ByteSink out;
        // With every range present the apply must succeed; with the last range missing it must
        // return false.
        QCOMPARE(ApplyDiffStream(old, patchSource, out, false), !dropLast);
        if (!dropLast)
            QCOMPARE(sinkBytes(out), newBytes);
    }
}

QTEST_APPLESS_MAIN(TestDiffStream)
#include "testdiffstream.moc"

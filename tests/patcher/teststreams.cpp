/*
 * Checks the patcher's byte streams. ByteSource reads varints and raw bytes through a cursor that
 * a failed read leaves in place. ByteSink grows an owned buffer and drops it once it fails.
 * ByteSourceSet and ByteSinkSet turn several streams into one serialized blob behind a varint
 * magic and back again, and nested sets carry their headers in stream 0. CalculateChecksum is
 * compared with zlib's crc32. Most cases are QTest data tables, and sinkBytes and sourceBytes copy
 * a stream's contents into a QByteArray so results compare as plain bytes.
 */
#include "patcherbytes.h"
#include "streams.h"

#include <QRandomGenerator>
#include <QtTest>
#include <zlib.h>

using namespace vxpatch;

namespace {

} // namespace

// Each private slot is one test; QTest runs a slot once per row of the table that its namesake
// ending in _data fills.
class TestStreams : public QObject
{
    Q_OBJECT

private slots:
    void readsVarint32_data();
    void readsVarint32();
    void writesShortestVarint32_data();
    void writesShortestVarint32();
    void mapsSignedVarints_data();
    void mapsSignedVarints();
    void failedReadsDoNotMoveTheCursor();
    void sharesSubstreams();
    void growsByDoublingAndReservesExactly();
    void failedSinkStaysFailed();
    void appendFreesTheOtherSink();
    void keepsLargeBuffersThroughGrowthMovesAndInserts();
    void parsesSerializedSets_data();
    void parsesSerializedSets();
    void copiesAnEmptySinkSetAsFifteenBytes();
    void roundTripsASerializedSet();
    void copiesOnlyTheFirstStreamsWhenAsked();
    void nestsSetsWithoutTrailingEmptyStreams();
    void readsConsecutiveNestedSets();
    void rejectsMalformedNestedSets_data();
    void rejectsMalformedNestedSets();
    void refusesToSerializeAFailedStream();
    void calculatesChecksum_data();
    void calculatesChecksum();
    void checksumIsTheComplementOfZlibCrc();
};

void TestStreams::readsVarint32_data()
{
    // Columns are the encoded bytes, whether the read succeeds, the decoded value and how far the
    // cursor moves. Failing rows expect 0 consumed because a failed read leaves the offset at the
    // start.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("consumed");

    QTest::newRow("zero") << QByteArray::fromHex("00") << true << 0u << 1;
    // Seven bits per byte, least significant first: 0xac has its high bit set, so 0x2c (44) is
    // kept and reading goes on; 0x02 adds 2 << 7 = 256, giving 300 after two bytes.
    QTest::newRow("300") << QByteArray::fromHex("ac02") << true << 300u << 2;
    QTest::newRow("set magic") << QByteArray::fromHex("ea9aca09") << true << 20090218u << 4;
    // 0x7f has a clear high bit, so decoding ends after one byte and the trailing 0xff is left
    // unread.
    QTest::newRow("stops at clear high bit") << QByteArray::fromHex("7fff") << true << 127u << 1;
    // Four 0xff bytes give 28 one bits and 0x0f the last four, filling all 32 bits in five bytes.
    QTest::newRow("five bytes max") << QByteArray::fromHex("ffffffff0f") << true << 0xFFFFFFFFu << 5;
    // The fifth byte 0x7f carries seven bits, but only its low four fit in 32; the rest are
    // discarded and the read still succeeds.
    QTest::newRow("bits beyond 32 dropped") << QByteArray::fromHex("ffffffff7f") << true << 0xFFFFFFFFu << 5;
    // Decoding does not insist on the shortest form: a continued zero byte followed by zero still
    // reads as 0 over two bytes.
    QTest::newRow("non-minimal form") << QByteArray::fromHex("8000") << true << 0u << 2;
    // A set high bit in the fifth byte would call for a sixth, and the read is refused at that
    // point.
    QTest::newRow("fifth byte with high bit") << QByteArray::fromHex("ffffffff80") << false << 0u << 0;
    QTest::newRow("ends inside number") << QByteArray::fromHex("ffff") << false << 0u << 0;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0;
}

void TestStreams::readsVarint32()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(uint, value);
    QFETCH(int, consumed);

    // The output starts at 12345 so that a failing row can show the read left it unwritten.
    ByteSource source(input.constData(), size_t(input.size()));
    uint32_t read = 12345;
    QCOMPARE(source.ReadVarint32(read), ok);
    QCOMPARE(int(source.Offset()), consumed);
    if (ok)
        QCOMPARE(read, uint32_t(value));
    else
        QCOMPARE(read, 12345u);
}

void TestStreams::writesShortestVarint32_data()
{
    QTest::addColumn<uint>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("0") << 0u << QByteArray::fromHex("00");
    QTest::newRow("127") << 127u << QByteArray::fromHex("7f");
    QTest::newRow("128") << 128u << QByteArray::fromHex("8001");
    QTest::newRow("300") << 300u << QByteArray::fromHex("ac02");
    QTest::newRow("20090218") << 20090218u << QByteArray::fromHex("ea9aca09");
    QTest::newRow("max") << 0xFFFFFFFFu << QByteArray::fromHex("ffffffff0f");
}

void TestStreams::writesShortestVarint32()
{
    QFETCH(uint, value);
    QFETCH(QByteArray, expected);

    // Each value is encoded, compared with its shortest form and decoded again; Empty afterwards
    // shows the reader used exactly the bytes the writer produced.
    ByteSink sink;
    QVERIFY(sink.WriteVarint32(value));
    QCOMPARE(sinkBytes(sink), expected);
    ByteSource source(sink.Data(), sink.Length());
    uint32_t back = 0;
    QVERIFY(source.ReadVarint32(back));
    QCOMPARE(back, uint32_t(value));
    QVERIFY(source.Empty());
}

void TestStreams::mapsSignedVarints_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("encoded");

    // Signed values are zigzag mapped before the varint step: n >= 0 becomes 2n and negative n
    // becomes -2n - 1, so 0, -1, 1, -2 and 2 encode as 0 to 4.
    QTest::newRow("0") << 0 << QByteArray::fromHex("00");
    QTest::newRow("-1") << -1 << QByteArray::fromHex("01");
    QTest::newRow("1") << 1 << QByteArray::fromHex("02");
    QTest::newRow("-2") << -2 << QByteArray::fromHex("03");
    QTest::newRow("2") << 2 << QByteArray::fromHex("04");
    QTest::newRow("max") << INT32_MAX << QByteArray::fromHex("feffffff0f");
    // INT32_MIN maps to 2^32 - 1 and INT32_MAX to 2^32 - 2, which is why the two rows differ only
    // in their first byte.
    QTest::newRow("min") << INT32_MIN << QByteArray::fromHex("ffffffff0f");
}

void TestStreams::mapsSignedVarints()
{
    QFETCH(int, value);
    QFETCH(QByteArray, encoded);

    ByteSink sink;
    QVERIFY(sink.WriteVarint32Signed(value));
    QCOMPARE(sinkBytes(sink), encoded);
    ByteSource source(encoded.constData(), size_t(encoded.size()));
    int32_t back = 0;
    QVERIFY(source.ReadVarint32Signed(back));
    QCOMPARE(back, int32_t(value));
}

void TestStreams::failedReadsDoNotMoveTheCursor()
{
    const uint8_t data[] = {1, 2, 3};
    ByteSource source(data, sizeof data);
    uint8_t out[4] = {};
    // After skipping one byte two remain, so each three-byte operation below must fail without
    // moving the cursor.
    QVERIFY(source.Skip(1));
    QVERIFY(!source.Read(out, 3));
    QVERIFY(!source.Skip(3));
    ByteSource part;
    QVERIFY(!source.ShareSubstream(3, part));
    QCOMPARE(source.Remaining(), size_t(2));
    QVERIFY(source.Read(out, 2));
    QCOMPARE(out[0], uint8_t(2));
    QCOMPARE(out[1], uint8_t(3));
    QVERIFY(source.Empty());
    // Reading zero bytes succeeds even from an exhausted source.
    QVERIFY(source.Read(out, 0));
}

void TestStreams::sharesSubstreams()
{
    const QByteArray data("abcdef");
    ByteSource source(data.constData(), size_t(data.size()));
    ByteSource part;
    QVERIFY(source.Skip(1));
    // ShareSubstream gives part a view of the next three bytes and moves source past them; part's
    // own cursor sits at its start.
    QVERIFY(source.ShareSubstream(3, part));
    QCOMPARE(sourceBytes(part), QByteArray("bcd"));
    QCOMPARE(part.Start(), part.Position());
    QCOMPARE(sourceBytes(source), QByteArray("ef"));
}

void TestStreams::growsByDoublingAndReservesExactly()
{
    ByteSink sink;
    // A zero-length write succeeds without allocating anything.
    QVERIFY(sink.Write("", 0));
    QCOMPARE(sink.Capacity(), size_t(0));
    // The first byte allocates the minimum capacity of 256.
    QVERIFY(sink.Write("x", 1));
    QCOMPARE(sink.Capacity(), size_t(256));
    const QByteArray block(300, 'y');
    // 1 + 300 = 301 bytes no longer fit in 256, so the capacity doubles to 512.
    QVERIFY(sink.Write(block.constData(), size_t(block.size())));
    QCOMPARE(sink.Capacity(), size_t(512));
    // Reserve gets room beyond the current length exactly, without doubling: 301 held + 1000 =
    // 1301.
    QVERIFY(sink.Reserve(1000));
    QCOMPARE(sink.Capacity(), size_t(1301));
    QVERIFY(sink.Reserve(10)); // fits already: no change
    QCOMPARE(sink.Capacity(), size_t(1301));
    QCOMPARE(sinkBytes(sink), "x" + block);

    ByteSink small;
    // Even a small reservation on an empty sink starts at the 256-byte minimum.
    QVERIFY(small.Reserve(3));
    QCOMPARE(small.Capacity(), size_t(256));
}

void TestStreams::failedSinkStaysFailed()
{
    ByteSink sink;
    QVERIFY(sink.Write("abc", 3));
    // A reservation of 2^62 bytes cannot be met; the sink then counts as failed and has let go of
    // the three bytes it held.
    QVERIFY(!sink.Reserve(size_t(1) << 62));
    QVERIFY(sink.Failed());
    QCOMPARE(sink.Length(), size_t(0));
    QCOMPARE(sink.Data(), static_cast<const uint8_t *>(nullptr));
    QVERIFY(!sink.Write("d", 1));
    // Once failed, every later write or reservation is refused, zero-length ones included.
    QVERIFY(!sink.Write("", 0));
    QVERIFY(!sink.WriteVarint32(1));
    QVERIFY(!sink.Reserve(1));
    ByteSink other;
    QVERIFY(other.Write("e", 1));
    QVERIFY(!sink.Append(other));
    QCOMPARE(other.Length(), size_t(1)); // not freed when the append failed
    QVERIFY(!other.Append(sink));        // a failed sink has lost its bytes
    QCOMPARE(sinkBytes(other), QByteArray("e"));

    ByteSink overflow;
    QVERIFY(overflow.Write("a", 1));
    // With one byte held, 1 + SIZE_MAX wraps past the size_t range, and the sink has to report
    // failure instead of reserving a tiny wrapped size.
    QVERIFY(!overflow.Reserve(SIZE_MAX));
    QVERIFY(overflow.Failed());
}

void TestStreams::appendFreesTheOtherSink()
{
    ByteSink a;
    ByteSink b;
    QVERIFY(a.Write("12", 2));
    QVERIFY(b.Write("345", 3));
    // Append moves b's bytes after a's and frees b entirely, so b's length and capacity both drop
    // to 0.
    QVERIFY(a.Append(b));
    QCOMPARE(sinkBytes(a), QByteArray("12345"));
    QCOMPARE(b.Length(), size_t(0));
    QCOMPARE(b.Capacity(), size_t(0));

    // Into an empty sink the buffer is taken over; the sink then grows as usual.
    ByteSink empty;
    QVERIFY(empty.Append(a));
    QCOMPARE(a.Length(), size_t(0));
    QCOMPARE(a.Capacity(), size_t(0));
    // The five taken-over bytes plus ten more give the fifteen compared below.
    QVERIFY(empty.Write("6789abcdef", 10));
    QCOMPARE(sinkBytes(empty), QByteArray("123456789abcdef"));
}

// Buffers of several MiB are allocated differently from small ones; their
// bytes must survive growing, moving, inserting and taking over all the same.
void TestStreams::keepsLargeBuffersThroughGrowthMovesAndInserts()
{
    // Five MiB of bytes whose value depends on both the index and the 4 KiB page, so a page copied
    // to the wrong place shows up as a mismatch.
    QByteArray pattern(5 << 20, Qt::Uninitialized);
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 7 + i / 4096);
    ByteSink sink;
    QVERIFY(sink.Write(pattern.constData(), size_t(pattern.size())));
    QVERIFY(
        sink.Write(pattern.constData(), size_t(pattern.size()))); // grows from one large buffer to another
    QCOMPARE(sinkBytes(sink), pattern + pattern);
    // Inserting at offset 3 shifts the whole ten MiB tail by three bytes.
    QVERIFY(sink.Insert(3, "ins", 3));
    QCOMPARE(sinkBytes(sink), pattern.left(3) + "ins" + pattern.mid(3) + pattern);
    // Truncating to one pattern length keeps 3 + 3 + (size - 6) bytes: the head, the insertion and
    // the first copy minus its last three bytes.
    QVERIFY(sink.SetLength(pattern.size()));
    QCOMPARE(sinkBytes(sink), pattern.left(3) + "ins" + pattern.mid(3, pattern.size() - 6));
    // A length past the capacity is refused.
    QVERIFY(!sink.SetLength(sink.Capacity() + 1));

    // Moving leaves the source with no buffer at all.
    ByteSink moved(std::move(sink));
    QCOMPARE(sink.Capacity(), size_t(0));
    ByteSink empty;
    QVERIFY(empty.Append(moved));
    QCOMPARE(moved.Capacity(), size_t(0));
    QCOMPARE(sinkBytes(empty), pattern.left(3) + "ins" + pattern.mid(3, pattern.size() - 6));
    ByteSink assigned;
    QVERIFY(assigned.Write("small", 5));
    // Move assignment drops the five small bytes and takes over the large buffer.
    assigned = std::move(empty);
    QCOMPARE(int(assigned.Length()), pattern.size());
    // Clear frees the buffer, not just the length.
    assigned.Clear();
    QCOMPARE(assigned.Capacity(), size_t(0));
}

void TestStreams::parsesSerializedSets_data()
{
    // A serialized set is the varint magic ea9aca09, a varint count, that many varint lengths, and
    // then the streams' bytes back to back. Failing rows expect a count of 10 and every stream
    // empty.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("streams");

    QTest::newRow("count 0") << QByteArray::fromHex("ea9aca0900") << true << 0 << QStringList();
    // A count of zero must end the input; one extra byte makes the set invalid.
    QTest::newRow("count 0 with a byte after")
        << QByteArray::fromHex("ea9aca090000") << false << 10 << QStringList();
    // Count 2 and lengths 1 and 1, then "ab" split between the two streams.
    QTest::newRow("two streams") << QByteArray::fromHex("ea9aca090201016162") << true << 2
                                 << QStringList{"a", "b"};
    // Lengths 1, 0 and 1 add up to 2 while three data bytes follow, so a byte is left over.
    QTest::newRow("empty stream between")
        << QByteArray::fromHex("ea9aca0903010001616263") << false << 10 << QStringList();
    // Lengths 1, 0 and 2 match the three bytes "abc", leaving stream 1 empty between the others.
    QTest::newRow("three with hole") << QByteArray::fromHex("ea9aca09030100026162") + "c" << true << 3
                                     << QStringList{"a", "", "bc"};
    // One stream of length 5 with only two bytes behind it.
    QTest::newRow("lengths too long")
        << QByteArray::fromHex("ea9aca0901056162") << false << 10 << QStringList();
    QTest::newRow("bytes left over") << QByteArray::fromHex("ea9aca090101616263") << false << 10
                                     << QStringList();
    // Eleven streams are more than the ten a set holds.
    QTest::newRow("count 11") << QByteArray::fromHex("ea9aca090b0000000000000000000000") << false << 10
                              << QStringList();
    // The last magic byte differs, so the header is rejected.
    QTest::newRow("wrong magic") << QByteArray::fromHex("ea9aca0a00") << false << 10 << QStringList();
    // Count 2, but the input ends after only one length.
    QTest::newRow("truncated header") << QByteArray::fromHex("ea9aca090201") << false << 10 << QStringList();
    QTest::newRow("empty input") << QByteArray() << false << 10 << QStringList();
}

void TestStreams::parsesSerializedSets()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(int, count);
    QFETCH(QStringList, streams);

    ByteSourceSet set;
    QCOMPARE(set.Init(input.constData(), size_t(input.size())), ok);
    QCOMPARE(int(set.count()), count);
    // Streams beyond the parsed count, and all streams after a failed Init, read as empty.
    for (size_t i = 0; i < ByteSourceSet::kMaxStreams; ++i) {
        const QByteArray expected = int(i) < streams.size() ? streams[int(i)].toLatin1() : QByteArray();
        QCOMPARE(sourceBytes(set.stream(i)), expected);
    }
    // Empty holds exactly when no stream has bytes left.
    QCOMPARE(set.Empty(), streams.join(QString()).isEmpty());
}

void TestStreams::copiesAnEmptySinkSetAsFifteenBytes()
{
    ByteSinkSet set;
    ByteSink out;
    QVERIFY(set.CopyTo(out));
    // Four magic bytes, the count 0x0a and ten zero-length varints make 15 bytes even when nothing
    // was written.
    QCOMPARE(sinkBytes(out), QByteArray::fromHex("ea9aca090a00000000000000000000"));
}

void TestStreams::roundTripsASerializedSet()
{
    ByteSinkSet sinks;
    const QByteArray big(200, 'z');
    QVERIFY(sinks.stream(1).Write("one", 3));
    QVERIFY(sinks.stream(9).Write(big.constData(), size_t(big.size())));
    ByteSink out;
    QVERIFY(sinks.CopyTo(out));
    QCOMPARE(sinks.stream(9).Length(), size_t(0)); // copied streams are freed
    // 4 magic + 1 count + nine one-byte lengths + 2 bytes for the length 200 (anything above 127
    // needs a second varint byte) + the 3 and 200 data bytes.
    QCOMPARE(out.Length(), size_t(4 + 1 + 9 + 2 + 3 + 200));

    ByteSourceSet sources;
    QVERIFY(sources.Init(out.Data(), out.Length()));
    // CopyTo without a limit writes all ten streams, so the parsed count is 10 even though most
    // are empty.
    QCOMPARE(sources.count(), size_t(10));
    QCOMPARE(sourceBytes(sources.stream(0)), QByteArray());
    QCOMPARE(sourceBytes(sources.stream(1)), QByteArray("one"));
    QCOMPARE(sourceBytes(sources.stream(9)), big);
}

void TestStreams::copiesOnlyTheFirstStreamsWhenAsked()
{
    ByteSinkSet sinks;
    QVERIFY(sinks.stream(0).Write("p", 1));
    QVERIFY(sinks.stream(1).Write("dd", 2));
    ByteSink out;
    // Limiting to two streams gives count 02, lengths 01 and 02, then "p" (0x70) and "dd".
    QVERIFY(sinks.CopyTo(out, 2));
    QCOMPARE(sinkBytes(out), QByteArray::fromHex("ea9aca0902010270") + "dd");

    QVERIFY(sinks.stream(4).Write("x", 1));
    ByteSink refused;
    QVERIFY(!sinks.CopyTo(refused, 4)); // stream 4 would be lost
    // A limit above the maximum stream count is refused too.
    QVERIFY(!sinks.CopyTo(refused, 11));
}

void TestStreams::nestsSetsWithoutTrailingEmptyStreams()
{
    ByteSinkSet outer;
    ByteSinkSet inner;
    QVERIFY(inner.stream(2).Write("xyz", 3));
    // WriteSet puts the inner header, without magic, into outer stream 0 and moves each inner
    // stream to the outer stream of the same index. The count is 3 because the empty streams after
    // stream 2 are left out.
    QVERIFY(outer.WriteSet(inner));
    QCOMPARE(sinkBytes(outer.stream(0)), QByteArray::fromHex("03000003"));
    QCOMPARE(sinkBytes(outer.stream(2)), QByteArray("xyz"));
    QCOMPARE(inner.stream(2).Length(), size_t(0));

    ByteSinkSet empty;
    // A set whose streams are all empty adds just a zero count byte.
    QVERIFY(outer.WriteSet(empty));
    QCOMPARE(sinkBytes(outer.stream(0)), QByteArray::fromHex("0300000300"));
}

void TestStreams::readsConsecutiveNestedSets()
{
    ByteSinkSet outer;
    // Three nested sets: their stream 0 holds "0", "1" and "2", and their stream 1 holds "a",
    // nothing and "ccc", so the middle header lists one stream fewer.
    for (int n = 0; n < 3; ++n) {
        ByteSinkSet inner;
        const QByteArray a = QByteArray::number(n);
        const QByteArray b = QByteArray(n + 1, char('a' + n));
        QVERIFY(inner.stream(0).Write(a.constData(), size_t(a.size())));
        if (n != 1)
            QVERIFY(inner.stream(1).Write(b.constData(), size_t(b.size())));
        QVERIFY(outer.WriteSet(inner));
    }
    ByteSink serialized;
    QVERIFY(outer.CopyTo(serialized));

    ByteSourceSet sources;
    QVERIFY(sources.Init(serialized.Data(), serialized.Length()));
    const QStringList first{"0", "1", "2"};
    const QStringList second{"a", "", "ccc"};
    for (int n = 0; n < 3; ++n) {
        ByteSourceSet inner;
        // Each ReadSet takes one header from stream 0 and the listed bytes from each matching
        // stream, so the sets come back in the order written.
        QVERIFY(sources.ReadSet(inner));
        QCOMPARE(sourceBytes(inner.stream(0)), first[n].toLatin1());
        QCOMPARE(sourceBytes(inner.stream(1)), second[n].toLatin1());
        QVERIFY(sourceBytes(inner.stream(2)).isEmpty());
    }
    QVERIFY(sources.Empty());
    ByteSourceSet more;
    // With everything consumed there is no header left to read.
    QVERIFY(!sources.ReadSet(more));
}

void TestStreams::rejectsMalformedNestedSets_data()
{
    // Outer stream 0 holds the nested header, stream 1 the data of inner stream 1.
    QTest::addColumn<QByteArray>("outer");

    // Outer lengths 12 and 1: stream 0 is 0b followed by eleven zero lengths, an inner count of 11
    // above the maximum.
    QTest::newRow("count 11") << QByteArray::fromHex("ea9aca09020c010b0000000000000000000000") + "x";
    // Inner count 3 while the outer set has only two streams.
    QTest::newRow("count above outer count") << QByteArray::fromHex("ea9aca090204010300000161");
    // Inner stream 1 asks for 2 bytes, but outer stream 1 holds only "a".
    QTest::newRow("length past outer stream") << QByteArray::fromHex("ea9aca0902030102000261");
    // Inner count 2, with only one length in outer stream 0.
    QTest::newRow("header truncated") << QByteArray::fromHex("ea9aca090202000200");
    QTest::newRow("empty outer set") << QByteArray::fromHex("ea9aca0900");
}

void TestStreams::rejectsMalformedNestedSets()
{
    QFETCH(QByteArray, outer);

    ByteSourceSet sources;
    if (!sources.Init(outer.constData(), size_t(outer.size())))
        QVERIFY(sources.Empty()); // a set that does not even parse reads as empty
    const QByteArray before0 = sourceBytes(sources.stream(0));
    const QByteArray before1 = sourceBytes(sources.stream(1));
    ByteSourceSet inner;
    // A rejected nested set must leave the outer cursors where they were, which the before and
    // after copies show.
    QVERIFY(!sources.ReadSet(inner));
    QCOMPARE(sourceBytes(sources.stream(0)), before0);
    QCOMPARE(sourceBytes(sources.stream(1)), before1);
}

void TestStreams::refusesToSerializeAFailedStream()
{
    ByteSinkSet set;
    QVERIFY(set.stream(3).Write("lost", 4));
    // Stream 3 has failed and lost its four bytes, so neither CopyTo nor WriteSet may produce
    // output from this set.
    QVERIFY(!set.stream(3).Reserve(size_t(1) << 62));
    ByteSink out;
    QVERIFY(!set.CopyTo(out));
    ByteSinkSet outer;
    QVERIFY(!outer.WriteSet(set));
}

void TestStreams::calculatesChecksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("checksum");

    // The empty input gives 0xFFFFFFFF, the complement of zlib's crc32 of nothing, which is 0.
    QTest::newRow("empty") << QByteArray() << 0xFFFFFFFFu;
    QTest::newRow("abc") << QByteArray("abc") << 0xCADBBE3Du;
    // The complement of the zip CRC-32 check value of "123456789" (0xCBF43926).
    QTest::newRow("check string") << QByteArray("123456789") << 0x340BC6D9u;
}

void TestStreams::calculatesChecksum()
{
    QFETCH(QByteArray, data);
    QFETCH(uint, checksum);
    QCOMPARE(CalculateChecksum(data.constData(), size_t(data.size())), uint32_t(checksum));
}

void TestStreams::checksumIsTheComplementOfZlibCrc()
{
    QByteArray data(4099, Qt::Uninitialized);
    // A fixed seed keeps the data the same on every run.
    QRandomGenerator random(7);
    for (char &c : data)
        c = char(random.bounded(256));
    // Every start alignment, with lengths around the eight-byte steps and
    // around the 16- and 64-byte steps of the carry-less multiplication.
    for (int offset = 0; offset < 16; ++offset) {
        // The largest case, offset 15 plus length 4083, ends at byte 4098, inside the 4099-byte
        // buffer.
        for (int length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 143, 4083}) {
            const auto *p = reinterpret_cast<const Bytef *>(data.constData() + offset);
            // zlib's crc32 started from 0 is the reference, and CalculateChecksum must return its
            // bitwise complement.
            QCOMPARE(CalculateChecksum(p, size_t(length)), uint32_t(~crc32(0, p, uInt(length))));
        }
    }
}

// No application object is made, as these tests need no event loop.
QTEST_APPLESS_MAIN(TestStreams)
#include "teststreams.moc"

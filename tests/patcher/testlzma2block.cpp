/*
 * Tests the LZMA2 block code: ByteSource::ReadLzma2Block, which decodes a property byte, a varint
 * unpacked size and the LZMA2 chunks into a ByteSink; the writers WriteLzma2Block and
 * WriteLzma2ZeroRun; ShareLzma2Block, which finds a block's extent from its chunk headers without
 * decoding; and Lzma2PropertyForDictionary. Fixed streams from an outside encoder are decoded with
 * forged sizes and properties, and random and zero-heavy data is round-tripped through writer and
 * reader. LogCapture records each logged line and its level, so every failure is matched to its
 * exact message, and the source offset is checked after both success and failure.
 */
#include "logcapture.h"
#include "logmessage.h"
#include "lzma2blockdecoder.h"
#include "lzma2zerorun.h"
#include "lzmaioout.h"
#include "patcherbytes.h"
#include "streams.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace vxpatch;

namespace {

// LZMA2 streams made by Python's lzma module (FORMAT_RAW, FILTER_LZMA2, preset 9,
// 64 KiB dictionary: property byte 8), an encoder independent of ours.
const char kHelloText[] = "hello hello hello hello hello hello!";
// The hex strings hold only the LZMA2 chunks; block() puts the property byte and the unpacked size
// in front of them, and 36 is the length of kHelloText.
const char kHelloStream[] = "e00023000d5d00341949ee8de9576f2cd829400000";
// 100 bytes of noise: Python stored them as an uncompressed chunk.
const char kNoiseStream[] =
    "01006300efdecdbcab9a897968574635241302f2e1d0bfae9d8c7b6b5a4938271605f4e4d3c2b1a08f7e6d5d4"
    "c3b2a1908f7e6d6c5b4a39281705f4f3e2d1c0bfae9d8c8b7a6958473625141301f0efdecdbcabaa998877"
    "665544333221100efdecdbcac9b8a7900";

// Rebuilds the 100 bytes that kNoiseStream carries in its stored chunk, for comparison with what
// the decoder returns.
QByteArray noiseText()
{
    QByteArray data;
    for (int i = 0; i < 100; ++i)
        data += char((i * 7919 + (i >> 3)) & 0xFF);
    return data;
}

QByteArray block(uint8_t property, uint32_t size, const char *hexStream)
{
    // Property and size are passed separately from the stream, so a row can forge either one while
    // keeping the chunks valid.
    return QByteArray(1, char(property)) + varint(size) + QByteArray::fromHex(hexStream);
}

} // namespace

class TestLzma2Block : public QObject
{
    Q_OBJECT

private slots:
    void decodesBlocks_data();
    void decodesBlocks();
    void roundTripsRandomData_data();
    void roundTripsRandomData();
    void roundTripsZeroRuns_data();
    void roundTripsZeroRuns();
    void refusesZeroRunsTooShortForChunks();
    void refusesMalformedChunks_data();
    void refusesMalformedChunks();
    void choosesTheSmallestDictionaryProperty_data();
    void choosesTheSmallestDictionaryProperty();
};

void TestLzma2Block::decodesBlocks_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("sinkBefore");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("consumed");
    QTest::addColumn<QString>("error");

    const QByteArray hello = block(8, 36, kHelloStream);
    // On success the offset lands exactly at the end of the block, so anything after it, as in the
    // next row, is left unread.
    QTest::newRow("text") << hello << QByteArray() << true << QByteArray(kHelloText) << hello.size()
                          << QString();
    QTest::newRow("field after the block")
        << hello + "XYZ" << QByteArray() << true << QByteArray(kHelloText) << hello.size() << QString();
    // The decoder must append to the sink rather than replace what it already holds.
    QTest::newRow("appends to what the sink holds")
        << hello << QByteArray("old:") << true << "old:" + QByteArray(kHelloText) << hello.size()
        << QString();
    const QByteArray noise = block(8, 100, kNoiseStream);
    QTest::newRow("uncompressed chunk")
        << noise << QByteArray() << true << noiseText() << noise.size() << QString();
    // The expected offset 3 is the property byte, the one-byte size and the single stream byte;
    // "rest" is not read, and the sink keeps "kept".
    QTest::newRow("size 0, empty stream")
        << block(0, 0, "00") + "rest" << QByteArray("kept") << true << QByteArray("kept") << 3 << QString();
    // Property 40 is accepted even though the block is only 36 bytes, while 41 is refused further
    // down.
    QTest::newRow("property 40 on a small block") << block(40, 36, kHelloStream) << QByteArray() << true
                                                  << QByteArray(kHelloText) << hello.size() << QString();

    const QString uncompressing = QStringLiteral("Error uncompressing data %1");
    // After a failed decode the sink must hold only what it held before, and the offset must stop
    // right after the size field: 2 when the size takes one byte, and 6 for 0xFFFFFFFF, whose size
    // takes five.
    QTest::newRow("declared size larger than stream")
        << block(8, 37, kHelloStream) << QByteArray("kept") << false << QByteArray("kept") << 2
        << uncompressing.arg(0);
    QTest::newRow("declared size smaller than stream")
        << block(8, 35, kHelloStream) << QByteArray() << false << QByteArray() << 2 << uncompressing.arg(1);
    QTest::newRow("size 0 but stream has data")
        << block(8, 0, kHelloStream) << QByteArray() << false << QByteArray() << 2 << uncompressing.arg(1);
    // The window is bounded by what the stream can produce, not by the forged size.
    QTest::newRow("forged size and window") << block(40, 0xFFFFFFFF, kHelloStream) << QByteArray() << false
                                            << QByteArray() << 6 << uncompressing.arg(0);
    QTest::newRow("stream ends early") << block(8, 36, kHelloStream).left(12) << QByteArray() << false
                                       << QByteArray() << 2 << uncompressing.arg(6);
    QTest::newRow("end marker missing") << block(8, 36, kHelloStream).chopped(1) << QByteArray() << false
                                        << QByteArray() << 2 << uncompressing.arg(6);
    QTest::newRow("no stream at all")
        << block(8, 36, "") << QByteArray() << false << QByteArray() << 2 << uncompressing.arg(6);
    QTest::newRow("property 41") << block(41, 36, kHelloStream) << QByteArray() << false << QByteArray() << 2
                                 << uncompressing.arg(4);
    QTest::newRow("invalid control byte")
        << block(8, 36, "03") << QByteArray() << false << QByteArray() << 2 << uncompressing.arg(1);
    QTest::newRow("no property byte") << QByteArray() << QByteArray() << false << QByteArray() << 0
                                      << QStringLiteral("Error read LZMA2 properties");
    QTest::newRow("size truncated") << QByteArray::fromHex("0880") << QByteArray() << false << QByteArray()
                                    << 1 << QStringLiteral("Error read LZMA2 unpack size");
}

// The sink is filled with sinkBefore before decoding; each failing row must log exactly one
// message, at LOG_ERROR, and each passing row none.
void TestLzma2Block::decodesBlocks()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, sinkBefore);
    QFETCH(bool, ok);
    QFETCH(QByteArray, output);
    QFETCH(int, consumed);
    QFETCH(QString, error);

    LogCapture log;
    ByteSink sink;
    QVERIFY(sink.Write(sinkBefore.constData(), size_t(sinkBefore.size())));
    ByteSource source(input.constData(), size_t(input.size()));
    QCOMPARE(source.ReadLzma2Block(sink), ok);
    QCOMPARE(sinkBytes(sink), output);
    QCOMPARE(int(source.Offset()), consumed);
    if (error.isEmpty()) {
        QVERIFY(log.messages().isEmpty());
    } else {
        QCOMPARE(log.messages(), QStringList{error});
        QCOMPARE(log.levels(), QList<int>{LOG_ERROR});
    }
}

void TestLzma2Block::roundTripsRandomData_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("compressible");

    QTest::newRow("empty") << 0 << true;
    QTest::newRow("one byte") << 1 << false;
    QTest::newRow("noise over a chunk") << 70000 << false;
    QTest::newRow("text over two chunks") << 300000 << true;
    // More compressed bytes than the decoder is given per call, and a window
    // large enough to be mapped on its own.
    QTest::newRow("noise over several input steps") << 4600000 << false;
}

void TestLzma2Block::roundTripsRandomData()
{
    QFETCH(int, size);
    QFETCH(bool, compressible);

    QByteArray data(size, Qt::Uninitialized);
    // Seeding with the size makes each row produce the same data every run; the compressible case
    // draws from the ten characters of "abcd efgh\n".
    QRandomGenerator random(quint32(size) + 1);
    for (char &c : data)
        c = compressible ? "abcd efgh\n"[random.bounded(10)] : char(random.bounded(256));
    ByteSink packed;
    QVERIFY(packed.Write("#", 1)); // blocks are appended after what is there
    QVERIFY(WriteLzma2Block(data.constData(), size_t(data.size()), packed));
    if (compressible && size > 1000)
        QVERIFY(packed.Length() < size_t(size) / 2);
    // These 4 bytes after the block let Remaining() prove that the reader stopped at the block's
    // end.
    QVERIFY(packed.Write("tail", 4));

    ByteSource source(packed.Data(), packed.Length());
    QVERIFY(source.Skip(1));
    ByteSink unpacked;
    QVERIFY(source.ReadLzma2Block(unpacked));
    QCOMPARE(sinkBytes(unpacked), data);
    QCOMPARE(source.Remaining(), size_t(4));

    // The chunk headers alone give the same extent, as a diff's blocks are found.
    ByteSource walked(packed.Data() + 1, packed.Length() - 1);
    // walked starts one byte in, past the "#"; ShareLzma2Block must report the block start as
    // Start() and leave walked at the same position the decoder reached.
    ByteSource shared;
    QVERIFY(ShareLzma2Block(walked, shared));
    QCOMPARE(shared.Start(), packed.Data() + 1);
    QCOMPARE(walked.Position(), source.Position());

    // Cut inside the compressed bytes, the block fails as a stream that ends early.
    ByteSource truncated(packed.Data() + 1, (packed.Length() - 5) * 3 / 4);
    // packed.Length() - 5 is the block without the "#" and "tail", and three quarters of it is
    // kept; blocks cut to 8 bytes or fewer skip this part.
    if (truncated.Remaining() > 8) {
        LogCapture log;
        ByteSink partial;
        QVERIFY(!truncated.ReadLzma2Block(partial));
        // Built afresh over the same bytes because the failed read may have moved truncated's
        // offset; ShareLzma2Block must leave cut at offset 0 and log the decoder's message, which
        // is why two identical lines are expected.
        ByteSource cut(packed.Data() + 1, truncated.End() - packed.Data() - 1);
        ByteSource shared;
        QVERIFY(!ShareLzma2Block(cut, shared));
        QCOMPARE(cut.Offset(), size_t(0));
        QCOMPARE(log.messages(), QStringList({QStringLiteral("Error uncompressing data 6"),
                                              QStringLiteral("Error uncompressing data 6")}));
    }
}

void TestLzma2Block::roundTripsZeroRuns_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("run");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("lc");
    QTest::addColumn<int>("lp");
    QTest::addColumn<int>("pb");

    // lc, lp and pb go into Lzma2Tuning; the rows vary them so the zero-run chunks are checked
    // under several literal and position settings.
    QTest::newRow("run at the end") << 5000 << 100000 << 0 << 3 << 0 << 2;
    QTest::newRow("run in the middle") << 5000 << 100000 << 3000 << 3 << 0 << 2;
    QTest::newRow("byte-aligned parameters") << 4999 << 100001 << 17 << 2 << 0 << 0;
    QTest::newRow("position bits for literals and matches") << 333 << 50003 << 5 << 0 << 4 << 4;
    QTest::newRow("literal context from 4 bits") << 4097 << 40000 << 3 << 4 << 0 << 3;
    QTest::newRow("odd length after the first copies") << 777 << 274 * 5 + 1 << 10 << 3 << 0 << 2;
    QTest::newRow("shortest run") << 100 << int(kMinZeroRunChunks) << 100 << 3 << 0 << 2;
    // A chunk decodes to at most 2 MiB; none may be left a single byte.
    QTest::newRow("second chunk of two bytes") << 100 << (1 << 21) + 1 << 100 << 3 << 0 << 2;
    // The row above uses a run one byte over 2 MiB, 2097153 zeros; this one has 5242883, more than
    // two full 2 MiB chunks.
    QTest::newRow("several chunks") << 100 << (5 << 20) + 3 << 0 << 2 << 0 << 0;
    QTest::newRow("run at the start, from its second byte") << 0 << 100000 << 100 << 3 << 0 << 2;
    // A 1000-byte run is below the zero-run threshold, so the ordinary encoder handles it, and the
    // size bound below must still hold.
    QTest::newRow("run too short, left to the encoder") << 100 << 1000 << 100 << 3 << 0 << 2;
}

void TestLzma2Block::roundTripsZeroRuns()
{
    QFETCH(int, before);
    QFETCH(int, run);
    QFETCH(int, after);
    QFETCH(int, lc);
    QFETCH(int, lp);
    QFETCH(int, pb);

    QRandomGenerator random(quint32(before + run));
    // Noise bytes range from 1 to 255, so no zero next to the run can lengthen it.
    auto noise = [&](int size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(1 + random.bounded(255));
        return bytes;
    };
    const QByteArray data = noise(before) + QByteArray(run, '\0') + noise(after);
    Lzma2Tuning tuning;
    tuning.literalContextBits = uint32_t(lc);
    tuning.literalPositionBits = uint32_t(lp);
    tuning.positionBits = uint32_t(pb);
    // minZeroRun is set to kMinZeroRunChunks, the same limit the "shortest run" row meets exactly.
    tuning.minZeroRun = kMinZeroRunChunks;
    ByteSink packed;
    // With a run of 100000, the size check that follows allows 366 bytes for the run, on top of
    // the noise (counted at full size) and 1000 bytes of slack.
    QVERIFY(WriteLzma2Block(data.constData(), size_t(data.size()), packed, UINT32_MAX, tuning));
    // The run costs next to nothing: under a byte per 273 zeros.
    QVERIFY(packed.Length() < size_t(before + after) + size_t(run) / 273 + 1000);
    QVERIFY(packed.Write("tail", 4));

    ByteSource source(packed.Data(), packed.Length());
    ByteSink unpacked;
    QVERIFY(source.ReadLzma2Block(unpacked));
    QCOMPARE(sinkBytes(unpacked), data);
    QCOMPARE(source.Remaining(), size_t(4));
    // As in the random round trip, the header walk must end where the decoder ended, here with
    // zero-run chunks inside the block.
    ByteSource walked(packed.Data(), packed.Length());
    ByteSource shared;
    QVERIFY(ShareLzma2Block(walked, shared));
    QCOMPARE(walked.Position(), source.Position());
}

void TestLzma2Block::refusesZeroRunsTooShortForChunks()
{
    ByteSink out;
    // With the last argument one below kMinZeroRunChunks, the call must fail without writing any
    // byte.
    QVERIFY(!WriteLzma2ZeroRun(10, 1, 3, 0, 2, kMinZeroRunChunks - 1, out));
    QCOMPARE(out.Length(), size_t(0));
}

void TestLzma2Block::refusesMalformedChunks_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    QTest::newRow("no property byte") << QByteArray() << "Error read LZMA2 properties";
    QTest::newRow("no size") << QByteArray("\x08", 1) << "Error read LZMA2 unpack size";
    // Each row declares an unpacked size of 4 and breaks the chunk bytes that follow in a single
    // way.
    QTest::newRow("no chunk") << block(8, 4, "") << "Error uncompressing data 6";
    QTest::newRow("reserved control byte") << block(8, 4, "0300") << "Error uncompressing data 1";
    QTest::newRow("stored chunk cut short") << block(8, 4, "010003616263") << "Error uncompressing data 6";
    QTest::newRow("LZMA chunk header cut short") << block(8, 4, "e00023") << "Error uncompressing data 6";
    QTest::newRow("no end marker") << block(8, 4, "01000361626364") << "Error uncompressing data 6";
}

// Finding a block by its chunk headers refuses what the decoder would, with its words.
void TestLzma2Block::refusesMalformedChunks()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    LogCapture log;
    ByteSource source(bytes.constData(), size_t(bytes.size()));
    ByteSource shared;
    // On failure the source must stay at offset 0, and exactly one message must be logged,
    // matching the decoder's text for the same bytes.
    QVERIFY(!ShareLzma2Block(source, shared));
    QCOMPARE(source.Offset(), size_t(0));
    QCOMPARE(log.messages(), QStringList{message});
}

void TestLzma2Block::choosesTheSmallestDictionaryProperty_data()
{
    QTest::addColumn<uint>("dictionary");
    QTest::addColumn<int>("property");

    // The expected property is the smallest one whose dictionary is at least the request: 4096
    // gives 0, one byte more already needs 1, 1 still covers 6 KiB, and anything above 3 GiB
    // (property 39) gets 40.
    QTest::newRow("4 KiB") << 4096u << 0;
    QTest::newRow("one more") << 4097u << 1;
    QTest::newRow("6 KiB") << 6144u << 1;
    QTest::newRow("64 KiB") << 65536u << 8;
    QTest::newRow("64 MiB") << 64u * 1024 * 1024 << 28;
    QTest::newRow("3 GiB") << 3u * 1024 * 1024 * 1024 << 39;
    QTest::newRow("above 3 GiB") << 0xC0000001u << 40;
}

void TestLzma2Block::choosesTheSmallestDictionaryProperty()
{
    QFETCH(uint, dictionary);
    QFETCH(int, property);
    QCOMPARE(int(Lzma2PropertyForDictionary(dictionary)), property);
}

QTEST_APPLESS_MAIN(TestLzma2Block)
#include "testlzma2block.moc"

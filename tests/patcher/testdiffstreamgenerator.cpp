/*
 * Checks the diff generator by applying what it writes with ApplyDiffStream. The helpers build old
 * data that repeats snippets, then make new versions by seeded edits: changed bytes, insertions,
 * deletions, moved blocks and words raised by a constant. generate wraps GenerateDiffStream and
 * empties the sink on failure. readPlainLayout reads the block lengths of a plain stream, so tests
 * can bound how many new bytes end up as extra bytes. The tests cover round trips over all methods
 * and both header forms, patch sizes, the written header, method and size, an unknown method, and
 * anchored diffs over an old buffer that holds a file followed by an element.
 */
#include "diffstream.h"
#include "diffstreamgenerator.h"
#include "logcapture.h"
#include "patcherbytes.h"
#include "streams.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace vxpatch;

namespace {

// Uniform random bytes from the given generator, so a seeded generator gives repeatable data.
QByteArray randomBytes(QRandomGenerator &rng, int size)
{
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

// Old data that looks like code: random, with some repeated snippets so that
// matches are not all unique.
QByteArray codeLike(QRandomGenerator &rng, int size)
{
    QByteArray bytes;
    // Three snippets of 12, 7 and 31 bytes, reused all through the data.
    const QByteArray snippets[] = {randomBytes(rng, 12), randomBytes(rng, 7), randomBytes(rng, 31)};
    while (bytes.size() < size) {
        // One chance in four to append a snippet, otherwise a fresh run of 1 to 64 random bytes.
        // The last append can overshoot the size, hence the truncate.
        if (rng.bounded(4) == 0)
            bytes += snippets[rng.bounded(3)];
        else
            bytes += randomBytes(rng, 1 + int(rng.bounded(64)));
    }
    bytes.truncate(size);
    return bytes;
}

// The kinds of change edited makes; each call repeats one kind count times.
enum Edit
{
    // Overwrites up to 4 bytes from a position.
    ChangeBytes,
    Insert,
    Delete,
    // Cuts out a block and inserts it elsewhere.
    MoveBlock,
    // Adds 0x1000 to a 4-byte-aligned 32-bit word.
    ShiftWords,
};

// A "next version" of `old` with `count` edits of the given kind.
QByteArray edited(const QByteArray &old, Edit edit, int count, quint32 seed)
{
    // A generator of its own, so the same seed gives the same edits whatever the caller's
    // generator has drawn.
    QRandomGenerator rng(seed);
    QByteArray result = old;
    for (int i = 0; i < count; ++i) {
        // A position from 0 up to and including the current size, so insertions can land at the
        // end.
        const int at = int(rng.bounded(quint32(result.size() + 1)));
        switch (edit) {
        case ChangeBytes:
            // Fewer than 4 bytes near the end; a position equal to the size changes nothing.
            for (int k = 0; k < 4 && at + k < result.size(); ++k)
                result[at + k] = char(rng.bounded(256));
            break;
        case Insert:
            // Inserts 1 to 40 random bytes.
            result.insert(at, randomBytes(rng, 1 + int(rng.bounded(40))));
            break;
        case Delete:
            // Removes 1 to 40 bytes from the position.
            result.remove(at, 1 + int(rng.bounded(40)));
            break;
        case MoveBlock: {
            // An eighth of the data, capped at 4096 bytes; for 96 KiB the eighth is 12288, so the
            // block is 4096.
            const int length = qMin(result.size() / 8, 4096);
            // The start lies below size - length, so the whole block is inside the data.
            const int from = int(rng.bounded(quint32(result.size() - length)));
            const QByteArray block = result.mid(from, length);
            result.remove(from, length);
            // Reinserted at any position of the shortened data, possibly where it was.
            result.insert(int(rng.bounded(quint32(result.size() + 1))), block);
            break;
        }
        case ShiftWords: {
            // what relinking does to addresses: a constant added to words
            const int word = qMin(at, result.size() - 4) & ~3;
            quint32 value;
            // memcpy reads and writes the word in host byte order at any alignment.
            memcpy(&value, result.constData() + word, 4);
            value += 0x1000;
            memcpy(result.data() + word, &value, 4);
            break;
        }
        }
    }
    return result;
}

const uchar *dataOf(const QByteArray &bytes)
{
    return reinterpret_cast<const uchar *>(bytes.constData());
}

// Returns an empty sink on failure; a generated stream holds at least its method byte, so callers
// test Length() > 0.
ByteSink generate(const QByteArray &oldBytes, const QByteArray &newBytes, int method, bool header)
{
    ByteSink diff;
    const bool ok = GenerateDiffStream(dataOf(oldBytes), size_t(oldBytes.size()), dataOf(newBytes),
                                       size_t(newBytes.size()), method, header, diff);
    if (!ok)
        diff.Clear();
    return diff;
}

// Lengths of the control, diff and extra blocks of a method 0 stream without header.
struct PlainLayout
{
    // Filled by readPlainLayout in stream order.
    uint32_t newSize = 0, control = 0, diff = 0, extra = 0;
};

// Reads the method byte, which must be 0, then the new size and the three lengths, and requires
// the rest of the stream to be exactly the three blocks. The size_t cast makes the sum in size_t
// rather than uint32_t.
bool readPlainLayout(const ByteSink &stream, PlainLayout &layout)
{
    ByteSource source;
    source.Init(stream);
    uint8_t method;
    return source.Read(&method, 1) && method == 0 && source.ReadVarint32(layout.newSize) &&
           source.ReadVarint32(layout.control) && source.ReadVarint32(layout.diff) &&
           source.ReadVarint32(layout.extra) &&
           source.Remaining() == size_t(layout.control) + layout.diff + layout.extra;
}

} // namespace

class TestDiffStreamGenerator : public QObject
{
    Q_OBJECT

private slots:
    void roundTrips_data();
    void roundTrips();
    void similarInputsNeedFewExtraBytes_data();
    void similarInputsNeedFewExtraBytes();
    void shiftedUniformRegionIsOneMatch();
    void diffOfSimilarMegabyteIsSmall_data();
    void diffOfSimilarMegabyteIsSmall();
    void writesHeaderMethodAndSize_data();
    void writesHeaderMethodAndSize();
    void rejectsUnknownMethod();
    void anchoredDiffRoundTrips_data();
    void anchoredDiffRoundTrips();
    void rejectsOverlappingAnchors();
};

// 16 cases, each for methods 0 to 2 with and without a header: 96 rows.
void TestDiffStreamGenerator::roundTrips_data()
{
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<QByteArray>("newBytes");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("header");

    QRandomGenerator rng(4711);
    const QByteArray base = codeLike(rng, 96 * 1024);
    const QByteArray zeros(64 * 1024, '\0');
    // Besides the edits: empty inputs, unrelated data, inputs that are pieces of each other, a
    // zero run shifted by one byte, and long runs of one value.
    const struct
    {
        const char *name;
        QByteArray oldBytes, newBytes;
    } cases[] = {
        {"identical", base, base},
        {"changed bytes", base, edited(base, ChangeBytes, 50, 1)},
        {"insertions", base, edited(base, Insert, 50, 2)},
        {"deletions", base, edited(base, Delete, 50, 3)},
        {"moved blocks", base, edited(base, MoveBlock, 6, 4)},
        {"shifted words", base, edited(base, ShiftWords, 400, 5)},
        {"all edits", base, edited(edited(edited(base, Insert, 20, 6), Delete, 20, 7), MoveBlock, 3, 8)},
        {"empty old", QByteArray(), base.left(5000)},
        {"empty new", base, QByteArray()},
        {"both empty", QByteArray(), QByteArray()},
        {"one byte each", QByteArray("a"), QByteArray("b")},
        {"unrelated", randomBytes(rng, 20000), randomBytes(rng, 30000)},
        {"new is a piece of old", base, base.mid(40000, 9000)},
        {"old is a piece of new", base.mid(1000, 3000), base},
        {"shifted zero run", zeros, QByteArray("x") + zeros + QByteArray(3, '\1')},
        {"periodic", QByteArray(30000, 'a') + QByteArray(30000, 'b'), QByteArray(30001, 'a') + "c"},
    };
    for (const auto &c : cases) {
        for (int method = 0; method <= 2; ++method) {
            for (bool header : {false, true}) {
                // The row name joins the case name, the method and the header form.
                QTest::addRow("%s, method %d%s", c.name, method, header ? ", header" : "")
                    << c.oldBytes << c.newBytes << method << header;
            }
        }
    }
}

// Every row is generated once per method and header form and must rebuild the
// new bytes exactly, with the reader consuming the whole stream.
void TestDiffStreamGenerator::roundTrips()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, newBytes);
    QFETCH(int, method);
    QFETCH(bool, header);

    // The log lines go into the failure message of each check.
    LogCapture log;
    ByteSink diff = generate(oldBytes, newBytes, method, header);
    // An empty sink means the generation failed.
    QVERIFY2(diff.Length() > 0, qPrintable(log.messages().join('\n')));

    ByteSource oldSource(oldBytes.constData(), size_t(oldBytes.size()));
    ByteSource patch;
    patch.Init(diff);
    ByteSink rebuilt;
    QVERIFY2(ApplyDiffStream(oldSource, patch, rebuilt, header), qPrintable(log.messages().join('\n')));
    QCOMPARE(sinkBytes(rebuilt), newBytes);
    // The reader must stop exactly at the end of the stream.
    QVERIFY(patch.Empty());
    // A correct round trip logs nothing, neither while generating nor while applying.
    QVERIFY(log.messages().isEmpty());
}

void TestDiffStreamGenerator::similarInputsNeedFewExtraBytes_data()
{
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<QByteArray>("newBytes");
    QTest::addColumn<int>("maxExtra");

    QRandomGenerator rng(99);
    // 128 KiB of code-like data, shared by all rows.
    const QByteArray base = codeLike(rng, 128 * 1024);
    // Changed bytes and shifted words must become diff bytes, not literal runs;
    // moved blocks must be found at their old place.
    QTest::newRow("changed bytes") << base << edited(base, ChangeBytes, 100, 11) << 400;
    QTest::newRow("shifted words") << base << edited(base, ShiftWords, 1000, 12) << 400;
    QTest::newRow("moved blocks") << base << edited(base, MoveBlock, 8, 13) << 400;
    // Up to 40 insertions of at most 40 bytes can only come as extra bytes: 40 * 40 = 1600, plus
    // the 400 allowed to the other rows.
    QTest::newRow("insertions") << base << edited(base, Insert, 40, 14) << 40 * 40 + 400;
}

void TestDiffStreamGenerator::similarInputsNeedFewExtraBytes()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, newBytes);
    QFETCH(int, maxExtra);

    // The plain method, so that readPlainLayout can read the block lengths.
    ByteSink diff = generate(oldBytes, newBytes, kDiffMethodPlain, false);
    PlainLayout layout;
    QVERIFY(readPlainLayout(diff, layout));
    QCOMPARE(layout.newSize, uint32_t(newBytes.size()));
    // Each new byte comes from exactly one of the diff and extra blocks, so their lengths add up
    // to the new size.
    QCOMPARE(layout.diff + layout.extra, uint32_t(newBytes.size()));
    // The extra length is printed when the bound is missed.
    QVERIFY2(layout.extra <= uint32_t(maxExtra), qPrintable(QString::number(layout.extra)));
}

// Every start inside a long uniform region matches almost as well as the
// current alignment; trying each of them would take quadratic time (minutes
// here, so the test's time-out would catch it).
void TestDiffStreamGenerator::shiftedUniformRegionIsOneMatch()
{
    // 2 MiB of zeros; new is the same run after one leading byte.
    const QByteArray oldBytes(2 * 1024 * 1024, '\0');
    const QByteArray newBytes = "x" + oldBytes;

    ByteSink diff = generate(oldBytes, newBytes, kDiffMethodPlain, false);
    PlainLayout layout;
    QVERIFY(readPlainLayout(diff, layout));
    // Only the leading "x" may be an extra byte; the zeros must come from one match.
    QCOMPARE(layout.extra, 1u);

    ByteSource oldSource(oldBytes.constData(), size_t(oldBytes.size()));
    ByteSource patch;
    patch.Init(diff);
    ByteSink rebuilt;
    QVERIFY(ApplyDiffStream(oldSource, patch, rebuilt, false));
    QVERIFY(sinkBytes(rebuilt) == newBytes);
}

void TestDiffStreamGenerator::diffOfSimilarMegabyteIsSmall_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("three LZMA2 blocks") << int(kDiffMethodLzma2Blocks);
    QTest::newRow("one LZMA2 block") << int(kDiffMethodLzma2Whole);
}

void TestDiffStreamGenerator::diffOfSimilarMegabyteIsSmall()
{
    QFETCH(int, method);
    QRandomGenerator rng(2024);
    // Incompressible on its own: only matching against the old bytes can make the diff small.
    const QByteArray oldBytes = randomBytes(rng, 1024 * 1024);
    // Five rounds of edits, each on top of the last and each with its own seed.
    QByteArray newBytes = edited(oldBytes, ShiftWords, 2000, 21);
    newBytes = edited(newBytes, ChangeBytes, 200, 22);
    newBytes = edited(newBytes, Insert, 100, 23);
    newBytes = edited(newBytes, Delete, 100, 24);
    newBytes = edited(newBytes, MoveBlock, 10, 25);

    // Generated with a header, and read back with one.
    ByteSink diff = generate(oldBytes, newBytes, method, true);
    QVERIFY(diff.Length() > 0);
    // The diff must be under a twentieth of the new size, about 52 KB for a mebibyte; its length
    // is printed when the bound is missed.
    QVERIFY2(diff.Length() < size_t(newBytes.size()) / 20, qPrintable(QString::number(diff.Length())));

    ByteSource oldSource(oldBytes.constData(), size_t(oldBytes.size()));
    ByteSource patch;
    patch.Init(diff);
    ByteSink rebuilt;
    QVERIFY(ApplyDiffStream(oldSource, patch, rebuilt, true));
    QVERIFY(sinkBytes(rebuilt) == newBytes);
}

void TestDiffStreamGenerator::writesHeaderMethodAndSize_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("header");
    // Each method, with and without a header.
    for (int method = 0; method <= 2; ++method) {
        QTest::addRow("method %d", method) << method << false;
        QTest::addRow("method %d, header", method) << method << true;
    }
}

void TestDiffStreamGenerator::writesHeaderMethodAndSize()
{
    QFETCH(int, method);
    QFETCH(bool, header);
    const QByteArray oldBytes("the old text of a file");
    const QByteArray newBytes(300, 'n'); // a size of two varint bytes

    // Only the leading fields are read; the blocks are not checked.
    ByteSink diff = generate(oldBytes, newBytes, method, header);
    ByteSource source;
    source.Init(diff);
    // With a header, the magic and a varint checksum of the new bytes come first.
    if (header) {
        char magic[8];
        QVERIFY(source.Read(magic, 8));
        QCOMPARE(QByteArray(magic, 8), QByteArray("VXDIFF10"));
        uint32_t checksum;
        QVERIFY(source.ReadVarint32(checksum));
        QCOMPARE(checksum, CalculateChecksum(newBytes.constData(), size_t(newBytes.size())));
    }
    uint8_t storedMethod;
    uint32_t newSize;
    // Then the method byte and the varint new size, the same with or without a header.
    QVERIFY(source.Read(&storedMethod, 1));
    QCOMPARE(int(storedMethod), method);
    QVERIFY(source.ReadVarint32(newSize));
    QCOMPARE(newSize, 300u);
}

void TestDiffStreamGenerator::rejectsUnknownMethod()
{
    LogCapture log;
    ByteSink diff;
    // Three bytes serve as both the old and the new data; method 3 is the unknown one.
    const uchar bytes[] = {1, 2, 3};
    QVERIFY(!GenerateDiffStream(bytes, 3, bytes, 3, 3, false, diff));
    // Both the last message and the level of the first are checked; value(0) gives 0 when nothing
    // was logged.
    QCOMPARE(log.last(), QStringLiteral("Invalid compression method"));
    QCOMPARE(log.levels().value(0), int(LOG_ERROR));
}

// Lets QTest hold a std::vector<DiffAnchor> in a data column.
Q_DECLARE_METATYPE(std::vector<DiffAnchor>)

// The ensemble buffer of a patch: the old file, then a reassembled executable
// that stands for a stretch of the new file.
void TestDiffStreamGenerator::anchoredDiffRoundTrips_data()
{
    QTest::addColumn<QByteArray>("oldBytes");
    // The length of the file part of the old buffer, passed to the generator as its search size.
    QTest::addColumn<int>("searchSize");
    QTest::addColumn<QByteArray>("newBytes");
    // As the rows fill them, the anchor fields are a position in the new bytes, a position in the
    // old buffer, and a length.
    QTest::addColumn<std::vector<DiffAnchor>>("anchors");

    QRandomGenerator rng(7);
    const QByteArray file = codeLike(rng, 20000);
    const QByteArray element = codeLike(rng, 30000);
    // The header and trailer are taken from the file, so they can match within the searched part;
    // the trailer ends in 50 random bytes that match nothing.
    const QByteArray header = file.mid(100, 700);
    const QByteArray trailer = file.mid(5000, 3000) + randomBytes(rng, 50);
    QByteArray nearlyElement = element;
    nearlyElement[12345] = char(nearlyElement[12345] + 1); // reassembly off by one byte

    // The whole new file is the element, anchored to the old buffer at file.size().
    QTest::newRow("anchor covers all")
        << file + element << file.size() << element
        << std::vector<DiffAnchor>{{0, size_t(file.size()), size_t(element.size())}};
    // File bytes before and after the anchored element.
    QTest::newRow("bytes around the anchor")
        << file + element << file.size() << header + element + trailer
        << std::vector<DiffAnchor>{{size_t(header.size()), size_t(file.size()), size_t(element.size())}};
    // Both anchors point at the same old element. The second covers a copy that differs in one
    // byte, which the diff must still encode.
    QTest::newRow("two anchors, one differing")
        << file + element << file.size() << element + header + nearlyElement
        << std::vector<DiffAnchor>{
               {0, size_t(file.size()), size_t(element.size())},
               {size_t(element.size() + header.size()), size_t(file.size()), size_t(element.size())}};
    // Without anchors, the old buffer is the file alone and the search size covers all of it.
    QTest::newRow("no anchors") << file << file.size() << trailer + header << std::vector<DiffAnchor>{};
    QTest::newRow("empty new") << file << file.size() << QByteArray() << std::vector<DiffAnchor>{};
}

void TestDiffStreamGenerator::anchoredDiffRoundTrips()
{
    QFETCH(QByteArray, oldBytes);
    QFETCH(int, searchSize);
    QFETCH(QByteArray, newBytes);
    QFETCH(std::vector<DiffAnchor>, anchors);

    LogCapture log;
    // Two methods, both without a header; each must round-trip.
    for (int method : {int(kDiffMethodPlain), int(kDiffMethodLzma2Blocks)}) {
        ByteSink diff;
        QVERIFY2(GenerateAnchoredDiffStream(dataOf(oldBytes), size_t(oldBytes.size()), size_t(searchSize),
                                            dataOf(newBytes), size_t(newBytes.size()), anchors, method, diff),
                 qPrintable(log.messages().join('\n')));
        ByteSource oldSource(oldBytes.constData(), size_t(oldBytes.size()));
        ByteSource patch;
        patch.Init(diff);
        ByteSink rebuilt;
        QVERIFY2(ApplyDiffStream(oldSource, patch, rebuilt, false), qPrintable(log.messages().join('\n')));
        QCOMPARE(sinkBytes(rebuilt), newBytes);
        // The reader must consume the whole stream.
        QVERIFY(patch.Empty());
    }
    // No log lines across both methods.
    QVERIFY(log.messages().isEmpty());
}

void TestDiffStreamGenerator::rejectsOverlappingAnchors()
{
    const QByteArray bytes(100, 'x');
    // The first anchor covers new bytes 0..60 and the second 50..100, so ten bytes overlap.
    const std::vector<DiffAnchor> anchors{{0, 0, 60}, {50, 0, 50}};
    LogCapture log;
    ByteSink diff;
    QVERIFY(!GenerateAnchoredDiffStream(dataOf(bytes), 100, 100, dataOf(bytes), 100, anchors,
                                        kDiffMethodPlain, diff));
    // Exactly one log line reports the rejection.
    QCOMPARE(log.messages().size(), 1);
}

QTEST_APPLESS_MAIN(TestDiffStreamGenerator)
#include "testdiffstreamgenerator.moc"

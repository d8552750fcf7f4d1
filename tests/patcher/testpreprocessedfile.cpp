/*
 * Tests the unpacking of preprocessed files, whose header of three varints (magic, checksum,
 * directive) is followed by an LZMA2 block. DecompressPreprocessedFile works on paths and
 * DecompressPreprocessedData on memory. Directive 1 carries the file itself; directive 2 carries a
 * stream set whose leading streams are encoded programs and whose last stream is a diff applied to
 * their assembled bytes. The helpers build valid inputs, and the rows break one field at a time,
 * checking the result, the exact log lines, whether an output file appears and that the input is
 * left unchanged. Further tests try every truncation, round-trip WritePreprocessedFile output and
 * check the unpacked size bound.
 */
#include "encodedprogram.h"
#include "logcapture.h"
#include "lzmaioout.h"
#include "patcherbytes.h"
#include "preprocessedfile.h"
#include "streams.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace vxpatch;

namespace {

uint32_t checksumOf(const QByteArray &data)
{
    return CalculateChecksum(data.constData(), size_t(data.size()));
}

QByteArray header(uint32_t checksum, uint32_t directive)
{
    // The three header varints in the order the reader takes them: magic, checksum of the unpacked
    // file, directive.
    return varint(kPreprocessedFileMagic) + varint(checksum) + varint(directive);
}

QByteArray lzma2(const QByteArray &data)
{
    ByteSink sink;
    // The block written with WriteLzma2Block's defaults, the same kind of block both directives
    // carry.
    WriteLzma2Block(data.constData(), size_t(data.size()), sink);
    return sinkBytes(sink);
}

// A small program: origin 0x1000, the bytes "EXE", a rel32 to 0x1000, then an abs32
// of 0x2000 under the ELF relocation table op.
QByteArray programStreams(bool breakAssembly = false)
{
    EncodedProgram program;
    // Label 0 of each kind is defined before EndLabels; the breakAssembly variant makes the rel32
    // name label 5, which is never defined, so the program can be read but not assembled.
    program.DefineRel32Label(0, 0x1000);
    program.DefineAbs32Label(0, 0x2000);
    program.EndLabels();
    program.AddOrigin(0x1000);
    program.AddCopy(3, reinterpret_cast<const uint8_t *>("EXE"));
    program.AddRel32(breakAssembly ? 5 : 0);
    program.AddElfMakeRelocs();
    program.AddAbs32(0);
    ByteSinkSet set;
    // WriteTo spreads the program over a stream set, and CopyTo puts the whole set into one
    // stream, the form a program takes inside a directive 2 payload.
    program.WriteTo(set);
    ByteSink out;
    set.CopyTo(out);
    return sinkBytes(out);
}

// What programStreams() assembles to.
QByteArray assembledProgram()
{
    // Must change whenever programStreams() does: "EXE" comes through unchanged, and the hex parts
    // are what the rel32, the relocation op and the abs32 assemble to.
    return QByteArray("EXE") + QByteArray::fromHex("f9ffffff") + QByteArray::fromHex("0710000008000000") +
           QByteArray::fromHex("00200000");
}

// The headerless method-0 diff that keeps `old` and appends `tail`.
QByteArray keepAndAppend(const QByteArray &old, const QByteArray &tail)
{
    ByteSink control;
    // One control triple of three signed varints: the old length, the tail length and 0.
    control.WriteVarint32Signed(old.size());
    control.WriteVarint32Signed(tail.size());
    control.WriteVarint32Signed(0);
    const QByteArray c = sinkBytes(control);
    // Layout: method byte 0, new size, control length, diff length and extra length, then the
    // control, a zero diff section as long as old, and tail as the extra section.
    return QByteArray(1, '\0') + varint(uint32_t(old.size() + tail.size())) + varint(uint32_t(c.size())) +
           varint(uint32_t(old.size())) + varint(uint32_t(tail.size())) + c + QByteArray(old.size(), '\0') +
           tail;
}

// A directive 2 payload: the given streams as one set of exactly that many streams.
QByteArray payloadSet(const QList<QByteArray> &streams)
{
    ByteSinkSet set;
    for (int i = 0; i < streams.size(); ++i)
        set.stream(size_t(i)).Write(streams[i].constData(), size_t(streams[i].size()));
    ByteSink out;
    // Passing the count writes exactly that many streams, so an empty list still gives a set, one
    // with no streams, for the "set of no stream" row.
    set.CopyTo(out, size_t(streams.size()));
    return sinkBytes(out);
}

QByteArray directive2(const QList<QByteArray> &streams, uint32_t checksum)
{
    return header(checksum, 2) + lzma2(payloadSet(streams));
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPreprocessedFile : public QObject
{
    Q_OBJECT

private slots:
    void decompresses_data();
    void decompresses();
    void failsOnMissingInputAndUnwritableOutput();
    void truncatesAnExistingOutput();
    void rejectsEveryTruncation_data();
    void rejectsEveryTruncation();
    void roundTripsPackedFiles_data();
    void roundTripsPackedFiles();
    void stopsAtTheSizeBound_data();
    void stopsAtTheSizeBound();

private:
    QTemporaryDir m_dir;
};

void TestPreprocessedFile::decompresses_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("messages");

    const QByteArray text("the unpacked file\n");
    QTest::newRow("directive 1") << header(checksumOf(text), 1) + lzma2(text) << true << text
                                 << QStringList();
    QTest::newRow("garbage after the block")
        << header(checksumOf(text), 1) + lzma2(text) + "garbage" << true << text << QStringList();
    QTest::newRow("empty file") << header(0xFFFFFFFF, 1) + lzma2(QByteArray()) << true << QByteArray()
                                << QStringList();
    const QByteArray exe = assembledProgram();
    const QByteArray wrapped = "head" + exe + "tail";
    // The diff rebuilds the file from the assembled executables: drop nothing, add around.
    ByteSink control;
    // Two triples for "head" + exe + "tail": (0, 4, 0) takes "head" from the extra section, then
    // (exe.size(), 4, 0) passes the assembled bytes through and takes "tail"; the extra section is
    // the 8 bytes "headtail".
    for (int v : {0, 4, 0, exe.size(), 4, 0})
        control.WriteVarint32Signed(v);
    const QByteArray c = sinkBytes(control);
    const QByteArray wrapDiff = QByteArray(1, '\0') + varint(uint32_t(wrapped.size())) +
                                varint(uint32_t(c.size())) + varint(uint32_t(exe.size())) + varint(8) + c +
                                QByteArray(exe.size(), '\0') + "headtail";
    QTest::newRow("directive 2, one program")
        << directive2({programStreams(), wrapDiff}, checksumOf(wrapped)) << true << wrapped << QStringList();
    const QByteArray twice = exe + exe + "!";
    // The diff's old input is exe + exe, so the two programs must be assembled in the order their
    // streams come.
    QTest::newRow("directive 2, programs assembled in order")
        << directive2({programStreams(), programStreams(), keepAndAppend(exe + exe, "!")}, checksumOf(twice))
        << true << twice << QStringList();

    // All three varints are read before the magic is compared: a lone 0x80 and a header missing
    // its directive both fail as an unreadable header, while three zero bytes read fine and fail
    // on the magic.
    QTest::newRow("one byte 0x80") << QByteArray("\x80", 1) << false << QByteArray()
                                   << QStringList{"could not read lzma header"};
    QTest::newRow("two varints") << varint(kPreprocessedFileMagic) + varint(1) << false << QByteArray()
                                 << QStringList{"could not read lzma header"};
    QTest::newRow("three zero bytes")
        << QByteArray(3, '\0') << false << QByteArray() << QStringList{"not lzma file"};
    // Unknown directives fail before any block is read, as the non-LZMA2 bytes after directive 3
    // show.
    QTest::newRow("directive 3") << header(0, 3) + "not even LZMA2" << false << QByteArray()
                                 << QStringList{"Unknown preprocessing dirrective"};
    QTest::newRow("directive 0") << header(0, 0) + lzma2(text) << false << QByteArray()
                                 << QStringList{"Unknown preprocessing dirrective"};
    // A checksum mismatch logs only "crc mismatch", and no output file is left behind.
    QTest::newRow("wrong checksum") << header(checksumOf(text) + 1, 1) + lzma2(text) << false << QByteArray()
                                    << QStringList{"crc mismatch"};
    // A block failure logs the decoder's own line first and then "could not decompress file".
    QTest::newRow("directive 1 block cut short")
        << header(checksumOf(text), 1) + lzma2(text).chopped(1) << false << QByteArray()
        << QStringList{"Error uncompressing data 6", "could not decompress file"};
    QTest::newRow("directive 1 block missing")
        << header(checksumOf(text), 1) << false << QByteArray()
        << QStringList{"Error read LZMA2 properties", "could not decompress file"};
    // Only the first 8 bytes of the payload block remain.
    QTest::newRow("directive 2 block broken")
        << header(0, 2) + lzma2(payloadSet({programStreams(), wrapDiff})).left(8) << false << QByteArray()
        << QStringList{"Error uncompressing data 6", "could not decompress file"};
    // The payload decodes, but its bytes are not a stream set.
    QTest::newRow("directive 2 payload no set") << header(0, 2) + lzma2("no set") << false << QByteArray()
                                                << QStringList{"could not init dif_and_dis set"};
    // A payload needs at least two streams; one or none is refused before any program is read.
    QTest::newRow("directive 2 set of one stream")
        << directive2({wrapDiff}, 0) << false << QByteArray() << QStringList{"dis_and_diff too small"};
    QTest::newRow("directive 2 set of no stream")
        << directive2({}, 0) << false << QByteArray() << QStringList{"dis_and_diff too small"};
    QTest::newRow("program stream no set") << directive2({"no set", wrapDiff}, 0) << false << QByteArray()
                                           << QStringList{"could not init program_source set"};
    // payloadSet({"x"}) is a valid set whose content does not read as an encoded program.
    QTest::newRow("program unreadable") << directive2({payloadSet({"x"}), wrapDiff}, 0) << false
                                        << QByteArray() << QStringList{"could not read encoded program"};
    QTest::newRow("program does not assemble") << directive2({programStreams(true), wrapDiff}, 0) << false
                                               << QByteArray() << QStringList{"could not assemble program"};
    // Dropping the last 9 bytes removes all of "headtail" and the last byte of the diff section.
    QTest::newRow("diff fails") << directive2({programStreams(), wrapDiff.left(wrapDiff.size() - 9)}, 0)
                                << false << QByteArray() << QStringList{"could not apply diff"};
    // Byte 1 of the diff is its one-byte new size; 19 + 2 = 21 still fits in that byte, so only
    // the size changes, and the control, which yields 20 bytes, runs out first.
    QTest::newRow("diff control short")
        << directive2(
               {programStreams(), keepAndAppend(exe, "!").replace(1, 1, varint(uint32_t(exe.size() + 2)))}, 0)
        << false << QByteArray() << QStringList{"Corrupt patch reading control", "could not apply diff"};
    // Flipping the top bit shows that the checksum is also checked on directive 2 output.
    QTest::newRow("directive 2 wrong checksum")
        << directive2({programStreams(), wrapDiff}, checksumOf(wrapped) ^ 0x80000000) << false << QByteArray()
        << QStringList{"crc mismatch"};
}

void TestPreprocessedFile::decompresses()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, messages);

    QVERIFY(m_dir.isValid());
    const QString inputPath = m_dir.filePath(QStringLiteral("in._lzma2_"));
    const QString outputPath = m_dir.filePath(QStringLiteral("out"));
    // Removing any old output makes the existence check below show what this call did.
    QFile::remove(outputPath);
    QVERIFY(writeFile(inputPath, input));

    LogCapture log;
    QCOMPARE(DecompressPreprocessedFile(QFile::encodeName(inputPath).constData(),
                                        QFile::encodeName(outputPath).constData()),
             ok);
    QCOMPARE(log.messages(), messages);
    QCOMPARE(QFile::exists(outputPath), ok);
    if (ok)
        QCOMPARE(readFile(outputPath), output);
    QCOMPARE(readFile(inputPath), input); // the input is never changed
}

void TestPreprocessedFile::failsOnMissingInputAndUnwritableOutput()
{
    const QByteArray text("x");
    const QByteArray good = header(checksumOf(text), 1) + lzma2(text);
    const QByteArray in = QFile::encodeName(m_dir.filePath(QStringLiteral("good._lzma2_")));
    const QByteArray empty = QFile::encodeName(m_dir.filePath(QStringLiteral("empty._lzma2_")));
    QVERIFY(writeFile(QString::fromLocal8Bit(in), good));
    QVERIFY(writeFile(QString::fromLocal8Bit(empty), QByteArray()));
    const QByteArray out = QFile::encodeName(m_dir.filePath(QStringLiteral("out")));

    LogCapture log;
    // The missing path, the empty file and the directory all fail to open with the same message,
    // and none of them creates out.
    QVERIFY(!DecompressPreprocessedFile(
        QFile::encodeName(m_dir.filePath(QStringLiteral("missing"))).constData(), out.constData()));
    QVERIFY(!DecompressPreprocessedFile(empty.constData(), out.constData()));
    QVERIFY(!DecompressPreprocessedFile(QFile::encodeName(m_dir.path()).constData(), out.constData()));
    QCOMPARE(log.messages(), (QStringList{"could not open lzma file", "could not open lzma file",
                                          "could not open lzma file"}));
    QVERIFY(!QFile::exists(QString::fromLocal8Bit(out)));

    log.clear();
    // A path under directories that do not exist, and /dev/full where the system has it, both
    // report "could not write output file".
    const QByteArray noDir = QFile::encodeName(m_dir.filePath(QStringLiteral("no/such/dir/out")));
    QVERIFY(!DecompressPreprocessedFile(in.constData(), noDir.constData()));
    QCOMPARE(log.messages(), QStringList{"could not write output file"});
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        log.clear();
        QVERIFY(!DecompressPreprocessedFile(in.constData(), "/dev/full"));
        QCOMPARE(log.messages(), QStringList{"could not write output file"});
    }
}

void TestPreprocessedFile::truncatesAnExistingOutput()
{
    const QByteArray text("short");
    const QString in = m_dir.filePath(QStringLiteral("t._lzma2_"));
    const QString out = m_dir.filePath(QStringLiteral("t.out"));
    QVERIFY(writeFile(in, header(checksumOf(text), 1) + lzma2(text)));
    // The 1000-byte old output is longer than the 5 unpacked bytes, so readFile equals text only
    // if the output is truncated.
    QVERIFY(writeFile(out, QByteArray(1000, 'o')));
    QVERIFY(
        DecompressPreprocessedFile(QFile::encodeName(in).constData(), QFile::encodeName(out).constData()));
    QCOMPARE(readFile(out), text);
}

void TestPreprocessedFile::rejectsEveryTruncation_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("content");

    // The text is 330 bytes; the loop tries every length of the packed file, from 0 up to its full
    // size.
    const QByteArray text = QByteArray("some text, ").repeated(30);
    QTest::newRow("directive 1") << header(checksumOf(text), 1) + lzma2(text) << text;
    const QByteArray exe = assembledProgram();
    QTest::newRow("directive 2") << directive2({programStreams(), keepAndAppend(exe, "tail")},
                                               checksumOf(exe + "tail"))
                                 << exe + "tail";
}

// Every proper prefix fails, and none is read beyond its end: each one is
// copied into a buffer of exactly its size, where the sanitizers see overreads.
void TestPreprocessedFile::rejectsEveryTruncation()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, content);

    LogCapture log; // keeps the expected failure lines out of the test output
    for (int size = 0; size <= file.size(); ++size) {
        // A vector of exactly size bytes, so the data ends where the prefix ends rather than
        // inside the longer QByteArray.
        std::vector<uint8_t> prefix(file.begin(), file.begin() + size);
        ByteSink out;
        const bool ok = DecompressPreprocessedData(prefix.data(), prefix.size(), out);
        QCOMPARE(ok, size == file.size());
        if (ok)
            QCOMPARE(sinkBytes(out), content);
    }
}

void TestPreprocessedFile::roundTripsPackedFiles_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("alphabet");

    QTest::newRow("empty") << 0 << 256;
    QTest::newRow("one byte") << 1 << 256;
    QTest::newRow("noise") << 100000 << 256;
    QTest::newRow("text") << 500000 << 12;
    // Alphabet 1 gives all zeros; 12 gives text-like data with byte values below 12.
    QTest::newRow("zeros") << 3000000 << 1;
}

void TestPreprocessedFile::roundTripsPackedFiles()
{
    QFETCH(int, size);
    QFETCH(int, alphabet);

    QRandomGenerator random(quint32(size + alphabet));
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data)
        c = char(alphabet == 1 ? 0 : random.bounded(alphabet));
    ByteSink packed;
    QVERIFY(WritePreprocessedFile(data.constData(), size_t(data.size()), packed));
    const QByteArray packedBytes = sinkBytes(packed);
    // The writer is expected to emit directive 1, with the checksum of data right after the fixed
    // leading bytes.
    QVERIFY(packedBytes.startsWith(QByteArray::fromHex("e9aea83f") + varint(checksumOf(data)) + "\x01"));

    ByteSink unpacked;
    // The same bytes are unpacked in memory here and through files below.
    QVERIFY(DecompressPreprocessedData(packed.Data(), packed.Length(), unpacked));
    QCOMPARE(sinkBytes(unpacked), data);

    const QString in = m_dir.filePath(QStringLiteral("r._lzma2_"));
    const QString out = m_dir.filePath(QStringLiteral("r.out"));
    QVERIFY(writeFile(in, packedBytes));
    QVERIFY(
        DecompressPreprocessedFile(QFile::encodeName(in).constData(), QFile::encodeName(out).constData()));
    QCOMPARE(readFile(out), data);
}

void TestPreprocessedFile::stopsAtTheSizeBound_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<QStringList>("messages"); // none: the file unpacks

    // 16 MiB of zeros take a few kilobytes packed.
    const QByteArray zeros(16 << 20, '\0');
    const QByteArray exe = assembledProgram();
    const QByteArray text("the unpacked file\n");
    const QByteArray tail = keepAndAppend(exe, text);
    const QByteArray file = exe + text;
    QTest::newRow("directive 1 of exactly the bound")
        << header(checksumOf(text), 1) + lzma2(text) << text.size() << QStringList();
    QTest::newRow("directive 1 past the bound")
        << header(checksumOf(text), 1) + lzma2(text) << text.size() - 1
        << QStringList{"unpacked size above the limit", "could not decompress file"};
    // 16 MiB of zeros against a 1 MiB bound must be stopped by the bound, with the same two log
    // lines.
    QTest::newRow("directive 1 bomb")
        << header(checksumOf(zeros), 1) + lzma2(zeros) << (1 << 20)
        << QStringList{"unpacked size above the limit", "could not decompress file"};
    // The payload holds the programs and a diff that carries the whole file:
    // about twice the file, which must pass.
    QTest::newRow("directive 2 of exactly the bound")
        << directive2({programStreams(), tail}, checksumOf(file)) << file.size() << QStringList();
    // exe + text is 19 + 18 = 37 bytes; at a bound of 36 the diff refuses its declared new size,
    // while the payload, larger than the file, passed at 37 above.
    QTest::newRow("directive 2 past the bound")
        << directive2({programStreams(), tail}, checksumOf(file)) << file.size() - 1
        << QStringList{"new size above the limit", "could not apply diff"};
    // Here the 16 MiB sit in the diff's extra section, so the payload itself is over the bound and
    // decompression stops before the diff runs.
    QTest::newRow("directive 2 payload bomb")
        << directive2({programStreams(), keepAndAppend(exe, zeros)}, checksumOf(exe + zeros)) << (1 << 20)
        << QStringList{"unpacked size above the limit", "could not decompress file"};
}

void TestPreprocessedFile::stopsAtTheSizeBound()
{
    QFETCH(QByteArray, input);
    QFETCH(int, maxSize);
    QFETCH(QStringList, messages);

    QVERIFY(m_dir.isValid());
    const QString inputPath = m_dir.filePath(QStringLiteral("in._lzma2_"));
    const QString outputPath = m_dir.filePath(QStringLiteral("out"));
    QFile::remove(outputPath);
    QVERIFY(writeFile(inputPath, input));

    LogCapture log;
    // The third argument sets the bound; success is expected exactly when a row lists no messages.
    QCOMPARE(DecompressPreprocessedFile(QFile::encodeName(inputPath).constData(),
                                        QFile::encodeName(outputPath).constData(), size_t(maxSize)),
             messages.isEmpty());
    QCOMPARE(log.messages(), messages);
    QCOMPARE(QFile::exists(outputPath), messages.isEmpty());
}

QTEST_APPLESS_MAIN(TestPreprocessedFile)
#include "testpreprocessedfile.moc"

/*
 * Checks the packer on synthetic inputs: 32-bit ELF images from the elffixture helpers, a fixed
 * byte pattern, and mixes of both. The first test packs each file and reads the packed header back
 * through inspect to check the chosen directive and how the payload splits into streams. It then
 * requires the original bytes back. The second test compresses the disassembled payload under two
 * LZMA2 tunings. It requires WritePackedFile to come out exactly as long as the shorter result.
 */
#include "elffixture.h"
#include "lzma2zerorun.h"
#include "lzmaioout.h"
#include "patcherbytes.h"
#include "preprocessedfile.h"
#include "preprocessedfilepacker.h"
#include "streams.h"

#include <QtTest>

using namespace elffixture;

namespace {

// Builds three sections. The first is code of 30 blocks, each a call, 6 to 8 NOP bytes (0x90) and
// a RET (0xC3). The second is a relocation section with 8-byte entries. The third is a data
// section of two little-endian words holding text and text + 12. seed only moves the call targets,
// so different seeds give different images.
QByteArray x86Image(int seed)
{
    const uint32_t text = sectionAddress(1);
    QByteArray code;
    for (int i = 0; i < 30; ++i) {
        const uint32_t at = text + uint32_t(code.size());
        // The target is text plus a multiple of 12 chosen by (i * 7 + seed) % 30. For seed 1,
        // block 0 calls text + 12 and block 4 calls text + 29 * 12 = text + 348.
        code += call(at, text + uint32_t(((i * 7 + seed) % 30) * 12));
        code += QByteArray(6 + i % 3, char(0x90)) + QByteArray(1, char(0xC3));
    }
    const uint32_t data = sectionAddress(3);
    return elf32(3, {Section{SHT_PROGBITS, code}, Section{SHT_REL, rel(data, 8) + rel(data + 4, 8), 8},
                     Section{SHT_PROGBITS, le32(text) + le32(text + 12)}});
}

// A deterministic byte pattern taken from bits 13 and up of an index product that wraps modulo
// 2^32. The rows expect the packer to treat it as plain data (directive 1).
QByteArray noise(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 2654435761u) >> 13);
    return bytes;
}

// What inspect found: streams and extraBytes stay 0 when the directive is not 2, the payload does
// not decode, or the set is empty.
struct Packed
{
    uint32_t directive = 0;
    uint32_t streams = 0;
    uint32_t extraBytes = 0;
};

// The directive and, for directive 2, the number of streams of the payload and
// the extra bytes of its diff (method 0): the file's bytes that no program holds.
Packed inspect(const vxpatch::ByteSink &file)
{
    Packed packed;
    vxpatch::ByteSource source(file.Data(), file.Length());
    uint32_t magic = 0, checksum = 0;
    // The header is three varints in this order; only the third, the directive, is kept.
    source.ReadVarint32(magic);
    source.ReadVarint32(checksum);
    source.ReadVarint32(packed.directive);
    vxpatch::ByteSink payload;
    vxpatch::ByteSourceSet set;
    // Short-circuiting keeps the order: the LZMA2 block is decoded only for directive 2, and the
    // set is split only from a block that decoded.
    if (packed.directive == 2 && source.ReadLzma2Block(payload) && set.Init(payload.Data(), payload.Length()))
        packed.streams = uint32_t(set.count());
    uint8_t method = 0;
    uint32_t size = 0, controlLength = 0, diffLength = 0;
    if (packed.streams != 0) {
        // The diff is the set's last stream; its first four fields are read only to reach the
        // fifth, the extra bytes.
        vxpatch::ByteSource &diff = set.stream(set.count() - 1);
        diff.Read(&method, 1);
        diff.ReadVarint32(size);
        diff.ReadVarint32(controlLength);
        diff.ReadVarint32(diffLength);
        diff.ReadVarint32(packed.extraBytes);
    }
    return packed;
}

} // namespace

class TestPackedFile : public QObject
{
    Q_OBJECT

private slots:
    void unpacksToTheSameBytes_data();
    void unpacksToTheSameBytes();
    void keepsTheSmallerOfTwoCompressions_data();
    void keepsTheSmallerOfTwoCompressions();
};

void TestPackedFile::unpacksToTheSameBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<uint32_t>("directive");
    QTest::addColumn<uint32_t>("streams");
    QTest::addColumn<uint32_t>("extraBytes");

    QTest::newRow("no executable") << noise(5000) << 1u << 0u << 0u;
    QTest::newRow("empty file") << QByteArray() << 1u << 0u << 0u;
    QTest::newRow("one executable") << x86Image(1) << 2u << 2u << 0u;
    // The bytes after an executable go with its program; only those before the first are left to the diff.
    QTest::newRow("executables inside other bytes")
        << noise(300) + x86Image(1) + QByteArray(77, 'a') + x86Image(2) + QByteArray(10, 'b') << 2u << 3u
        << 300u;
    QByteArray many;
    for (int i = 0; i < 11; ++i)
        many += x86Image(i) + noise(5 + i);
    // Nine programs fill the set; the last one also copies the executables it has no room for.
    QTest::newRow("more executables than the set holds") << many << 2u << 10u << 0u;
}

void TestPackedFile::unpacksToTheSameBytes()
{
    QFETCH(QByteArray, file);
    QFETCH(uint32_t, directive);
    QFETCH(uint32_t, streams);
    QFETCH(uint32_t, extraBytes);

    vxpatch::ByteSink packed;
    QVERIFY(vxpatch::WritePackedFile(file.constData(), size_t(file.size()), packed));
    const Packed found = inspect(packed);
    QCOMPARE(found.directive, directive);
    QCOMPARE(found.streams, streams);
    QCOMPARE(found.extraBytes, extraBytes);
    // A packed file unpacks within its own size, though its payload is larger.
    vxpatch::ByteSink unpacked;
    QVERIFY(
        vxpatch::DecompressPreprocessedData(packed.Data(), packed.Length(), unpacked, size_t(file.size())));
    QCOMPARE(sinkBytes(unpacked), file);
}

void TestPackedFile::keepsTheSmallerOfTwoCompressions_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("one executable") << x86Image(3);
    QTest::newRow("executable and noise") << x86Image(4) + noise(20000);
    // Records of 4 bytes are where the position bits of the defaults pay.
    QByteArray records;
    for (uint32_t i = 0; i < 20000; ++i)
        records += le32(i * 2654435761u >> 16 | 0x10000u);
    QTest::newRow("executable and 4-byte records") << x86Image(5) + records;
}

void TestPackedFile::keepsTheSmallerOfTwoCompressions()
{
    QFETCH(QByteArray, file);
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.constData());
    vxpatch::ByteSink payload;
    QVERIFY(vxpatch::BuildDisassembledPayload(bytes, size_t(file.size()), payload));
    const uint32_t checksum = vxpatch::CalculateChecksum(bytes, size_t(file.size()));
    // Both with the diff's run of zeros in chunks of its own.
    vxpatch::Lzma2Tuning tuning;
    tuning.minZeroRun = vxpatch::kMinZeroRunChunks;
    vxpatch::ByteSink defaults;
    QVERIFY(vxpatch::WritePreprocessedPayload(vxpatch::kDirectiveDisassembleAndDiff, checksum, payload.Data(),
                                              payload.Length(), tuning, defaults));
    // Copied from tuning, so the two outputs differ only in literal context bits and position
    // bits.
    vxpatch::Lzma2Tuning byteAligned = tuning;
    byteAligned.literalContextBits = 2;
    byteAligned.positionBits = 0;
    vxpatch::ByteSink alternative;
    QVERIFY(vxpatch::WritePreprocessedPayload(vxpatch::kDirectiveDisassembleAndDiff, checksum, payload.Data(),
                                              payload.Length(), byteAligned, alternative));
    // Equal lengths would let the comparison below pass whichever tuning the packer picked.
    QVERIFY(defaults.Length() != alternative.Length());

    vxpatch::ByteSink packed;
    QVERIFY(vxpatch::WritePackedFile(file.constData(), size_t(file.size()), packed));
    // The packed file must be exactly as long as the shorter of the two complete outputs.
    QCOMPARE(packed.Length(), std::min(defaults.Length(), alternative.Length()));
}

QTEST_APPLESS_MAIN(TestPackedFile)
#include "testpackedfile.moc"

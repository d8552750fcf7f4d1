/*
 * Checks how an instruction program turns into an encoded program and back into bytes. Emit calls
 * on InstructionProgram build labels and instructions, then DefaultAssignIndexes numbers the
 * labels and TrimLabels drops rarely used ARM labels. Encode produces op, origin, copy and label
 * arrays, which WriteTo or MoveTo lays out in numbered streams and ReadEncodedProgram reads back
 * for Assemble. The test-side ProgramArrays goes through serialize into that same stream layout,
 * so readAndAssemble can feed the real reader and assembler both valid and broken input. The
 * emitter functions repeat the same Emit calls on every run, so a two-pass run can be compared
 * stream by stream with a program stored in one pass.
 */
#include "encodedprogram.h"
#include "instructionprogram.h"
#include "logcapture.h"
#include "patcherbytes.h"
#include "streams.h"

#include <QtTest>
#include <functional>

using namespace vxpatch;

// Lets QTest data columns hold emitter callbacks; the Emitter alias further down names the same
// type.
Q_DECLARE_METATYPE(std::function<bool(vxpatch::InstructionProgram &)>)

namespace {

// The arrays of an encoded program as they travel in its streams.
struct ProgramArrays
{
    // Written to stream 0 as a single varint ahead of the origins.
    uint32_t imageBase = 0;
    // Kept as uint so rows can also carry unknown op values and values with bits above the low 16.
    QVector<uint> ops;
    QVector<uint> origins;
    // One length per COPY op, in stream 7; COPY1 consumes no count.
    QVector<uint> copyCounts;
    // The bytes of every COPY and COPY1 in program order, written to stream 2 with a size prefix.
    QByteArray copyBytes;
    QVector<uint> abs32Ix;
    QVector<uint> rel32Ix;
    // This and rel32Rvas are the only arrays written as deltas.
    QVector<uint> abs32Rvas;
    QVector<uint> rel32Rvas;
    // Raw bytes for stream 8, written without a count; any bytes here make the reader refuse the
    // program.
    QByteArray stream8;
};

// Writes a varint count and then each value. With deltas, each value minus the previous one is
// computed in uint arithmetic, so a falling sequence wraps: 0x300 then 0x100 writes 0x300 and
// 0xFFFFFE00.
void writeVector(ByteSink &sink, const QVector<uint> &values, bool deltas = false)
{
    sink.WriteSizeVarint32(size_t(values.size()));
    uint previous = 0;
    for (uint value : values) {
        sink.WriteVarint32(deltas ? value - previous : value);
        previous = value;
    }
}

// The streams as WriteTo lays them out, with stream 8 as given.
void writeArrays(ByteSinkSet &set, const ProgramArrays &arrays)
{
    // The image base is followed by the origins in the same stream, so the reader has to take them
    // in that order.
    set.stream(0).WriteVarint32(arrays.imageBase);
    writeVector(set.stream(0), arrays.origins);
    writeVector(set.stream(1), arrays.ops);
    // The copy bytes go in as one length-prefixed raw block, not as varints.
    set.stream(2).WriteSizeVarint32(size_t(arrays.copyBytes.size()));
    set.stream(2).Write(arrays.copyBytes.constData(), size_t(arrays.copyBytes.size()));
    writeVector(set.stream(3), arrays.abs32Ix);
    writeVector(set.stream(4), arrays.rel32Ix);
    writeVector(set.stream(5), arrays.abs32Rvas, true);
    writeVector(set.stream(6), arrays.rel32Rvas, true);
    writeVector(set.stream(7), arrays.copyCounts);
    // Stream 8 has no count, so a non-empty stream8 leaves bytes that the reader must reject.
    set.stream(8).Write(arrays.stream8.constData(), size_t(arrays.stream8.size()));
}

// Joins the streams with ByteSinkSet::CopyTo, which is the form ByteSourceSet::Init splits back
// into streams.
ByteSink serialize(const ProgramArrays &arrays)
{
    ByteSinkSet set;
    writeArrays(set, arrays);
    ByteSink out;
    set.CopyTo(out);
    return out;
}

template <typename T> QVector<uint> toVector(const std::vector<T> &values)
{
    // Widens each element so results compare directly with QVector<uint> expectations.
    return QVector<uint>(values.begin(), values.end());
}

// Reads the arrays back through the real reader and assembles them.
// Assembles behind `before`, as a program whose executable follows another's.
PatchStatus readAndAssemble(const ProgramArrays &arrays, QByteArray &output,
                            const QByteArray &before = QByteArray())
{
    // Returns kStreamError when the joined buffer does not split back into streams, which keeps
    // that case apart from a reader or assembly failure.
    const ByteSink serialized = serialize(arrays);
    ByteSourceSet set;
    if (!set.Init(serialized.Data(), serialized.Length()))
        return kStreamError;
    std::unique_ptr<EncodedProgram> program;
    const PatchStatus status = ReadEncodedProgram(set, program);
    if (status != kPatchOk)
        return status;
    ByteSink out;
    // Writing `before` first makes Assemble append after it, so the assembled rows can check that
    // their output does not shift when it starts at a later offset in the sink.
    out.Write(before.constData(), size_t(before.size()));
    const PatchStatus assembled = program->Assemble(out);
    // output is filled even on failure; callers only compare it when the status is kPatchOk.
    output = sinkBytes(out);
    return assembled;
}

QByteArray le16(std::initializer_list<uint16_t> values)
{
    QByteArray bytes;
    // Low byte first: 0x3004 becomes 04 30.
    for (uint16_t v : values)
        bytes += char(v & 0xFF), bytes += char(v >> 8);
    return bytes;
}

QByteArray le32(std::initializer_list<uint32_t> values)
{
    QByteArray bytes;
    // Two little-endian halves, low half first: 0x1000 becomes 00 10 00 00.
    for (uint32_t v : values)
        bytes += le16({uint16_t(v), uint16_t(v >> 16)});
    return bytes;
}

} // namespace

// Lets ProgramArrays travel in QTest data columns.
Q_DECLARE_METATYPE(ProgramArrays)

class TestEncodedProgram : public QObject
{
    Q_OBJECT

private slots:
    void assemblesTheRel32Example();
    void mergesConsecutiveBytesIntoOneCopy();
    void fillsLabelIndexHolesWithThePreviousEntry();
    void assignsIndexesAbs32FirstInAddressOrder();
    void roundTripsThroughStreams();
    void keepsLongArraysAsTheirStreams_data();
    void keepsLongArraysAsTheirStreams();
    void writesTheDocumentedStreamLayout();
    void assembles_data();
    void assembles();
    void rejectsMalformedStreams_data();
    void rejectsMalformedStreams();
    void trimsRarelyUsedArmLabels();
    void failsToTrimAReferenceWithoutBytes_data();
    void failsToTrimAReferenceWithoutBytes();
    void leavesNonArmProgramsUntrimmed();
    void refusesReferencesWithoutLabel();
    void encodesDirectlyAsAStoredProgram_data();
    void encodesDirectlyAsAStoredProgram();
    void failsADirectRunOnATrimmedBranchWithoutBytes();
    void storesTrimmedAsAStoredProgramAfterTrimming_data();
    void storesTrimmedAsAStoredProgramAfterTrimming();
    void failsATrimmedStoreOnATrimmedBranchWithoutBytes();
    void failsADirectRunOnALabelTheFirstRunDidNotMake_data();
    void failsADirectRunOnALabelTheFirstRunDidNotMake();
};

// Origin 0x1000 plus two bytes puts the rel32 at 0x1002. Its displacement is measured from the end
// of the field: 0x1010 - (0x1002 + 4) = 0xA, written as 0a000000 after 41 42.
void TestEncodedProgram::assemblesTheRel32Example()
{
    const uint8_t bytes[] = {0x41, 0x42};
    InstructionProgram program(EXE_ELF_32_X86);
    QVERIFY(program.EmitOrigin(0x1000));
    QVERIFY(program.EmitBytes(bytes, sizeof bytes));
    QVERIFY(program.EmitRel32(program.FindOrMakeRel32Label(0x1010)));
    program.DefaultAssignIndexes();
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    QVERIFY(encoded);
    ByteSink out;
    QCOMPARE(encoded->Assemble(out), kPatchOk);
    QCOMPARE(sinkBytes(out), QByteArray::fromHex("41420a000000"));
}

void TestEncodedProgram::mergesConsecutiveBytesIntoOneCopy()
{
    const uint8_t run[] = {3, 4, 5};
    InstructionProgram program(EXE_ELF_32_X86);
    QVERIFY(program.EmitByte(1));
    QVERIFY(program.EmitByte(2));
    QVERIFY(program.EmitOrigin(0x40));
    QVERIFY(program.EmitByte(9));
    QVERIFY(program.EmitOrigin(0x50));
    QVERIFY(program.EmitBytes(run, sizeof run));
    QVERIFY(program.EmitByte(6));
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    QVERIFY(encoded);
    // Bytes 1 and 2 merge into one COPY of count 2. The lone 9 becomes COPY1 with no count. The
    // run 3,4,5 and the following 6 merge into one COPY of count 4.
    QCOMPARE(toVector(encoded->ops()),
             (QVector<uint>{EncodedProgram::COPY, EncodedProgram::ORIGIN, EncodedProgram::COPY1,
                            EncodedProgram::ORIGIN, EncodedProgram::COPY}));
    QCOMPARE(toVector(encoded->copy_counts()), (QVector<uint>{2, 4}));
    // copy_data holds all seven bytes, including the one COPY1 takes; only copy_counts leaves it
    // out.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(encoded->copy_data()), int(encoded->copy_size())),
             QByteArray::fromHex("010209030405 06"));
}

void TestEncodedProgram::fillsLabelIndexHolesWithThePreviousEntry()
{
    EncodedProgram program;
    // Rel32 index 1 is never defined, so EndLabels fills it from index 0 and gives 0x500. Abs32
    // index 0 has nothing before it and stays 0.
    QVERIFY(program.DefineRel32Label(0, 0x500));
    QVERIFY(program.DefineRel32Label(2, 0x700));
    QVERIFY(program.DefineAbs32Label(1, 0x900));
    // A negative index is refused.
    QVERIFY(!program.DefineAbs32Label(-1, 0x900));
    program.EndLabels();
    QCOMPARE(toVector(program.rel32_rvas()), (QVector<uint>{0x500, 0x500, 0x700}));
    QCOMPARE(toVector(program.abs32_rvas()), (QVector<uint>{0, 0x900}));
}

void TestEncodedProgram::assignsIndexesAbs32FirstInAddressOrder()
{
    InstructionProgram program(EXE_ELF_32_X86);
    // Each FindOrMake call counts one reference, so the second lookup of 0x3000 returns the same
    // label with count 2. Its index stays -1 until assignment.
    Label *high = program.FindOrMakeRel32Label(0x3000);
    Label *low = program.FindOrMakeRel32Label(0x1000);
    QCOMPARE(program.FindOrMakeRel32Label(0x3000), high);
    Label *abs = program.FindOrMakeAbs32Label(0x2000);
    QCOMPARE(high->count, 2);
    QCOMPARE(high->index, -1);
    // Rel32 labels are numbered by address, 0x1000 before 0x3000. Abs32 labels are numbered
    // separately, so the only one gets 0.
    program.DefaultAssignIndexes();
    QCOMPARE(low->index, 0);
    QCOMPARE(high->index, 1);
    QCOMPARE(abs->index, 0);

    // A repeated assignment leaves the indexes as they were and logs the unreachable message three
    // times.
    LogCapture log;
    program.DefaultAssignIndexes(); // a second run reassigns, but says that it should not happen
    QCOMPARE(high->index, 1);
    QCOMPARE(log.messages().count(QStringLiteral("REACHED UNREACHABLE")), 3);
}

void TestEncodedProgram::roundTripsThroughStreams()
{
    const uint8_t code[] = {0x55, 0x89, 0xE5, 0xC3};
    InstructionProgram program(WIN_32_X86);
    // Each abs32 value is its label's rva plus this base, so 0x2000 assembles as 0x402000.
    program.set_image_base(0x400000);
    QVERIFY(program.EmitOrigin(0x1000));
    QVERIFY(program.EmitBytes(code, sizeof code));
    QVERIFY(program.EmitAbs32(program.FindOrMakeAbs32Label(0x2000)));
    QVERIFY(program.EmitRel32(program.FindOrMakeRel32Label(0x1000)));
    QVERIFY(program.EmitAbs32(program.FindOrMakeAbs32Label(0x1000)));
    // The PE table lists the abs32 fields at 0x1004 and 0x100C. The rel32 at 0x1008 gets 0x1000 -
    // (0x1008 + 4) = -12, which is 0xFFFFFFF4.
    QVERIFY(program.EmitPeRelocs());
    QVERIFY(program.EmitByte(0xCC));
    program.DefaultAssignIndexes();
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    QVERIFY(encoded);

    ByteSinkSet streams;
    QCOMPARE(encoded->WriteTo(streams), kPatchOk);
    ByteSink serialized;
    QVERIFY(streams.CopyTo(serialized));
    ByteSourceSet sources;
    QVERIFY(sources.Init(serialized.Data(), serialized.Length()));
    std::unique_ptr<EncodedProgram> read;
    QCOMPARE(ReadEncodedProgram(sources, read), kPatchOk);
    QVERIFY(read);
    QCOMPARE(read->ops(), encoded->ops());
    QCOMPARE(read->abs32_rvas(), encoded->abs32_rvas());
    QCOMPARE(read->image_base(), uint64_t(0x400000));

    ByteSink direct;
    ByteSink viaStreams;
    // Assembling the original and the read-back program must give identical bytes.
    QCOMPARE(encoded->Assemble(direct), kPatchOk);
    QCOMPARE(read->Assemble(viaStreams), kPatchOk);
    QCOMPARE(sinkBytes(viaStreams), sinkBytes(direct));
    // code, abs32 0x402000 at 0x1004, rel32 back to 0x1000 at 0x1008, abs32 0x401000
    // at 0x100C, the table (one block, two entries) and then the byte after the op.
    QCOMPARE(sinkBytes(direct), QByteArray::fromHex("5589e5c3") + le32({0x402000, 0xFFFFFFF4, 0x401000}) +
                                    le32({0x1000, 12}) + le16({0x3004, 0x300C}) + QByteArray::fromHex("cc"));
}

void TestEncodedProgram::keepsLongArraysAsTheirStreams_data()
{
    QTest::addColumn<int>("references");
    QTest::addColumn<int>("copyPieces");

    // Counts of one, two and three varint bytes in front of the arrays, and
    // copies that merge past 127 and 16383 bytes.
    QTest::newRow("one reference") << 1 << 1;
    // A count of 200 needs two varint bytes, and two 70-byte pieces merge into one copy of 140,
    // which is over 127.
    QTest::newRow("two-byte counts") << 200 << 2;
    QTest::newRow("three-byte counts") << 20000 << 1;
    // 300 pieces of 70 bytes merge into a copy of 21000 bytes, which is over 16383 and so needs a
    // three-byte varint.
    QTest::newRow("merged copies of three-byte lengths") << 3 << 300;
}

void TestEncodedProgram::keepsLongArraysAsTheirStreams()
{
    QFETCH(int, references);
    QFETCH(int, copyPieces);

    const QByteArray piece(70, '\x5A');
    ProgramArrays expected;
    expected.imageBase = 0x10000;
    EncodedProgram built;
    built.set_image_base(0x10000);
    // Labels are defined directly on an EncodedProgram, with no InstructionProgram involved.
    for (int i = 0; i < references; ++i) {
        expected.rel32Rvas << uint(0x1000 + 16 * i);
        expected.abs32Rvas << uint(0x9000 + 4 * i);
        QVERIFY(built.DefineRel32Label(i, 0x1000 + 16 * i) && built.DefineAbs32Label(i, 0x9000 + 4 * i));
    }
    built.EndLabels();
    QVERIFY(built.AddOrigin(0x1000));
    expected.ops << EncodedProgram::ORIGIN;
    expected.origins << 0x1000;
    for (int i = 0; i < references; ++i) {
        for (int j = 0; j < copyPieces; ++j)
            QVERIFY(
                built.AddCopy(size_t(piece.size()), reinterpret_cast<const uint8_t *>(piece.constData())));
        // Rel32 indexes run backwards while abs32 indexes run forwards, so writing one array in
        // the other's stream changes the bytes.
        QVERIFY(built.AddRel32(references - 1 - i) && built.AddAbs32(i));
        expected.ops << EncodedProgram::COPY << EncodedProgram::REL32 << EncodedProgram::ABS32;
        // Back-to-back AddCopy calls are expected to merge into a single COPY per reference.
        expected.copyCounts << uint(copyPieces * piece.size());
        expected.copyBytes += piece.repeated(copyPieces);
        expected.rel32Ix << uint(references - 1 - i);
        expected.abs32Ix << uint(i);
    }
    const ByteSink layout = serialize(expected);

    ByteSinkSet written;
    QCOMPARE(built.WriteTo(written), kPatchOk);
    ByteSink writtenBytes;
    QVERIFY(written.CopyTo(writtenBytes));
    QCOMPARE(sinkBytes(writtenBytes), sinkBytes(layout));

    ByteSink assembled;
    QCOMPARE(built.Assemble(assembled), kPatchOk);
    QByteArray read;
    // The hand-written layout, once read and assembled, must match assembling the built program
    // directly.
    QCOMPARE(readAndAssemble(expected, read), kPatchOk);
    QCOMPARE(read, sinkBytes(assembled));

    ByteSinkSet moved;
    // MoveTo must produce the same bytes as WriteTo while emptying the program, as the next check
    // shows.
    QCOMPARE(built.MoveTo(moved), kPatchOk);
    ByteSink movedBytes;
    QVERIFY(moved.CopyTo(movedBytes));
    QCOMPARE(sinkBytes(movedBytes), sinkBytes(layout));
    QVERIFY(built.ops().empty() && built.copy_size() == 0 && built.rel32_rvas().empty());
}

void TestEncodedProgram::writesTheDocumentedStreamLayout()
{
    EncodedProgram program;
    // The low 32 bits are 0x00400000. As a varint, with seven bits per byte and the low group
    // first, that is 80 80 80 02.
    program.set_image_base(0x1'0040'0000); // only the low 32 bits are stored
    QVERIFY(program.DefineAbs32Label(0, 0x300));
    // The first delta is 0x300 (80 06). The second is 0x100 - 0x300, which wraps to 0xFFFFFE00 (80
    // fc ff ff 0f).
    QVERIFY(program.DefineAbs32Label(1, 0x100)); // deltas wrap modulo 2^32
    QVERIFY(program.DefineRel32Label(0, 0x10));
    program.EndLabels();
    const uint8_t bytes[] = {0xAA, 0xBB};
    QVERIFY(program.AddOrigin(0x1000));
    QVERIFY(program.AddCopy(2, bytes));
    QVERIFY(program.AddAbs32(1));
    // The op value 0x30EB is stored in stream 1 as the varint eb 61, and its index 0 goes to
    // stream 4.
    QVERIFY(program.AddRel32Arm(0x30EB, 0));
    ByteSinkSet streams;
    QCOMPARE(program.WriteTo(streams), kPatchOk);
    const QByteArray expected[] = {
        QByteArray::fromHex("80808002 01 8020"), // image base, origins
        QByteArray::fromHex("04 00 01 04 eb61"),
        QByteArray::fromHex("02 aabb"),
        QByteArray::fromHex("01 01"),
        QByteArray::fromHex("01 00"),
        QByteArray::fromHex("02 8006 80fcffff0f"),
        QByteArray::fromHex("01 10"),
        QByteArray::fromHex("01 02"),
        QByteArray(),
        QByteArray(),
    };
    // Streams 8 and 9 must stay empty.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(sinkBytes(streams.stream(size_t(i))), expected[i]);
}

void TestEncodedProgram::assembles_data()
{
    QTest::addColumn<ProgramArrays>("arrays");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");

    using P = EncodedProgram;
    // Origin 0x1000 and one copied 'A' put the rel32 at 0x1001. Its value is 0x1000 - (0x1001 + 4)
    // = -5, which is 0xFFFFFFFB.
    ProgramArrays p;
    p.ops = {P::ORIGIN, P::COPY1, P::REL32};
    p.origins = {0x1000};
    p.copyBytes = "A";
    p.rel32Ix = {0};
    p.rel32Rvas = {0x1000};
    QTest::newRow("rel32 backwards") << p << int(kPatchOk) << QByteArray("A") + le32({0xFFFFFFFB});
    // The following rows edit p in place, so each one keeps the fields set before it.
    p.rel32Ix = {};
    QTest::newRow("rel32 without index") << p << int(kAssemblyFailed) << QByteArray();
    p.rel32Ix = {1};
    QTest::newRow("rel32 index out of range") << p << int(kAssemblyFailed) << QByteArray();

    p = ProgramArrays();
    // 0x10000000 + 0xF0000010 = 0x1'0000'0010, which is truncated to 0x10.
    p.imageBase = 0x10000000;
    p.ops = {P::ABS32};
    p.abs32Ix = {0};
    p.abs32Rvas = {0xF0000010};
    QTest::newRow("abs32 adds the image base modulo 2^32") << p << int(kPatchOk) << le32({0x10});
    p.abs32Ix = {1};
    QTest::newRow("abs32 index out of range") << p << int(kAssemblyFailed) << QByteArray();
    p.abs32Ix = {};
    QTest::newRow("abs32 without index") << p << int(kAssemblyFailed) << QByteArray();

    p = ProgramArrays();
    // Two abs32 fields at 0x1000 and 0x1004 each write 0, then the table, then a jump to 0x2008.
    // The table also lists 0x2008 even though its ABS32 comes after the op, so addresses are
    // gathered over the whole program. The second page has one entry, padded with a zero entry up
    // to size 12.
    p.ops = {P::ORIGIN, P::ABS32, P::ABS32, P::MAKE_PE_RELOCATION_TABLE, P::ORIGIN, P::ABS32, P::COPY1};
    p.origins = {0x1000, 0x2008};
    p.abs32Ix = {0, 0, 0};
    p.abs32Rvas = {0};
    p.copyBytes = "Z";
    QTest::newRow("PE table of two blocks") << p << int(kPatchOk)
                                            << le32({0, 0}) + le32({0x1000, 12}) + le16({0x3000, 0x3004}) +
                                                   le32({0x2000, 12}) + le16({0x3008, 0}) + le32({0}) + "Z";
    // Only the top four bits of each entry change: 3 in the PE table, A in the PE64 table.
    p.ops[3] = P::MAKE_PE64_RELOCATION_TABLE;
    QTest::newRow("PE64 table entries of type 10")
        << p << int(kPatchOk)
        << le32({0, 0}) + le32({0x1000, 12}) + le16({0xA000, 0xA004}) + le32({0x2000, 12}) +
               le16({0xA008, 0}) + le32({0}) + "Z";
    // The other arrays stay as the rows above left them, so their indexes, origins and bytes go
    // unused and the program is refused.
    p.ops = {P::MAKE_PE_RELOCATION_TABLE};
    QTest::newRow("abs32 indexes left over") << p << int(kAssemblyFailed) << QByteArray(); // leftovers
    p = ProgramArrays();
    p.ops = {P::MAKE_PE_RELOCATION_TABLE};
    QTest::newRow("PE table empty") << p << int(kPatchOk) << QByteArray();
    // A program may carry only one relocation table of any kind.
    p.ops = {P::MAKE_PE_RELOCATION_TABLE, P::MAKE_PE64_RELOCATION_TABLE};
    QTest::newRow("second PE table") << p << int(kAssemblyFailed) << QByteArray();
    p.ops = {P::MAKE_ELF_RELOCATION_TABLE, P::MAKE_ELF_ARM_RELOCATION_TABLE};
    QTest::newRow("second ELF table") << p << int(kAssemblyFailed) << QByteArray();
    p.ops = {P::MAKE_PE_RELOCATION_TABLE, P::MAKE_ELF_RELOCATION_TABLE};
    QTest::newRow("PE and ELF table") << p << int(kAssemblyFailed) << QByteArray();

    // A block covers one page: at most 4096 addresses (here all the same one, by rewinding).
    for (const int addresses : {4096, 4097}) {
        p = ProgramArrays();
        for (int i = 0; i < addresses; ++i)
            p.ops << P::ORIGIN << P::ABS32;
        p.ops << P::MAKE_PE_RELOCATION_TABLE;
        p.origins = QVector<uint>(addresses, 0);
        p.abs32Ix = QVector<uint>(addresses, 0);
        p.abs32Rvas = {0};
        if (addresses == 4096)
            QTest::newRow("4096 addresses in one page")
                << p << int(kPatchOk)
                << QByteArray(4 * 4096, '\0') + le32({0, 8 + 2 * 4096}) +
                       QByteArray::fromHex("0030").repeated(4096);
    }
    // p still holds the 4097-address arrays from the last loop round.
    QTest::newRow("4097 addresses in one page") << p << int(kAssemblyFailed) << QByteArray();

    p = ProgramArrays();
    // The second ABS32 is at 0x8006, which is 0x8004 plus the two copied bytes, so the table's 16
    // bytes do not advance the address. Each entry is an address and then a type: 8 here, 23 in
    // the ARM table.
    p.ops = {P::ORIGIN, P::ABS32, P::MAKE_ELF_RELOCATION_TABLE, P::COPY, P::ABS32};
    p.origins = {0x8000};
    p.abs32Ix = {0, 0};
    p.abs32Rvas = {0x8000};
    p.copyCounts = {2};
    p.copyBytes = "xy";
    QTest::newRow("ELF table where the op stood")
        << p << int(kPatchOk) << le32({0x8000}) + le32({0x8000, 8, 0x8006, 8}) + "xy" + le32({0x8000});
    p.ops[2] = P::MAKE_ELF_ARM_RELOCATION_TABLE;
    QTest::newRow("ELF ARM table") << p << int(kPatchOk)
                                   << le32({0x8000}) + le32({0x8000, 23, 0x8006, 23}) + "xy" + le32({0x8000});

    p = ProgramArrays();
    p.ops = {P::ORIGIN, P::COPY};
    p.origins = {0};
    p.copyCounts = {3};
    p.copyBytes = "ab";
    QTest::newRow("copy runs past the bytes") << p << int(kAssemblyFailed) << QByteArray();
    p.copyCounts = {};
    QTest::newRow("copy without count") << p << int(kAssemblyFailed) << QByteArray();
    p.copyCounts = {1};
    QTest::newRow("bytes left over") << p << int(kAssemblyFailed) << QByteArray();
    p.copyCounts = {2, 2};
    QTest::newRow("counts left over") << p << int(kAssemblyFailed) << QByteArray();
    // COPY1 needs no count and takes one byte each time.
    p.ops = {P::COPY1, P::COPY1};
    p.copyCounts = {};
    QTest::newRow("copy one") << p << int(kPatchOk) << QByteArray("ab");
    p.ops = {P::COPY1, P::COPY1, P::COPY1};
    QTest::newRow("copy one past the bytes") << p << int(kAssemblyFailed) << QByteArray();
    // The second ORIGIN finds no value left in origins.
    p.ops = {P::ORIGIN, P::ORIGIN, P::COPY1, P::COPY1};
    QTest::newRow("origin missing") << p << int(kAssemblyFailed) << QByteArray();
    p.ops = {9};
    QTest::newRow("unknown op 9") << p << int(kAssemblyFailed) << QByteArray();
    p.ops = {0x6000};
    QTest::newRow("unknown op 0x6000") << p << int(kAssemblyFailed) << QByteArray();
    // Only an ARM branch is told by its low 16 bits; these are no ORIGIN or REL32.
    p = ProgramArrays();
    p.ops = {0x10000};
    p.origins = {0x1000};
    QTest::newRow("origin with high bits") << p << int(kAssemblyFailed) << QByteArray();
    p.ops = {P::ORIGIN, 0x10003};
    p.rel32Ix = {0};
    p.rel32Rvas = {0x1000};
    QTest::newRow("rel32 with high bits") << p << int(kAssemblyFailed) << QByteArray();

    // ARM branches: origin 0x8000, each op re-encoded for its label.
    struct Arm
    {
        const char *name;
        uint op;
        uint target;
        QByteArray bytes;
    };
    // Assembly rewrites each branch for its label's target relative to origin 0x8000. The '!' from
    // the trailing COPY1 shows how many bytes the branch took. The last row gives the same bytes
    // as 0x30EB, so the bits above the low 16 make no difference for it.
    const Arm arms[] = {
        {"thumb conditional branch", 0x10D0, 0x8010, le16({0xD006})},
        {"thumb branch backwards", 0x201C, 0x7FF0, le16({0xE7F6})},
        {"arm branch with link", 0x30EB, 0x8048, le32({0xEB000010})},
        {"thumb-2 branch with link", 0x44F7, 0x9000, le16({0xF000, 0xFFFE})},
        {"thumb-2 branch with link backwards", 0x44F7, 0x7000, le16({0xF7FE, 0xFFFE})},
        {"thumb-2 conditional branch", 0x5001, 0x8100, le16({0xF040, 0x807E})},
        {"thumb-2 conditional branch backwards", 0x5001, 0x7F00, le16({0xF47F, 0xAF7E})},
        {"op with high bits above 16", 0x100030EB, 0x8048, le32({0xEB000010})},
    };
    for (const Arm &arm : arms) {
        p = ProgramArrays();
        p.ops = {P::ORIGIN, arm.op, P::COPY1};
        p.origins = {0x8000};
        p.rel32Ix = {0};
        p.rel32Rvas = {arm.target};
        p.copyBytes = "!";
        QTest::newRow(arm.name) << p << int(kPatchOk) << arm.bytes + "!";
    }
    // p still holds the last ARM row.
    p.rel32Ix = {};
    QTest::newRow("arm branch without index") << p << int(kAssemblyFailed) << QByteArray();
}

void TestEncodedProgram::assembles()
{
    QFETCH(ProgramArrays, arrays);
    QFETCH(int, status);
    QFETCH(QByteArray, output);

    QByteArray assembled;
    QCOMPARE(int(readAndAssemble(arrays, assembled)), status);
    if (status == kPatchOk)
        QCOMPARE(assembled, output);
    // Behind an earlier executable the tables still stand where their ops stood.
    const QByteArray before("earlier executable");
    // The status must also match when the output starts behind other bytes.
    QCOMPARE(int(readAndAssemble(arrays, assembled, before)), status);
    if (status == kPatchOk)
        QCOMPARE(assembled, before + output);
}

void TestEncodedProgram::rejectsMalformedStreams_data()
{
    QTest::addColumn<ProgramArrays>("arrays");
    QTest::addColumn<QByteArray>("tamper");
    QTest::addColumn<int>("stream");

    // A stream value of -1 means no stream is tampered with.
    ProgramArrays p;
    p.ops = {EncodedProgram::COPY1};
    p.copyBytes = "A";
    QTest::newRow("well formed") << p << QByteArray() << -1;
    ProgramArrays extra = p;
    extra.stream8 = "x";
    QTest::newRow("stream 8 not empty") << extra << QByteArray() << -1;
    // Appending to a stream leaves bytes after its last vector.
    for (int stream : {0, 1, 2, 3, 4, 5, 6, 7})
        QTest::newRow(qPrintable(QStringLiteral("bytes after stream %1").arg(stream)))
            << p << QByteArray("\x00", 1) << stream;
    // 9 is not a stream number; the test uses it to replace stream 7 with a bare count.
    QTest::newRow("count beyond the stream") << p << QByteArray::fromHex("05") << 9;
}

void TestEncodedProgram::rejectsMalformedStreams()
{
    QFETCH(ProgramArrays, arrays);
    QFETCH(QByteArray, tamper);
    QFETCH(int, stream);

    ByteSinkSet set;
    writeArrays(set, arrays);
    if (stream == 9) { // a copy_counts count that claims more values than there are bytes
        set.stream(7).Clear();
        set.stream(7).Write(tamper.constData(), size_t(tamper.size()));
    }
    if (stream >= 0 && stream < 9)
        set.stream(size_t(stream)).Write(tamper.constData(), size_t(tamper.size()));
    ByteSink serialized;
    QVERIFY(set.CopyTo(serialized));
    ByteSourceSet sources;
    QVERIFY(sources.Init(serialized.Data(), serialized.Length()));
    std::unique_ptr<EncodedProgram> program;
    // Only the untouched row without stream 8 bytes reads back. Every other row must give
    // kBadEncodedProgram and no program.
    const bool wellFormed = stream == -1 && arrays.stream8.isEmpty();
    QCOMPARE(ReadEncodedProgram(sources, program), wellFormed ? kPatchOk : kBadEncodedProgram);
    QCOMPARE(bool(program), wellFormed);
}

void TestEncodedProgram::trimsRarelyUsedArmLabels()
{
    // Five references keep a label out, six keep it in.
    const uint8_t branches[] = {0x06, 0xD0, 0x10, 0x00, 0x00, 0xEB};
    InstructionProgram program(ELF_32_ARM);
    QVERIFY(program.EmitOrigin(0x8000));
    Label *rare = nullptr;
    Label *common = nullptr;
    // Repeated lookups set the reference counts that trimming compares against the threshold.
    for (int i = 0; i < 5; ++i)
        rare = program.FindOrMakeRel32Label(0x8010);
    for (int i = 0; i < 6; ++i)
        common = program.FindOrMakeRel32Label(0x804A);
    QVERIFY(program.EmitRel32Arm(0x10D0, rare, branches, 2));
    QVERIFY(program.EmitOrigin(0x8002));
    QVERIFY(program.EmitRel32Arm(0x30EB, common, branches + 2, 4));
    program.DefaultAssignIndexes();

    LogCapture log;
    QVERIFY(program.TrimLabels());
    // Trimming logs its threshold once at debug level.
    QCOMPARE(log.messages(), QStringList{"TrimLabels: threshold 5"});
    QCOMPARE(log.levels(), QList<int>{LOG_DEBUG});
    QCOMPARE(program.rel32_labels().size(), size_t(1));
    QCOMPARE(program.rel32_labels().begin()->first, 0x804Au);
    // The rare branch, instruction 1 after the origin, has become a copy of the two bytes stored
    // with it.
    QCOMPARE(program.instructions()[1]->kind, MULTIPLEBYTES);

    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    QVERIFY(encoded);
    // The kept label keeps its index 1: the hole at 0 takes the value before it (0).
    QCOMPARE(toVector(encoded->rel32_rvas()), (QVector<uint>{0, 0x804A}));
    QCOMPARE(toVector(encoded->rel32_ix()), (QVector<uint>{1}));
    ByteSink out;
    QCOMPARE(encoded->Assemble(out), kPatchOk);
    // The trimmed branch is copied as its bytes and the kept one is rewritten for its label, and
    // together they give back the original six bytes.
    QCOMPARE(sinkBytes(out), QByteArray(reinterpret_cast<const char *>(branches), sizeof branches));
}

// A reference to a label that trimming drops must become the bytes it was read
// from; without them the program cannot be encoded, and trimming says so.
void TestEncodedProgram::failsToTrimAReferenceWithoutBytes_data()
{
    QTest::addColumn<bool>("armBranch");
    QTest::newRow("ARM branch without bytes") << true;
    QTest::newRow("plain rel32 reference") << false;
}

void TestEncodedProgram::failsToTrimAReferenceWithoutBytes()
{
    QFETCH(bool, armBranch);
    InstructionProgram program(ELF_32_ARM);
    Label *label = program.FindOrMakeRel32Label(0x10);
    // Neither reference carries bytes to fall back on, so when trimming drops the single-use
    // label, TrimLabels returns false.
    QVERIFY(armBranch ? program.EmitRel32Arm(0x10D0, label, nullptr, 0) : program.EmitRel32(label));
    program.DefaultAssignIndexes();
    QVERIFY(!program.TrimLabels());
}

void TestEncodedProgram::leavesNonArmProgramsUntrimmed()
{
    InstructionProgram program(EXE_ELF_32_X86);
    // On an x86 program trimming returns true, keeps the single-use label and logs nothing.
    QVERIFY(program.EmitRel32(program.FindOrMakeRel32Label(0x10)));
    LogCapture log;
    QVERIFY(program.TrimLabels());
    QCOMPARE(program.rel32_labels().size(), size_t(1));
    QVERIFY(log.messages().isEmpty());
}

void TestEncodedProgram::refusesReferencesWithoutLabel()
{
    const uint8_t branch[] = {0x06, 0xD0};
    InstructionProgram program(ELF_32_ARM);
    // Each Emit call refuses a null label and records no instruction.
    QVERIFY(!program.EmitRel32(nullptr));
    QVERIFY(!program.EmitAbs32(nullptr));
    QVERIFY(!program.EmitRel32Arm(0x10D0, nullptr, branch, 2));
    QVERIFY(program.instructions().empty());
}

// What a disassembler emits, the same on every run over the same image.
using Emitter = std::function<bool(InstructionProgram &)>;

// Each clause after EmitByte emits only when its modulus is 0. An origin is emitted every 500
// rounds, rel32 targets spread over one page and abs32 targets over 64 addresses. Nothing varies
// between calls, so a second call repeats the first, which the two-pass tests depend on.
bool emitMixedX86(InstructionProgram &program)
{
    static const uint8_t run[] = {7, 8, 9};
    bool ok = program.EmitOrigin(0x1000);
    for (uint32_t i = 0; ok && i < 3000; ++i) {
        // EmitBytes is reached only when i % 3 is 0, so it writes one byte of run.
        ok = program.EmitByte(uint8_t(i)) && (i % 3 != 0 || program.EmitBytes(run, 1 + i % 3)) &&
             (i % 5 != 0 || program.EmitRel32(program.FindOrMakeRel32Label(0x1000 + (i * 37) % 4096))) &&
             (i % 7 != 0 || program.EmitAbs32(program.FindOrMakeAbs32Label(0x2000 + i % 64))) &&
             (i % 500 != 0 || program.EmitOrigin(0x1000 + i * 8));
    }
    return ok && program.EmitElfRelocs();
}

// Labels referenced 1 to 8 times: the rarely used ones are trimmed, their
// branches copied as bytes between the kept ones.
bool emitArmBranches(InstructionProgram &program)
{
    static const uint8_t branches[] = {0x06, 0xD0, 0x10, 0x00, 0x00, 0xEB};
    bool ok = program.EmitOrigin(0x8000) && program.EmitBytes(branches, 1);
    for (uint32_t target = 1; ok && target <= 8; ++target) {
        for (uint32_t use = 0; ok && use < target; ++use) {
            Label *label = program.FindOrMakeRel32Label(0x8000 + 0x10 * target);
            ok = use % 2 == 0 ? program.EmitRel32Arm(0x10D0, label, branches, 2)
                              : program.EmitRel32Arm(0x30EB, label, branches + 2, 4);
        }
    }
    return ok && program.EmitAbs32(program.FindOrMakeAbs32Label(0x9000)) && program.EmitElfArmRelocs();
}

void TestEncodedProgram::encodesDirectlyAsAStoredProgram_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<Emitter>("emitProgram");
    QTest::newRow("x86, several instruction blocks") << int(EXE_ELF_32_X86) << Emitter(emitMixedX86);
    QTest::newRow("ARM, trimmed labels") << int(ELF_32_ARM) << Emitter(emitArmBranches);
}

void TestEncodedProgram::encodesDirectlyAsAStoredProgram()
{
    QFETCH(int, kind);
    QFETCH(Emitter, emitProgram);
    InstructionProgram stored{ExecutableType(kind)};
    QVERIFY(emitProgram(stored));
    stored.DefaultAssignIndexes();
    QVERIFY(stored.TrimLabels());
    std::unique_ptr<EncodedProgram> expected = stored.Encode();
    QVERIFY(expected);

    // The first pass in kLabelsOnly mode counts labels but keeps no instructions, as the check at
    // 688 confirms.
    InstructionProgram program(ExecutableType(kind), InstructionProgram::Mode::kLabelsOnly);
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();
    QVERIFY(program.TrimLabels());
    QVERIFY(program.instructions().empty());
    // StartDirectEncoding is called after assignment and trimming. Its program is filled as the
    // second pass emits, using the indexes from the first run.
    std::unique_ptr<EncodedProgram> direct = program.StartDirectEncoding();
    QVERIFY(direct);
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();

    ByteSinkSet expectedStreams;
    ByteSinkSet directStreams;
    QCOMPARE(expected->WriteTo(expectedStreams), kPatchOk);
    // Moved out as the applier does, freeing the program as it goes: the same streams.
    QCOMPARE(direct->MoveTo(directStreams), kPatchOk);
    for (size_t i = 0; i < ByteSinkSet::kMaxStreams; ++i)
        QCOMPARE(sinkBytes(directStreams.stream(i)), sinkBytes(expectedStreams.stream(i)));
    // WriteTo leaves the stored program's arrays in place, whereas MoveTo empties the direct one.
    QVERIFY(!expected->rel32_ix().empty());
    QVERIFY(direct->ops().empty() && direct->rel32_ix().empty() && direct->copy_size() == 0);
}

void TestEncodedProgram::failsADirectRunOnATrimmedBranchWithoutBytes()
{
    // A single branch without bytes, whose single-use label trimming drops.
    const Emitter emitProgram = [](InstructionProgram &program) {
        return program.EmitRel32Arm(0x10D0, program.FindOrMakeRel32Label(0x10), nullptr, 0);
    };
    InstructionProgram program(ELF_32_ARM, InstructionProgram::Mode::kLabelsOnly);
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();
    QVERIFY(program.TrimLabels());
    std::unique_ptr<EncodedProgram> direct = program.StartDirectEncoding();
    QVERIFY(direct);
    // The second pass cannot turn the trimmed branch into bytes, so Emit returns false and
    // trimFailed records it.
    QVERIFY(!emitProgram(program));
    QVERIFY(program.trimFailed());
}

// Branches in one stretch of code, each target referenced 1 to 8 times: the
// copies of the trimmed ones join the bytes around them.
bool emitArmCode(InstructionProgram &program)
{
    // The buffer starts zeroed; only the adjacency of the slices taken from it matters here.
    static uint8_t code[200];
    bool ok = program.EmitOrigin(0x8000) && program.EmitBytes(code, 2);
    size_t at = 2;
    for (uint32_t target = 1; ok && target <= 8; ++target) {
        // Each branch takes the next 4 bytes of code, and 2 plain bytes follow each target's
        // group.
        for (uint32_t use = 0; ok && use < target; ++use, at += 4) {
            ok = program.EmitRel32Arm(0x30EB, program.FindOrMakeRel32Label(0x8000 + 0x10 * target), code + at,
                                      4);
        }
        ok = ok && program.EmitBytes(code + at, 2);
        at += 2;
    }
    return ok && program.EmitElfArmRelocs();
}

void TestEncodedProgram::storesTrimmedAsAStoredProgramAfterTrimming_data()
{
    QTest::addColumn<Emitter>("emitProgram");
    // The nine copies come from targets 1 to 5, alternating 2- and 4-byte branches: 1 + 1 + 2 + 2
    // + 3 = 9. The 21 kept branches are 6 + 7 + 8. The other four are the origin, the first byte,
    // the abs32 and the reloc table.
    QTest::addColumn<int>("instructions");
    // The 15 trimmed branches become 9 copies (a 2-byte branch before a
    // 4-byte one is one), beside 21 kept branches and 4 other instructions.
    QTest::newRow("branches far apart") << Emitter(emitArmBranches) << 4 + 9 + 21;
    // Every stretch of trimmed branches and bytes is one copy.
    QTest::newRow("branches in one stretch") << Emitter(emitArmCode) << 1 + 1 + 21 + 3 + 1;
}

void TestEncodedProgram::storesTrimmedAsAStoredProgramAfterTrimming()
{
    QFETCH(Emitter, emitProgram);
    QFETCH(int, instructions);
    InstructionProgram stored(ELF_32_ARM);
    QVERIFY(emitProgram(stored));
    stored.DefaultAssignIndexes();
    QVERIFY(stored.TrimLabels());
    std::unique_ptr<EncodedProgram> expected = stored.Encode();
    QVERIFY(expected);

    // After assignment, the first pass in kStoreTrimmed mode keeps neither instructions nor rel32
    // labels. After StartTrimmedStore, the second pass stores instructions with trimmed branches
    // already turned into copies.
    InstructionProgram program(ELF_32_ARM, InstructionProgram::Mode::kStoreTrimmed);
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();
    QVERIFY(program.instructions().empty() && program.rel32_labels().empty());
    QVERIFY(program.StartTrimmedStore());
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();
    QVERIFY(program.TrimLabels());
    QCOMPARE(int(program.instructions().size()), instructions);

    // The kept labels with the indexes they had among all of them.
    for (bool abs32 : {false, true}) {
        const LabelMap &want = abs32 ? stored.abs32_labels() : stored.rel32_labels();
        const LabelMap &got = abs32 ? program.abs32_labels() : program.rel32_labels();
        QCOMPARE(got.size(), want.size());
        for (auto a = want.begin(), b = got.begin(); a != want.end(); ++a, ++b) {
            QCOMPARE(b->first, a->first);
            QCOMPARE(b->second.index, a->second.index);
            QCOMPARE(b->second.count, a->second.count);
        }
    }
    // The five trimmed targets below the first kept label took indexes 0 to 4 among all eight, so
    // it has index 5.
    QCOMPARE(stored.rel32_labels().begin()->second.index, 5);
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    QVERIFY(encoded);
    ByteSinkSet expectedStreams;
    ByteSinkSet streams;
    QCOMPARE(expected->WriteTo(expectedStreams), kPatchOk);
    QCOMPARE(encoded->WriteTo(streams), kPatchOk);
    for (size_t i = 0; i < ByteSinkSet::kMaxStreams; ++i)
        QCOMPARE(sinkBytes(streams.stream(i)), sinkBytes(expectedStreams.stream(i)));
}

void TestEncodedProgram::failsATrimmedStoreOnATrimmedBranchWithoutBytes()
{
    const Emitter emitProgram = [](InstructionProgram &program) {
        return program.EmitRel32Arm(0x10D0, program.FindOrMakeRel32Label(0x10), nullptr, 0);
    };
    InstructionProgram program(ELF_32_ARM, InstructionProgram::Mode::kStoreTrimmed);
    QVERIFY(emitProgram(program));
    program.DefaultAssignIndexes();
    QVERIFY(program.StartTrimmedStore());
    // In the trimmed store, the branch without bytes makes Emit fail and sets trimFailed.
    QVERIFY(!emitProgram(program));
    QVERIFY(program.trimFailed());
}

void TestEncodedProgram::failsADirectRunOnALabelTheFirstRunDidNotMake_data()
{
    QTest::addColumn<bool>("abs32");
    QTest::addColumn<uint>("stray");
    QTest::newRow("rel32 before the first") << false << 0x800u;
    QTest::newRow("rel32 between two") << false << 0x2000u;
    QTest::newRow("abs32 between two") << true << 0x2000u;
    QTest::newRow("abs32 past the last") << true << 0x4000u;
}

// A stray lookup must not borrow a neighbour's index.
void TestEncodedProgram::failsADirectRunOnALabelTheFirstRunDidNotMake()
{
    QFETCH(bool, abs32);
    QFETCH(uint, stray);
    // The first run references 0x1000 once and 0x3000 twice, so those are the only labels.
    InstructionProgram program(EXE_ELF_32_X86, InstructionProgram::Mode::kLabelsOnly);
    const auto find = [&](uint32_t rva) {
        return abs32 ? program.FindOrMakeAbs32Label(rva) : program.FindOrMakeRel32Label(rva);
    };
    const auto reference = [&](uint32_t rva) {
        return abs32 ? program.EmitAbs32(find(rva)) : program.EmitRel32(find(rva));
    };
    QVERIFY(reference(0x3000) && reference(0x1000) && reference(0x3000));
    program.DefaultAssignIndexes();
    QVERIFY(program.TrimLabels());
    std::unique_ptr<EncodedProgram> direct = program.StartDirectEncoding();
    QVERIFY(direct);
    // After StartDirectEncoding, lookups return the first run's labels with the indexes they were
    // given.
    QCOMPARE(find(0x3000)->index, 1);
    QCOMPARE(find(0x1000)->index, 0);
    // An address the first run never saw gives null rather than a new label, and a reference to it
    // fails.
    QVERIFY(!find(stray));
    QVERIFY(!reference(stray));
}

// Builds main without an application object; the moc include supplies the slot metadata.
QTEST_APPLESS_MAIN(TestEncodedProgram)
#include "testencodedprogram.moc"

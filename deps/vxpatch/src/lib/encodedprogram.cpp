/*
 * Splits an executable into separate arrays and rebuilds it from them. A program is built by
 * defining label addresses, closing them with EndLabels, and then adding ops in order; each op
 * that carries data also appends to its own array. WriteTo or MoveTo writes the arrays to eight
 * numbered streams, and ReadEncodedProgram reads them back, borrowing the stream bytes. Assemble
 * walks the ops once, reading every other array strictly in step. It tracks the address of the
 * next byte, then writes the relocation table from the addresses where it placed abs32 values.
 */
#include "encodedprogram.h"

#include "streams.h"
#include "withinmemory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vxpatch {

namespace {

// Fills every label entry that was never defined; fillLabelHoles replaces each one.
constexpr uint32_t kLabelMarker = 0xFFFFFFFFu;
// Every relocation block covers one 4 KiB page.
constexpr size_t kMaxPeBlockEntries = 4096;
// An ELF relocation: address and type, 32 bits each.
constexpr size_t kElfRelocationSize = 8;

// The push runs inside RunWithinMemory, so its outcome comes back as a bool that callers chain
// with &&.
bool push(std::vector<uint32_t> &vector, uint32_t value)
{
    return RunWithinMemory([&] {
        vector.push_back(value);
        return true;
    });
}

// Negative indexes are rejected. Example: defining index 3 in an empty table gives four entries,
// three markers and then rva. Defining the same index twice keeps the later rva.
bool defineLabel(std::vector<uint32_t> &rvas, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    if (!RunWithinMemory([&] {
            if (rvas.size() <= size_t(index))
                rvas.resize(size_t(index) + 1, kLabelMarker);
            return true;
        }))
        return false;
    rvas[size_t(index)] = rva;
    return true;
}

// Example: [marker, 10, marker, marker, 30] becomes [0, 10, 10, 10, 30]; a leading hole takes 0.
void fillLabelHoles(std::vector<uint32_t> &rvas)
{
    uint32_t previous = 0;
    for (uint32_t &rva : rvas) {
        if (rva == kLabelMarker)
            rva = previous;
        previous = rva;
    }
}

// The count is written first, then each value minus the one before, in unsigned arithmetic.
// Example: [100, 104, 90] is written as 3, 100, 4, 0xFFFFFFF2, and readDeltaVector's unsigned sums
// undo the wrap.
bool writeDeltaVector(ByteSink &sink, const std::vector<uint32_t> &values)
{
    if (!sink.WriteSizeVarint32(values.size()))
        return false;
    uint32_t previous = 0;
    for (uint32_t value : values) {
        if (!sink.WriteVarint32(value - previous))
            return false;
        previous = value;
    }
    return true;
}

// Writes the values into room reserved for them up front (so that the stream
// is never copied as it grows; at most five bytes a varint, the count's
// included), then frees them.
bool moveDeltaVector(ByteSink &sink, std::vector<uint32_t> &values)
{
    const bool ok = sink.Reserve(5 * (values.size() + 1)) && writeDeltaVector(sink, values);
    // Swapping with an empty vector releases the capacity, which clear would keep. The values are
    // dropped even when writing failed.
    std::vector<uint32_t>().swap(values);
    return ok;
}

// Reads a count and that many deltas. The count is checked against the bytes
// present before anything is allocated: every value takes at least one byte.
bool readDeltaVector(ByteSource &source, std::vector<uint32_t> &values)
{
    uint32_t count;
    // Every varint takes at least one byte, so a count above the bytes left cannot be real, and
    // the reserve below is bounded by the stream's size.
    if (!source.ReadVarint32(count) || count > source.Remaining())
        return false;
    if (!RunWithinMemory([&] {
            values.reserve(count);
            return true;
        }))
        return false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta;
        if (!source.ReadVarint32(delta))
            return false;
        // Unsigned addition, so a wrapped delta brings the value back down.
        previous += delta;
        values.push_back(previous);
    }
    return true;
}

// Only the low 16 bits decide, and their top nibble (1 to 5) then picks the layout in
// writeArmBranch.
bool isArmOp(uint32_t op)
{
    const uint32_t low = op & 0xFFFF;
    return low >= 0x1000 && low <= 0x5FFF;
}

// An op as the stream holds it (32 bits) in the 16 bits a program keeps.
uint16_t toOp(uint32_t op)
{
    // Example: 0x00021234 keeps 0x1234, an ARM op; 0x00020003 becomes kUnknownOp, which Assemble
    // rejects, rather than passing as REL32.
    return op <= 0xFFFF || isArmOp(op) ? uint16_t(op) : uint16_t(EncodedProgram::kUnknownOp);
}

// Values are read until ReadVarint32 fails, which includes the end of the stream, so the result
// holds every value that decodes.
template <typename T, typename Convert> std::vector<T> decodeAll(const CountedStream &stream, Convert convert)
{
    std::vector<T> values;
    values.reserve(stream.count());
    ByteSource source = stream.values();
    uint32_t value;
    while (source.ReadVarint32(value))
        values.push_back(convert(value));
    return values;
}

std::vector<uint32_t> decodeAll(const CountedStream &stream)
{
    return decodeAll<uint32_t>(stream, [](uint32_t value) { return value; });
}

bool write16(ByteSink &sink, uint32_t value)
{
    // Both writers are little-endian, low byte first.
    const uint8_t bytes[] = {uint8_t(value), uint8_t(value >> 8)};
    return sink.Write(bytes, sizeof bytes);
}

bool write32(ByteSink &sink, uint32_t value)
{
    const uint8_t bytes[] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return sink.Write(bytes, sizeof bytes);
}

// Re-encodes a compressed ARM branch so that it reaches address + distance.
// Returns the instruction's size in bytes.
uint16_t writeArmBranch(ByteSink &sink, uint16_t op, uint32_t distance, bool &ok)
{
    // distance is the target minus the instruction's own address. Layouts 1 and 2 write one
    // halfword with an 8- or 11-bit halfword offset taken from distance - 4. Layout 3 writes a
    // word whose low 24 bits are a word offset from distance - 8. Example: distance 0x108 gives
    // (0x100 >> 2) = 0x40. Layouts 4 and 5 write a 32-bit Thumb pair, high halfword first.
    const uint32_t d = distance;
    switch (op >> 12) {
    case 1:
        ok = write16(sink, ((op & 0xFFu) << 8) | (((d - 4) >> 1) & 0xFF));
        return 2;
    case 2:
        ok = write16(sink, ((op & 0xFFFu) << 11) | (((d - 4) >> 1) & 0x7FF));
        return 2;
    case 3:
        ok = write32(sink, ((op & 0xFFu) << 24) | (((d - 8) >> 2) & 0xFFFFFF));
        return 4;
    case 4: {
        // The adjustment subtracted comes from bits 8 to 11 of the op. The offset's bits 1 to 11
        // go to bits 0 to 10 and bits 12 to 21 to bits 16 to 25. Bit 24 goes to bit 26, and bits
        // 11 and 13 are the inverted XOR of bits 22 and 23 with bit 24.
        const uint32_t e = d - ((op >> 8) & 0xF);
        const uint32_t x = ((uint32_t(op) >> 3) << 27) | (((op >> 1) & 3u) << 14) | ((op & 1u) << 12) |
                           ((e >> 1) & 0x7FF) | (((e >> 12) & 0x3FF) << 16) | (((e >> 24) & 1) << 26) |
                           ((~((e >> 22) ^ (e >> 24)) & 1) << 11) | ((~((e >> 23) ^ (e >> 24)) & 1) << 13);
        ok = write16(sink, x >> 16) && write16(sink, x);
        return 4;
    }
    default: {
        const uint32_t e = d - 4;
        // The condition sits in bits 22 to 25. Offset bit 20 goes to bit 26, bit 19 to 13, bit 18
        // to 11, bits 12 to 17 to bits 16 to 21, and bits 1 to 11 to bits 0 to 10.
        const uint32_t x = 0xF0008000u | ((op & 0xFu) << 22) | (((e >> 20) & 1) << 26) |
                           (((e >> 19) & 1) << 13) | (((e >> 18) & 1) << 11) | (((e >> 12) & 0x3F) << 16) |
                           ((e >> 1) & 0x7FF);
        ok = write16(sink, x >> 16) && write16(sink, x);
        return 4;
    }
    }
}

} // namespace

bool EncodedProgram::DefineAbs32Label(int32_t index, uint32_t rva)
{
    return defineLabel(m_abs32Rvas, index, rva);
}

bool EncodedProgram::DefineRel32Label(int32_t index, uint32_t rva)
{
    return defineLabel(m_rel32Rvas, index, rva);
}

// Must run before Assemble, so that no entry an index reads still holds the marker.
void EncodedProgram::EndLabels()
{
    fillLabelHoles(m_abs32Rvas);
    fillLabelHoles(m_rel32Rvas);
}

// Example: 1000 ops and 200 origins reserve 3000 and 1000 bytes. Copy counts get no room here.
bool EncodedProgram::Reserve(size_t ops, size_t origins, size_t copyBytes, size_t abs32, size_t rel32)
{
    // An op takes 3 bytes at most (the largest is below 0x6000), any other value
    // 5; room only takes memory where it is written.
    return m_copyBytes.ReserveToFill(copyBytes) && m_ops.Reserve(3 * ops) && m_origins.Reserve(5 * origins) &&
           m_abs32Ix.Reserve(5 * abs32) && m_rel32Ix.Reserve(5 * rel32);
}

// The flags only ever turn on. They are set both for ops added and for ops read, and
// AssembledSizeBound uses them.
void EncodedProgram::NoteTableOp(uint16_t op)
{
    m_makesPeTable |= op == MAKE_PE_RELOCATION_TABLE || op == MAKE_PE64_RELOCATION_TABLE;
    m_makesElfTable |= op == MAKE_ELF_RELOCATION_TABLE || op == MAKE_ELF_ARM_RELOCATION_TABLE;
}

bool EncodedProgram::AddOp(uint16_t op)
{
    // Remembered so that a following copy can merge into this op or widen it.
    m_lastOp = op;
    NoteTableOp(op);
    return m_ops.WriteVarint(op);
}

bool EncodedProgram::AddOrigin(uint32_t rva)
{
    return AddOp(ORIGIN) && m_origins.WriteVarint(rva);
}

// Example: AddCopy(1) adds COPY1 with no count. A later AddCopy(3) turns it into COPY with count 1
// and then raises that count to 4, leaving one op, one count and four bytes. A zero-byte copy
// after any other op adds nothing.
bool EncodedProgram::AddCopyStartingOp(size_t n, const uint8_t *bytes)
{
    // Runs of copied bytes always end up in one copy op.
    if (m_lastOp == COPY1) {
        m_lastOp = COPY;
        m_lastCopyCount = 1;
        if (!m_ops.ReplaceLastVarint(COPY) || !m_copyCounts.WriteVarint(1))
            return false;
    }
    if (m_lastOp == COPY) {
        // A run whose count would pass 32 bits fails instead of wrapping.
        if (n > UINT32_MAX - m_lastCopyCount)
            return false;
        m_lastCopyCount += uint32_t(n);
        if (!m_copyCounts.ReplaceLastVarint(m_lastCopyCount))
            return false;
    } else if (n == 1) {
        if (!AddOp(COPY1))
            return false;
    } else if (n > 1) {
        if (n > UINT32_MAX || !AddOp(COPY) || !m_copyCounts.WriteVarint(uint32_t(n)))
            return false;
        m_lastCopyCount = uint32_t(n);
    }
    return n == 0 || m_copyBytes.WriteBytes(bytes, n);
}

bool EncodedProgram::AddRel32(int32_t index)
{
    // A negative index is stored as a large unsigned value, which Assemble's range check rejects.
    return AddOp(REL32) && m_rel32Ix.WriteVarint(uint32_t(index));
}

bool EncodedProgram::AddAbs32(int32_t index)
{
    return AddOp(ABS32) && m_abs32Ix.WriteVarint(uint32_t(index));
}

bool EncodedProgram::AddRel32Arm(uint16_t op, int32_t index)
{
    // ARM branches share the rel32 index array with REL32, so Assemble reads it in op order for
    // both.
    return AddOp(op) && m_rel32Ix.WriteVarint(uint32_t(index));
}

bool EncodedProgram::AddPeMakeRelocs(ExecutableType kind)
{
    return AddOp(kind == WIN_32_X86 ? MAKE_PE_RELOCATION_TABLE : MAKE_PE64_RELOCATION_TABLE);
}

bool EncodedProgram::AddElfMakeRelocs()
{
    return AddOp(MAKE_ELF_RELOCATION_TABLE);
}

bool EncodedProgram::AddElfArmMakeRelocs()
{
    return AddOp(MAKE_ELF_ARM_RELOCATION_TABLE);
}

// Each call decodes a fresh copy.
std::vector<uint16_t> EncodedProgram::ops() const
{
    return decodeAll<uint16_t>(m_ops, toOp);
}

std::vector<uint32_t> EncodedProgram::origins() const
{
    return decodeAll(m_origins);
}

std::vector<uint32_t> EncodedProgram::copy_counts() const
{
    return decodeAll(m_copyCounts);
}

std::vector<uint32_t> EncodedProgram::abs32_ix() const
{
    return decodeAll(m_abs32Ix);
}

std::vector<uint32_t> EncodedProgram::rel32_ix() const
{
    return decodeAll(m_rel32Ix);
}

PatchStatus EncodedProgram::WriteTo(ByteSinkSet &streams) const
{
    // Stream 0 holds the low 32 bits of the image base and then the origins. Stream 1 holds ops, 2
    // copied bytes, 3 and 4 the abs32 and rel32 indexes, 5 and 6 the two label tables as deltas,
    // and 7 copy counts. ReadEncodedProgram expects exactly this layout.
    const bool ok =
        streams.stream(0).WriteVarint32(uint32_t(m_imageBase)) && m_origins.WriteTo(streams.stream(0)) &&
        m_ops.WriteTo(streams.stream(1)) && m_copyBytes.WriteTo(streams.stream(2)) &&
        m_abs32Ix.WriteTo(streams.stream(3)) && m_rel32Ix.WriteTo(streams.stream(4)) &&
        writeDeltaVector(streams.stream(5), m_abs32Rvas) &&
        writeDeltaVector(streams.stream(6), m_rel32Rvas) && m_copyCounts.WriteTo(streams.stream(7));
    return ok ? kPatchOk : kStreamError;
}

PatchStatus EncodedProgram::MoveTo(ByteSinkSet &streams)
{
    // Copied bytes go first because they are the largest. Stream 0 still gets the image base
    // before the origins, matching WriteTo's layout.
    const bool ok = m_copyBytes.MoveTo(streams.stream(2)) &&
                    streams.stream(0).WriteVarint32(uint32_t(m_imageBase)) &&
                    m_origins.MoveTo(streams.stream(0)) && m_ops.MoveTo(streams.stream(1)) &&
                    m_abs32Ix.MoveTo(streams.stream(3)) && m_rel32Ix.MoveTo(streams.stream(4)) &&
                    moveDeltaVector(streams.stream(5), m_abs32Rvas) &&
                    moveDeltaVector(streams.stream(6), m_rel32Rvas) && m_copyCounts.MoveTo(streams.stream(7));
    *this = EncodedProgram();
    return ok ? kPatchOk : kStreamError;
}

PatchStatus ReadEncodedProgram(ByteSourceSet &streams, std::unique_ptr<EncodedProgram> &program)
{
    // Reset first, so that any failure leaves no program.
    program.reset();
    std::unique_ptr<EncodedProgram> read(new (std::nothrow) EncodedProgram);
    if (!read)
        return kBadEncodedProgram;
    uint32_t imageBase;
    if (!streams.stream(0).ReadVarint32(imageBase))
        return kBadEncodedProgram;
    read->m_imageBase = imageBase;
    const auto any = [](uint32_t) {};
    const auto noteTable = [&read](uint32_t value) { read->NoteTableOp(toOp(value)); };
    // The label tables are decoded into vectors; the other arrays borrow stream bytes. noteTable
    // rebuilds the table flags that AddOp would have set.
    const bool ok = readDeltaVector(streams.stream(5), read->m_abs32Rvas) &&
                    readDeltaVector(streams.stream(6), read->m_rel32Rvas) &&
                    read->m_origins.BorrowVarints(streams.stream(0), any) &&
                    read->m_ops.BorrowVarints(streams.stream(1), noteTable) &&
                    read->m_copyCounts.BorrowVarints(streams.stream(7), any) &&
                    read->m_copyBytes.BorrowBytes(streams.stream(2)) &&
                    read->m_abs32Ix.BorrowVarints(streams.stream(3), any) &&
                    read->m_rel32Ix.BorrowVarints(streams.stream(4), any);
    if (!ok)
        return kBadEncodedProgram;
    // All nine streams (0 to 8) must be used up, so a leftover byte anywhere, even in stream 8,
    // which WriteTo never writes, rejects the program.
    for (size_t i = 0; i <= 8; ++i) {
        if (!streams.stream(i).Empty())
            return kBadEncodedProgram;
    }
    program = std::move(read);
    return kPatchOk;
}

EncodedProgram::AssembledSize EncodedProgram::AssembledSizeBound() const
{
    // Every label reference writes at most 4 bytes; a PE relocation table takes
    // at most 12 bytes per address (a block of its own with a padding entry),
    // an ELF one exactly 8.
    AssembledSize size;
    // Example: 1000 copied bytes with 10 abs32 and 5 rel32 references give 1060. An ELF table adds
    // 80, for 1140; a PE table instead sets peTable to 120. ARM branches also use rel32 indexes
    // and write at most 4 bytes, so they are covered.
    size.written = copy_size() + 4 * (m_abs32Ix.count() + m_rel32Ix.count());
    if (m_makesPeTable)
        size.peTable = 12 * m_abs32Ix.count();
    else if (m_makesElfTable)
        size.written += kElfRelocationSize * m_abs32Ix.count();
    return size;
}

PatchStatus EncodedProgram::Assemble(ByteSink &out)
{
    // Cleared so that assembling twice does not collect addresses twice.
    m_abs32Relocs.clear();
    // One allocation for the whole executable instead of a copy at every doubling.
    // Only the room surely written gets its pages up front: a PE table takes
    // about 2 bytes an address against the 12 of its bound, and the rest of
    // that room would stay resident.
    const AssembledSize bound = AssembledSizeBound();
    // Capped by the sink's limit. Only bound.written gets filled pages up front.
    const size_t room = std::min(bound.written + bound.peTable, out.RoomBeforeLimit());
    if (!out.Reserve(room) || !out.ReserveToFill(std::min(bound.written, room)))
        return kAssemblyFailed;
    // The arrays are read in order, each value once.
    ByteSource ops = m_ops.values();
    ByteSource origins = m_origins.values();
    ByteSource copyCounts = m_copyCounts.values();
    ByteSource abs32Ix = m_abs32Ix.values();
    ByteSource rel32Ix = m_rel32Ix.values();
    const uint8_t *const copyData = copy_data();
    const size_t copySize = copy_size();
    size_t nextByte = 0;
    // The address of the next byte written; each ORIGIN sets it, and every written op advances it.
    uint32_t address = 0;
    uint32_t peEntryType = 0;
    uint32_t elfRelocType = 0;
    // The relocation table is generated at the end, when all abs32 addresses
    // are known, and stands where its op stood. An ELF table has one entry per
    // abs32 op, so room is left for it; a PE table is put in afterwards.
    size_t tableAt = 0;

    while (!ops.Empty()) {
        uint32_t value;
        if (!ops.ReadVarint32(value))
            return kAssemblyFailed;
        const uint16_t op = toOp(value);
        bool ok = true;
        uint32_t index;
        if (op == ORIGIN) {
            if (!origins.ReadVarint32(address))
                return kAssemblyFailed;
        } else if (op == COPY || op == COPY1) {
            uint32_t n = 1;
            if (op == COPY && !copyCounts.ReadVarint32(n))
                return kAssemblyFailed;
            // A count that runs past the remaining copied bytes fails before anything is read.
            if (n > copySize - nextByte)
                return kAssemblyFailed;
            ok = out.Write(copyData + nextByte, n);
            nextByte += n;
            address += n;
        } else if (op == REL32) {
            if (!rel32Ix.ReadVarint32(index) || index >= m_rel32Rvas.size())
                return kAssemblyFailed;
            // Relative to the end of the 4-byte field. Example: target 0x2000 at address 0x1000
            // writes 0xFFC.
            ok = write32(out, m_rel32Rvas[index] - address - 4);
            address += 4;
        } else if (op == ABS32) {
            if (!abs32Ix.ReadVarint32(index) || index >= m_abs32Rvas.size())
                return kAssemblyFailed;
            // The address is kept for the relocation table, and the value written is the label's
            // rva plus the low 32 bits of the image base.
            ok = push(m_abs32Relocs, address) && write32(out, m_abs32Rvas[index] + uint32_t(m_imageBase));
            address += 4;
        } else if (op == MAKE_PE_RELOCATION_TABLE || op == MAKE_PE64_RELOCATION_TABLE) {
            // One table per program, and never both kinds: the disassemblers make no such program.
            if (peEntryType != 0 || elfRelocType != 0)
                return kAssemblyFailed;
            peEntryType = op == MAKE_PE_RELOCATION_TABLE ? 3 : 10;
            // Table ops do not advance address: the table's bytes lie outside the addresses the
            // ops count.
            tableAt = out.Length();
        } else if (op == MAKE_ELF_RELOCATION_TABLE || op == MAKE_ELF_ARM_RELOCATION_TABLE) {
            if (elfRelocType != 0 || peEntryType != 0)
                return kAssemblyFailed;
            elfRelocType = op == MAKE_ELF_RELOCATION_TABLE ? 8 : 23;
            tableAt = out.Length();
            const size_t room = kElfRelocationSize * m_abs32Ix.count();
            // The zero-filled room is filled by WriteElfRelocations after the loop.
            ok = out.Reserve(room) && out.Commit(room);
        } else if (isArmOp(op)) {
            if (!rel32Ix.ReadVarint32(index) || index >= m_rel32Rvas.size())
                return kAssemblyFailed;
            // The instruction's size, 2 or 4, advances the address.
            address += writeArmBranch(out, op, m_rel32Rvas[index] - address, ok);
        } else {
            return kAssemblyFailed;
        }
        if (!ok)
            return kAssemblyFailed;
    }

    // Every count, copied byte and index must be used exactly.
    if (!copyCounts.Empty() || nextByte != copySize || !abs32Ix.Empty() || !rel32Ix.Empty())
        return kAssemblyFailed;
    if (peEntryType != 0) {
        ByteSink table;
        // Built apart and inserted, shifting everything written after tableAt.
        if (!WritePeRelocations(table, peEntryType) || !out.Insert(tableAt, table.Data(), table.Length()))
            return kAssemblyFailed;
    }
    // Every abs32 op was used, so the room left holds exactly the table.
    if (elfRelocType != 0)
        WriteElfRelocations(out.Data() + tableAt, elfRelocType);
    return kPatchOk;
}

bool EncodedProgram::WritePeRelocations(ByteSink &out, uint32_t entryType)
{
    // Sorted so that each page's addresses are adjacent. Example: 0x1004, 0x1010, 0x1FF8 and
    // 0x3000 make block 0x1000 with 3 entries padded to 4 (size 16) and block 0x3000 with 1 entry
    // padded to 2 (size 12).
    std::sort(m_abs32Relocs.begin(), m_abs32Relocs.end());
    size_t blockStart = 0;
    while (blockStart < m_abs32Relocs.size()) {
        const uint32_t page = m_abs32Relocs[blockStart] & 0xFFFFF000u;
        size_t blockEnd = blockStart;
        while (blockEnd < m_abs32Relocs.size() && (m_abs32Relocs[blockEnd] & 0xFFFFF000u) == page)
            ++blockEnd;
        const size_t entries = blockEnd - blockStart;
        // A page holds 4096 offsets, so only duplicate addresses can pass this.
        if (entries > kMaxPeBlockEntries)
            return false;
        // Blocks stay 4-byte aligned: an odd number of entries gets a zero entry.
        const size_t padded = entries + (entries & 1);
        if (!write32(out, page) || !write32(out, uint32_t(8 + 2 * padded)))
            return false;
        for (size_t i = blockStart; i < blockEnd; ++i) {
            // The type is in the top 4 bits and the offset within the page in the low 12.
            if (!write16(out, (entryType << 12) | (m_abs32Relocs[i] & 0xFFF)))
                return false;
        }
        if (padded != entries && !write16(out, 0))
            return false;
        blockStart = blockEnd;
    }
    return true;
}

void EncodedProgram::WriteElfRelocations(uint8_t *to, uint32_t type)
{
    // Writes 8 bytes for each recorded address, in ascending order: the address, then the type,
    // both little-endian.
    std::sort(m_abs32Relocs.begin(), m_abs32Relocs.end());
    for (uint32_t address : m_abs32Relocs) {
        const uint8_t entry[kElfRelocationSize] = {
            uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24),
            uint8_t(type),    uint8_t(type >> 8),    uint8_t(type >> 16),    uint8_t(type >> 24)};
        std::memcpy(to, entry, sizeof entry);
        to += sizeof entry;
    }
}

} // namespace vxpatch

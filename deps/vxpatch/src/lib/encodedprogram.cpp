#include "encodedprogram.h"

#include "streams.h"
#include "withinmemory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vxpatch {

namespace {

constexpr uint32_t kLabelMarker = 0xFFFFFFFFu;
// Every relocation block covers one 4 KiB page.
constexpr size_t kMaxPeBlockEntries = 4096;
// An ELF relocation: address and type, 32 bits each.
constexpr size_t kElfRelocationSize = 8;

template <typename T> bool push(std::vector<T> &vector, T value)
{
    return RunWithinMemory([&] {
        vector.push_back(value);
        return true;
    });
}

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

void fillLabelHoles(std::vector<uint32_t> &rvas)
{
    uint32_t previous = 0;
    for (uint32_t &rva : rvas) {
        if (rva == kLabelMarker)
            rva = previous;
        previous = rva;
    }
}

template <typename T> bool writeU32Vector(ByteSink &sink, const std::vector<T> &values)
{
    if (!sink.WriteSizeVarint32(values.size()))
        return false;
    for (const T value : values) {
        if (!sink.WriteVarint32(value))
            return false;
    }
    return true;
}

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

// Writes the values, through `write`, into room reserved for them up front (so
// that the stream is never copied as it grows; at most five bytes a varint, the
// count's included), then frees them.
template <typename T>
bool moveVector(ByteSink &sink, std::vector<T> &values, bool (*write)(ByteSink &, const std::vector<T> &))
{
    const bool ok = sink.Reserve(5 * (values.size() + 1)) && write(sink, values);
    std::vector<T>().swap(values);
    return ok;
}

// Reads a count and that many values, each through `convert`. The count is
// checked against the bytes present before anything is allocated: every value
// takes at least one byte.
template <typename T, typename Convert>
bool readValues(ByteSource &source, std::vector<T> &values, Convert convert)
{
    uint32_t count;
    if (!source.ReadVarint32(count) || count > source.Remaining())
        return false;
    if (!RunWithinMemory([&] {
            values.reserve(count);
            return true;
        }))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        if (!source.ReadVarint32(value))
            return false;
        values.push_back(convert(value));
    }
    return true;
}

bool readU32Vector(ByteSource &source, std::vector<uint32_t> &values, bool deltas)
{
    uint32_t previous = 0;
    return readValues(source, values, [&](uint32_t value) {
        if (deltas)
            value += previous;
        previous = value;
        return value;
    });
}

bool isArmOp(uint32_t op)
{
    const uint32_t low = op & 0xFFFF;
    return low >= 0x1000 && low <= 0x5FFF;
}

bool readOps(ByteSource &source, std::vector<uint16_t> &ops)
{
    return readValues(source, ops, [](uint32_t op) {
        return op <= 0xFFFF || isArmOp(op) ? uint16_t(op) : uint16_t(EncodedProgram::kUnknownOp);
    });
}

// A length-prefixed run of bytes, left where it is.
bool readByteRun(ByteSource &source, const uint8_t *&bytes, size_t &length)
{
    uint32_t count;
    if (!source.ReadVarint32(count) || count > source.Remaining())
        return false;
    bytes = source.Position();
    length = count;
    return source.Skip(count);
}

bool write16(ByteSink &sink, uint32_t value)
{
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
        const uint32_t e = d - ((op >> 8) & 0xF);
        const uint32_t x = ((uint32_t(op) >> 3) << 27) | (((op >> 1) & 3u) << 14) | ((op & 1u) << 12) |
                           ((e >> 1) & 0x7FF) | (((e >> 12) & 0x3FF) << 16) | (((e >> 24) & 1) << 26) |
                           ((~((e >> 22) ^ (e >> 24)) & 1) << 11) | ((~((e >> 23) ^ (e >> 24)) & 1) << 13);
        ok = write16(sink, x >> 16) && write16(sink, x);
        return 4;
    }
    default: {
        const uint32_t e = d - 4;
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

void EncodedProgram::EndLabels()
{
    fillLabelHoles(m_abs32Rvas);
    fillLabelHoles(m_rel32Rvas);
}

bool EncodedProgram::Reserve(size_t ops, size_t origins, size_t copyBytes, size_t abs32, size_t rel32)
{
    return StartCopyBytes(copyBytes) && RunWithinMemory([&] {
               m_ops.reserve(ops);
               m_origins.reserve(origins);
               m_abs32Ix.reserve(abs32);
               m_rel32Ix.reserve(rel32);
               return true;
           });
}

bool EncodedProgram::StartCopyBytes(size_t expected)
{
    if (m_copyBytes.Length() != 0)
        return true;
    const uint8_t room[kCopyCountRoom] = {};
    return m_copyBytes.ReserveToFill(kCopyCountRoom + expected) && m_copyBytes.Write(room, sizeof room);
}

bool EncodedProgram::AddOrigin(uint32_t rva)
{
    return push(m_ops, uint16_t(ORIGIN)) && push(m_origins, rva);
}

bool EncodedProgram::AddCopyStartingOp(size_t n, const uint8_t *bytes)
{
    // A program that was read borrows its bytes and is not built on.
    if (m_borrowedCopyBytes != nullptr)
        return false;
    // Runs of copied bytes always end up in one copy op.
    if (!m_ops.empty() && m_ops.back() == COPY1) {
        if (!push(m_copyCounts, 1u))
            return false;
        m_ops.back() = COPY;
    }
    return RunWithinMemory([&] {
               if (!m_ops.empty() && m_ops.back() == COPY) {
                   if (n > UINT32_MAX - m_copyCounts.back())
                       return false;
                   m_copyCounts.back() += uint32_t(n);
               } else if (n == 1) {
                   m_ops.push_back(COPY1);
               } else if (n > 1) {
                   if (n > UINT32_MAX)
                       return false;
                   m_copyCounts.push_back(uint32_t(n));
                   m_ops.push_back(COPY);
               }
               return true;
           }) &&
           (n == 0 || (StartCopyBytes(0) && m_copyBytes.Write(bytes, n)));
}

bool EncodedProgram::AddRel32(int32_t index)
{
    return push(m_ops, uint16_t(REL32)) && push(m_rel32Ix, uint32_t(index));
}

bool EncodedProgram::AddAbs32(int32_t index)
{
    return push(m_ops, uint16_t(ABS32)) && push(m_abs32Ix, uint32_t(index));
}

bool EncodedProgram::AddRel32Arm(uint16_t op, int32_t index)
{
    return push(m_ops, op) && push(m_rel32Ix, uint32_t(index));
}

bool EncodedProgram::AddPeMakeRelocs(ExecutableType kind)
{
    return push(m_ops, uint16_t(kind == WIN_32_X86 ? MAKE_PE_RELOCATION_TABLE : MAKE_PE64_RELOCATION_TABLE));
}

bool EncodedProgram::AddElfMakeRelocs()
{
    return push(m_ops, uint16_t(MAKE_ELF_RELOCATION_TABLE));
}

bool EncodedProgram::AddElfArmMakeRelocs()
{
    return push(m_ops, uint16_t(MAKE_ELF_ARM_RELOCATION_TABLE));
}

PatchStatus EncodedProgram::WriteTo(ByteSinkSet &streams) const
{
    ByteSink &bytes = streams.stream(2);
    const bool ok =
        streams.stream(0).WriteVarint32(uint32_t(m_imageBase)) &&
        writeU32Vector(streams.stream(0), m_origins) && writeU32Vector(streams.stream(1), m_ops) &&
        bytes.WriteSizeVarint32(copy_size()) && bytes.Write(copy_data(), copy_size()) &&
        writeU32Vector(streams.stream(3), m_abs32Ix) && writeU32Vector(streams.stream(4), m_rel32Ix) &&
        writeDeltaVector(streams.stream(5), m_abs32Rvas) &&
        writeDeltaVector(streams.stream(6), m_rel32Rvas) && writeU32Vector(streams.stream(7), m_copyCounts);
    return ok ? kPatchOk : kStreamError;
}

PatchStatus EncodedProgram::MoveTo(ByteSinkSet &streams)
{
    ByteSink &bytes = streams.stream(2);
    bool ok;
    if (m_borrowedCopyBytes == nullptr && bytes.Length() == 0 && StartCopyBytes(0)) {
        // The count goes right in front of the bytes, into the room kept for it,
        // and the whole becomes the stream.
        ByteSink count;
        ok = count.WriteSizeVarint32(copy_size());
        if (ok) {
            const size_t unused = kCopyCountRoom - count.Length();
            uint8_t *data = m_copyBytes.Data();
            std::memcpy(data + unused, count.Data(), count.Length());
            std::memmove(data, data + unused, m_copyBytes.Length() - unused);
            m_copyBytes.Truncate(m_copyBytes.Length() - unused);
            ok = bytes.Append(m_copyBytes);
        }
    } else {
        ok = bytes.Reserve(5 + copy_size()) && bytes.WriteSizeVarint32(copy_size()) &&
             bytes.Write(copy_data(), copy_size());
    }
    m_copyBytes.Clear();
    m_borrowedCopyBytes = nullptr;
    m_borrowedCopySize = 0;
    ok = ok && streams.stream(0).WriteVarint32(uint32_t(m_imageBase)) &&
         moveVector(streams.stream(0), m_origins, writeU32Vector) &&
         moveVector(streams.stream(1), m_ops, writeU32Vector) &&
         moveVector(streams.stream(3), m_abs32Ix, writeU32Vector) &&
         moveVector(streams.stream(4), m_rel32Ix, writeU32Vector) &&
         moveVector(streams.stream(5), m_abs32Rvas, writeDeltaVector) &&
         moveVector(streams.stream(6), m_rel32Rvas, writeDeltaVector) &&
         moveVector(streams.stream(7), m_copyCounts, writeU32Vector);
    return ok ? kPatchOk : kStreamError;
}

PatchStatus ReadEncodedProgram(ByteSourceSet &streams, std::unique_ptr<EncodedProgram> &program)
{
    program.reset();
    std::unique_ptr<EncodedProgram> read(new (std::nothrow) EncodedProgram);
    if (!read)
        return kBadEncodedProgram;
    uint32_t imageBase;
    if (!streams.stream(0).ReadVarint32(imageBase))
        return kBadEncodedProgram;
    read->m_imageBase = imageBase;
    const bool ok = readU32Vector(streams.stream(5), read->m_abs32Rvas, true) &&
                    readU32Vector(streams.stream(6), read->m_rel32Rvas, true) &&
                    readU32Vector(streams.stream(0), read->m_origins, false) &&
                    readOps(streams.stream(1), read->m_ops) &&
                    readU32Vector(streams.stream(7), read->m_copyCounts, false) &&
                    readByteRun(streams.stream(2), read->m_borrowedCopyBytes, read->m_borrowedCopySize) &&
                    readU32Vector(streams.stream(3), read->m_abs32Ix, false) &&
                    readU32Vector(streams.stream(4), read->m_rel32Ix, false);
    if (!ok)
        return kBadEncodedProgram;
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
    size.written = copy_size() + 4 * (m_abs32Ix.size() + m_rel32Ix.size());
    for (uint32_t op : m_ops) {
        if (op == MAKE_PE_RELOCATION_TABLE || op == MAKE_PE64_RELOCATION_TABLE) {
            size.peTable = 12 * m_abs32Ix.size();
            break;
        }
        if (op == MAKE_ELF_RELOCATION_TABLE || op == MAKE_ELF_ARM_RELOCATION_TABLE)
            size.written += kElfRelocationSize * m_abs32Ix.size();
    }
    return size;
}

PatchStatus EncodedProgram::Assemble(ByteSink &out)
{
    m_abs32Relocs.clear();
    // One allocation for the whole executable instead of a copy at every doubling.
    // Only the room surely written gets its pages up front: a PE table takes
    // about 2 bytes an address against the 12 of its bound, and the rest of
    // that room would stay resident.
    const AssembledSize bound = AssembledSizeBound();
    const size_t room = std::min(bound.written + bound.peTable, out.RoomBeforeLimit());
    if (!out.Reserve(room) || !out.ReserveToFill(std::min(bound.written, room)))
        return kAssemblyFailed;
    uint32_t address = 0;
    size_t nextOrigin = 0;
    size_t nextCount = 0;
    size_t nextByte = 0;
    size_t nextAbs32 = 0;
    size_t nextRel32 = 0;
    uint32_t peEntryType = 0;
    uint32_t elfRelocType = 0;
    // The relocation table is generated at the end, when all abs32 addresses
    // are known, and stands where its op stood. An ELF table has one entry per
    // abs32 op, so room is left for it; a PE table is put in afterwards.
    size_t tableAt = 0;

    for (const uint32_t op : m_ops) {
        bool ok = true;
        if (op == ORIGIN) {
            if (nextOrigin == m_origins.size())
                return kAssemblyFailed;
            address = m_origins[nextOrigin++];
        } else if (op == COPY || op == COPY1) {
            size_t n = 1;
            if (op == COPY) {
                if (nextCount == m_copyCounts.size())
                    return kAssemblyFailed;
                n = m_copyCounts[nextCount++];
            }
            if (n > copy_size() - nextByte)
                return kAssemblyFailed;
            ok = out.Write(copy_data() + nextByte, n);
            nextByte += n;
            address += uint32_t(n);
        } else if (op == REL32) {
            if (nextRel32 == m_rel32Ix.size() || m_rel32Ix[nextRel32] >= m_rel32Rvas.size())
                return kAssemblyFailed;
            ok = write32(out, m_rel32Rvas[m_rel32Ix[nextRel32++]] - address - 4);
            address += 4;
        } else if (op == ABS32) {
            if (nextAbs32 == m_abs32Ix.size() || m_abs32Ix[nextAbs32] >= m_abs32Rvas.size())
                return kAssemblyFailed;
            ok = push(m_abs32Relocs, address) &&
                 write32(out, m_abs32Rvas[m_abs32Ix[nextAbs32++]] + uint32_t(m_imageBase));
            address += 4;
        } else if (op == MAKE_PE_RELOCATION_TABLE || op == MAKE_PE64_RELOCATION_TABLE) {
            // One table per program, and never both kinds: the disassemblers make no such program.
            if (peEntryType != 0 || elfRelocType != 0)
                return kAssemblyFailed;
            peEntryType = op == MAKE_PE_RELOCATION_TABLE ? 3 : 10;
            tableAt = out.Length();
        } else if (op == MAKE_ELF_RELOCATION_TABLE || op == MAKE_ELF_ARM_RELOCATION_TABLE) {
            if (elfRelocType != 0 || peEntryType != 0)
                return kAssemblyFailed;
            elfRelocType = op == MAKE_ELF_RELOCATION_TABLE ? 8 : 23;
            tableAt = out.Length();
            const size_t room = kElfRelocationSize * m_abs32Ix.size();
            ok = out.Reserve(room) && out.Commit(room);
        } else if (isArmOp(op)) {
            if (nextRel32 == m_rel32Ix.size() || m_rel32Ix[nextRel32] >= m_rel32Rvas.size())
                return kAssemblyFailed;
            const uint32_t distance = m_rel32Rvas[m_rel32Ix[nextRel32++]] - address;
            address += writeArmBranch(out, uint16_t(op), distance, ok);
        } else {
            return kAssemblyFailed;
        }
        if (!ok)
            return kAssemblyFailed;
    }

    if (nextCount != m_copyCounts.size() || nextByte != copy_size() || nextAbs32 != m_abs32Ix.size() ||
        nextRel32 != m_rel32Ix.size())
        return kAssemblyFailed;
    if (peEntryType != 0) {
        ByteSink table;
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
    std::sort(m_abs32Relocs.begin(), m_abs32Relocs.end());
    size_t blockStart = 0;
    while (blockStart < m_abs32Relocs.size()) {
        const uint32_t page = m_abs32Relocs[blockStart] & 0xFFFFF000u;
        size_t blockEnd = blockStart;
        while (blockEnd < m_abs32Relocs.size() && (m_abs32Relocs[blockEnd] & 0xFFFFF000u) == page)
            ++blockEnd;
        const size_t entries = blockEnd - blockStart;
        if (entries > kMaxPeBlockEntries)
            return false;
        // Blocks stay 4-byte aligned: an odd number of entries gets a zero entry.
        const size_t padded = entries + (entries & 1);
        if (!write32(out, page) || !write32(out, uint32_t(8 + 2 * padded)))
            return false;
        for (size_t i = blockStart; i < blockEnd; ++i) {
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

/*
 * Parses an ELF executable or shared library and turns it into an instruction program of byte runs
 * and label references. ParseHeader checks the header and copies the section and segment tables.
 * It trims the length to the furthest table, section or segment extent and builds merged code
 * ranges. Disassemble first collects, once per object, abs32 locations from SHT_REL sections,
 * rel32 locations from SHT_PROGBITS sections, and the file offsets of both. WalkFile then emits
 * the file in section-table order, and the cursors m_nextAbs32 and m_nextRel32 are shared by every
 * section walker. Field offsets and widths come from ElfFormat.
 */
#include "disassemblerelf.h"

#include "instructionprogram.h"
#include "log/logmessage.h"

#include <algorithm>
#include <new>

namespace vxpatch {

namespace {

// a + b without wrapping, for extents computed from untrusted 64-bit fields.
uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    // Clamps at UINT64_MAX instead of wrapping; e.g. offset 0xFFFFFFFFFFFFFFF0 plus size 0x20
    // gives UINT64_MAX, which still exceeds any length.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

} // namespace

// The target is kept relative to the field's own address: the displacement plus the 4-byte field.
// WalkProgbitsSection adds it to the field rva to reach the address after the field plus the
// displacement.
bool DisassemblerElf::TypedRVARel32::ComputeTarget(const uint8_t *p)
{
    setRelativeTarget(int32_t(Read32(p) + 4));
    return true;
}

// Fails when no label can be made or the emit fails.
bool DisassemblerElf::TypedRVARel32::EmitInstruction(InstructionProgram *program, uint32_t targetRva)
{
    Label *label = program->FindOrMakeRel32Label(targetRva);
    return label != nullptr && program->EmitRel32(label);
}

DisassemblerElf::DisassemblerElf(const void *start, size_t length) : Disassembler(start, length) {}

DisassemblerElf::~DisassemblerElf() = default;

bool DisassemblerElf::ReadHeader()
{
    // The lists grow with the image; running out of memory is a failure like any other.
    return WithinMemory([&] { return ParseHeader(); });
}

// Width 2 reads 16 bits and width 4 reads 32; any other width reads 64 bits.
uint64_t DisassemblerElf::ReadField(const uint8_t *structure, Field field)
{
    const uint8_t *p = structure + field.offset;
    return field.width == 2 ? Read16(p) : field.width == 4 ? Read32(p) : Read64(p);
}

// Offsets and widths come from ElfFormat, so one routine reads whatever layout it describes;
// narrower fields are truncated to their struct types.
DisassemblerElf::HeaderFields DisassemblerElf::ReadHeaderFields() const
{
    const Format &f = ElfFormat();
    const uint8_t *p = start();
    HeaderFields fields;
    fields.type = uint16_t(ReadField(p, f.type));
    fields.machine = uint16_t(ReadField(p, f.machine));
    fields.version = uint32_t(ReadField(p, f.version));
    fields.programHeaderOffset = ReadField(p, f.programHeaderOffset);
    fields.sectionHeaderOffset = ReadField(p, f.sectionHeaderOffset);
    fields.programHeaderCount = uint16_t(ReadField(p, f.programHeaderCount));
    fields.sectionHeaderSize = uint16_t(ReadField(p, f.sectionHeaderEntrySize));
    fields.sectionCount = uint16_t(ReadField(p, f.sectionCount));
    return fields;
}

DisassemblerElf::Section DisassemblerElf::ReadSection(const uint8_t *p) const
{
    const Format &f = ElfFormat();
    Section section;
    section.type = uint32_t(ReadField(p, f.sectionType));
    section.address = ReadField(p, f.sectionAddress);
    section.offset = ReadField(p, f.sectionOffset);
    section.size = ReadField(p, f.sectionSize);
    section.entrySize = ReadField(p, f.sectionEntrySize);
    return section;
}

DisassemblerElf::Segment DisassemblerElf::ReadSegment(const uint8_t *p) const
{
    const Format &f = ElfFormat();
    Segment segment;
    segment.offset = ReadField(p, f.segmentOffset);
    segment.virtualAddress = ReadField(p, f.segmentAddress);
    segment.fileSize = ReadField(p, f.segmentFileSize);
    segment.memorySize = ReadField(p, f.segmentMemorySize);
    return segment;
}

DisassemblerElf::RelocationEntry DisassemblerElf::ReadRelocation(const uint8_t *p) const
{
    return RelocationEntry{ReadField(p, ElfFormat().relocationOffset),
                           ReadField(p, ElfFormat().relocationInfo)};
}

bool DisassemblerElf::ParseHeader()
{
    if (length() < ElfHeaderSize())
        return Bad("Too small");
    const uint8_t *p = start();
    if (p[0] != 0x7F || p[1] != 'E' || p[2] != 'L' || p[3] != 'F')
        return Bad("No Magic Number");

    const HeaderFields header = ReadHeaderFields();
    // In ELF numbering type 2 is an executable and 3 a shared object; every other type is
    // rejected.
    if (header.type != 2 && header.type != 3)
        return Bad("Not an executable file or shared library");
    if (header.machine != ElfMachine())
        return Bad("Not a supported architecture");
    if (header.version != 1)
        return Bad("Unknown file version");
    // Section headers are read at this disassembler's fixed stride, so any other declared entry
    // size is rejected instead of followed.
    if (header.sectionHeaderSize != SectionHeaderSize())
        return Bad("Unexpected section header size");
    // The offsets are checked before the arrays, so an offset at or past the end fails even with a
    // count of 0.
    if (header.sectionHeaderOffset >= length())
        return Bad("Out of bounds section header table offset");
    if (!IsArrayInBounds(header.sectionHeaderOffset, header.sectionCount, SectionHeaderSize()))
        return Bad("Out of bounds section header table");
    if (header.programHeaderOffset >= length())
        return Bad("Out of bounds program header table offset");
    if (!IsArrayInBounds(header.programHeaderOffset, header.programHeaderCount, ProgramHeaderSize()))
        return Bad("Out of bounds program header table");

    m_sections.clear();
    m_segments.clear();
    const uint64_t sectionTableEnd = header.sectionHeaderOffset + header.sectionCount * SectionHeaderSize();
    const uint64_t programTableEnd =
        header.programHeaderOffset + header.programHeaderCount * ProgramHeaderSize();
    // The extent is the furthest end among the header tables, every section with file bytes and
    // every segment's file image.
    uint64_t extent = std::max(sectionTableEnd, programTableEnd);
    for (uint16_t i = 0; i < header.sectionCount; ++i) {
        const Section section = ReadSection(p + header.sectionHeaderOffset + i * SectionHeaderSize());
        // SHT_NOBITS sections occupy no file bytes, so their size does not extend the file.
        if (section.type != SHT_NOBITS)
            extent = std::max(extent, SaturatingAdd(section.offset, section.size));
        m_sections.push_back(section);
    }
    for (uint16_t i = 0; i < header.programHeaderCount; ++i) {
        const Segment segment = ReadSegment(p + header.programHeaderOffset + i * ProgramHeaderSize());
        extent = std::max(extent, SaturatingAdd(segment.offset, segment.fileSize));
        m_segments.push_back(segment);
    }
    // Whatever follows the ELF extent (signatures, appended data) is not part of the executable.
    ReduceLength(extent);
    BuildCodeRanges();
    return Good();
}

bool DisassemblerElf::Disassemble(InstructionProgram *program)
{
    if (!ok())
        return false;
    // ELF references are labelled by virtual address, so no base is subtracted.
    program->set_image_base(0);
    // Abs32 and rel32 locations must both exist before their offsets are resolved. A failure
    // leaves the flag clear, so a later call collects again.
    if (!m_locationsCollected) {
        if (!WithinMemory(
                [&] { return CollectAbs32Locations() && CollectRel32Locations() && ResolveFileOffsets(); }))
            return false;
        m_locationsCollected = true;
    }
    // Each reference and the run of bytes before it, an origin and a run per section.
    if (!program->ReserveInstructions(2 * (m_abs32Locations.size() + Rel32LocationCount()) +
                                      3 * m_sections.size() + 2))
        return false;
    if (!WalkFile(program))
        return false;
    program->DefaultAssignIndexes();
    return true;
}

// Adds p's distance from start to the section address in 32 bits; e.g. address 0x401000 and p 0x10
// bytes past start give 0x401010.
uint32_t DisassemblerElf::SectionRva(const Section &section, const uint8_t *p, const uint8_t *start)
{
    return uint32_t(section.address) + uint32_t(p - start);
}

// Fails when the section's bytes lie outside the file; otherwise begin and end bracket them.
bool DisassemblerElf::SectionBytes(const Section &section, const uint8_t **begin, const uint8_t **end) const
{
    if (!IsRangeInBounds(section.offset, section.size))
        return false;
    *begin = FileOffsetToPointer(size_t(section.offset));
    *end = *begin + section.size;
    return true;
}

// A zero entry size yields no entries. Otherwise the count fits at either stride: size 64, entry
// size 4 and natural size 8 give min(16, 8) = 8.
uint64_t DisassemblerElf::RelocationCount(const Section &section) const
{
    if (section.entrySize == 0)
        return 0;
    // Entries are read at their natural size; never more than the section holds.
    return std::min(section.size / section.entrySize, section.size / RelocationEntrySize());
}

// Collects the address ranges of non-empty SHT_PROGBITS sections and sorts them by start.
// Overlapping or touching ranges are merged: [0x1000,0x1200) and [0x1200,0x1300) become
// [0x1000,0x1300).
void DisassemblerElf::BuildCodeRanges()
{
    m_codeRanges.clear();
    for (const Section &section : m_sections) {
        if (section.type == SHT_PROGBITS && section.size > 0)
            m_codeRanges.push_back(CodeRange{section.address, SaturatingAdd(section.address, section.size)});
    }
    std::sort(m_codeRanges.begin(), m_codeRanges.end(),
              [](const CodeRange &a, const CodeRange &b) { return a.start < b.start; });
    // Merged, so that a lookup in the sorted starts needs only one neighbour.
    std::vector<CodeRange> merged;
    for (const CodeRange &range : m_codeRanges) {
        if (!merged.empty() && range.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    m_codeRanges.swap(merged);
}

// Uses the first segment that holds rva in both its memory and its file image. An address only in
// the memory tail past fileSize has no offset there. E.g. a segment at 0x400000, offset 0,
// fileSize 0x1000 maps rva 0x400010 to 0x10.
bool DisassemblerElf::RvaToFileOffset(uint32_t rva, size_t *offset) const
{
    for (const Segment &segment : m_segments) {
        if (segment.virtualAddress <= rva && rva - segment.virtualAddress < segment.memorySize &&
            rva - segment.virtualAddress < segment.fileSize) {
            const uint64_t fileOffset = SaturatingAdd(rva - segment.virtualAddress, segment.offset);
            // Guards builds where size_t is narrower than 64 bits.
            if (fileOffset > SIZE_MAX)
                return false;
            *offset = size_t(fileOffset);
            return true;
        }
    }
    return false;
}

// True when offset lies in the file bytes of any SHT_PROGBITS or SHT_REL section.
bool DisassemblerElf::IsInProgbitsOrRelSection(size_t offset) const
{
    for (const Section &section : m_sections) {
        if ((section.type == SHT_PROGBITS || section.type == SHT_REL) && section.offset <= offset &&
            offset - section.offset < section.size)
            return true;
    }
    return false;
}

// An entry of a SHT_REL section adds its target rva only if RelocationTarget accepts it, the rva
// maps to a file offset, and that offset lies in a SHT_PROGBITS or SHT_REL section. Other entries
// are dropped silently. Only a relocation section outside the file fails, and the result is sorted
// by rva.
bool DisassemblerElf::CollectAbs32Locations()
{
    m_abs32Locations.clear();
    for (const Section &section : m_sections) {
        if (section.type != SHT_REL)
            continue;
        const uint8_t *begin = nullptr;
        const uint8_t *end = nullptr;
        if (!SectionBytes(section, &begin, &end))
            return false;
        const uint64_t count = RelocationCount(section);
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t rva = 0;
            size_t offset = 0;
            if (RelocationTarget(ReadRelocation(begin + i * RelocationEntrySize()), &rva) &&
                RvaToFileOffset(rva, &offset) && IsInProgbitsOrRelSection(offset))
                m_abs32Locations.push_back(rva);
        }
    }
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

// Earlier results are cleared and every SHT_PROGBITS section is scanned; a failed scan or sort
// fails the whole collection.
bool DisassemblerElf::CollectRel32Locations()
{
    ClearRel32Locations();
    for (const Section &section : m_sections) {
        if (section.type == SHT_PROGBITS && !ScanRel32(section))
            return false;
    }
    return SortRel32Locations();
}

// Gives each abs32 location its file offset at the same index. Rel32 offsets are stored as runs of
// consecutive locations that share one offset minus rva. E.g. rvas 0x1000 and 0x1008 at offsets
// 0x2000 and 0x2008 form one run with delta 0x1000, while a third at 0x5000 mapping to 0x3000
// starts a new run. A location without a file offset fails everything.
bool DisassemblerElf::ResolveFileOffsets()
{
    m_abs32Offsets.clear();
    for (uint32_t rva : m_abs32Locations) {
        size_t offset = 0;
        if (!RvaToFileOffset(rva, &offset))
            return false;
        m_abs32Offsets.push_back(offset);
    }
    m_rel32OffsetRuns.clear();
    for (size_t i = 0; i < Rel32LocationCount(); ++i) {
        const uint32_t rva = Rel32LocationAt(i).rva;
        size_t offset = 0;
        if (!RvaToFileOffset(rva, &offset))
            return false;
        if (m_rel32OffsetRuns.empty() || rva + m_rel32OffsetRuns.back().delta != offset)
            m_rel32OffsetRuns.push_back(OffsetRun{i, offset - rva});
    }
    // Primes the cached run range and delta for location 0 before any walk.
    if (!m_rel32OffsetRuns.empty())
        FindOffsetRun(0);
    return true;
}

// Selects the last run whose first index is at or below index, by a linear scan. It caches that
// run's index range [start, end), with SIZE_MAX as the last run's end, and its delta. At least one
// run must exist.
void DisassemblerElf::FindOffsetRun(size_t index)
{
    size_t run = 0;
    while (run + 1 < m_rel32OffsetRuns.size() && m_rel32OffsetRuns[run + 1].firstIndex <= index)
        ++run;
    m_offsetRunStart = m_rel32OffsetRuns[run].firstIndex;
    m_offsetRunEnd = run + 1 < m_rel32OffsetRuns.size() ? m_rel32OffsetRuns[run + 1].firstIndex : SIZE_MAX;
    m_offsetRunDelta = m_rel32OffsetRuns[run].delta;
}

// An empty or reversed range emits nothing, so a section starting before the current position adds
// no gap; an end past the file fails.
bool DisassemblerElf::EmitGap(size_t from, size_t to, InstructionProgram *program)
{
    if (from >= to)
        return true;
    if (to > length())
        return false;
    return program->EmitBytes(FileOffsetToPointer(from), to - from);
}

// Walks sections in table order, not offset order. Bytes between them go out as plain gaps,
// SHT_PROGBITS sections are walked for references, and SHT_REL sections go to
// EmitRelocationSection.
bool DisassemblerElf::WalkFile(InstructionProgram *program)
{
    // Both cursors index the sorted location lists and are advanced by the section walkers, so
    // they restart on each walk.
    m_nextAbs32 = 0;
    m_nextRel32 = 0;
    size_t current = 0;
    for (const Section &section : m_sections) {
        if (section.offset > length())
            return false;
        const size_t sectionOffset = size_t(section.offset);
        if (!EmitGap(current, sectionOffset, program))
            return false;
        // Sections out of file order move the position back; their bytes are then emitted twice.
        current = sectionOffset;
        switch (section.type) {
        case SHT_PROGBITS:
            if (!EmitProgbitsSection(section, program))
                return false;
            current = size_t(section.offset + section.size);
            break;
        // Current stays at the section start, so the next gap emits whatever file bytes these
        // sections have as plain bytes; abs32 locations inside them are consumed without labels.
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Their contents get no label references; the final diff carries them.
            while (m_nextAbs32 < m_abs32Offsets.size() && m_abs32Offsets[m_nextAbs32] >= current &&
                   m_abs32Offsets[m_nextAbs32] - current < section.size) {
                LogDebug("Skipping relocation entry for unsupported section: ", section.type);
                ++m_nextAbs32;
            }
            break;
        case SHT_REL: {
            const uint8_t *begin = nullptr;
            const uint8_t *end = nullptr;
            if (!SectionBytes(section, &begin, &end) || !EmitRelocationSection(section, program))
                return false;
            current = size_t(section.offset + section.size);
            break;
        }
        // Unrecognized sections also leave current at their start; only the first pending abs32
        // location is checked here, and it is not consumed.
        default:
            if (m_nextAbs32 < m_abs32Offsets.size() && m_abs32Offsets[m_nextAbs32] >= current &&
                m_abs32Offsets[m_nextAbs32] - current < section.size)
                LogDebug("Relocation address in unrecognized ELF section: ", section.type);
            break;
        }
    }
    if (!EmitGap(current, length(), program))
        return false;
    // False if any abs32 location was neither emitted nor skipped.
    return m_nextAbs32 == m_abs32Offsets.size();
}

// Walks one SHT_PROGBITS section from its offset to offset + size. It emits an origin at the
// section address, references at their offsets and plain runs between them, and it advances the
// shared cursors. kCount only counts, kEmit emits, and kCopyBranches lets CopiedAsBytes keep a
// branch inside the surrounding run.
template <DisassemblerElf::Walk kWalk>
bool DisassemblerElf::WalkProgbitsSection(const Section &section, InstructionProgram *program)
{
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    if (!SectionBytes(section, &begin, &end))
        return false;
    const size_t origin = size_t(section.offset);
    const size_t e = origin + size_t(section.size);
    const uint32_t rva = uint32_t(section.address);
    if (!program->EmitOrigin(rva))
        return false;

    // The locations lie behind a virtual call: the next one's offset is
    // worked out once, not at every look.
    const size_t rel32Count = Rel32LocationCount();
    // offsetIndex starts at SIZE_MAX, so the first look always computes the offset.
    size_t offsetIndex = SIZE_MAX;
    size_t offset = 0;
    auto rel32Offset = [&] {
        if (offsetIndex != m_nextRel32) {
            offsetIndex = m_nextRel32;
            offset = Rel32FileOffset(m_nextRel32);
        }
        return offset;
    };
    // [run, f) are the bytes due. Where branches may be copied as bytes they
    // go out as late as possible, so that such a branch joins the runs on
    // either side.
    size_t f = origin;
    size_t run = origin;
    auto emitRun = [&] {
        bool ok = true;
        if (run != f) {
            if (kWalk == Walk::kCount)
                program->CountBytes(f - run);
            else
                ok = program->EmitBytes(FileOffsetToPointer(run), f - run);
        }
        run = f;
        return ok;
    };
    while (f < e) {
        const bool abs32Pending = m_nextAbs32 < m_abs32Offsets.size();
        // An abs32 location behind f was covered by an emitted field or lies before this section,
        // and either case fails the walk.
        if (abs32Pending && m_abs32Offsets[m_nextAbs32] < f)
            return false;
        // Rel32 locations behind f are dropped, e.g. ones covered by an abs32 field.
        while (m_nextRel32 < rel32Count && rel32Offset() < f)
            ++m_nextRel32;
        const bool rel32Pending = m_nextRel32 < rel32Count;

        size_t h = e;
        if (abs32Pending)
            h = std::min(h, m_abs32Offsets[m_nextAbs32]);
        // A rel32 field is taken only if its 4 bytes end by h. With abs32 at 0x110, a rel32 at
        // 0x10E ends at 0x111 and is passed over, and one running past the section end is not
        // taken here.
        if (rel32Pending && rel32Offset() + 3 < h)
            h = rel32Offset();

        if (f < h) {
            f = h;
            // Without branches to join, the run goes out at once.
            if (kWalk != Walk::kCopyBranches && !emitRun())
                return false;
            continue;
        }

        // h == f here: one of the pending locations starts at f, and abs32 wins a tie.
        if (abs32Pending && m_abs32Offsets[m_nextAbs32] == f) {
            // Pending bytes go out first; the abs32 value is then read as an address and labelled
            // directly.
            if (!IsRangeInBounds(f, 4) || !emitRun())
                return false;
            Label *label = program->FindOrMakeAbs32Label(Read32(FileOffsetToPointer(f)));
            if (label == nullptr || !program->EmitAbs32(label))
                return false;
            f += 4;
            run = f;
            ++m_nextAbs32;
        } else {
            const Rel32Location &location = Rel32LocationAt(m_nextRel32);
            // E.g. section address 0x1000, f 0x20 past origin and relative target 0x14 give target
            // 0x1034.
            const uint32_t target = rva + uint32_t(f - origin) + uint32_t(location.relativeTarget);
            uint16_t size = 0;
            // A branch kept as bytes stays inside [run, f), so the run carries on past it.
            if (kWalk == Walk::kCopyBranches && CopiedAsBytes(m_nextRel32, f, program, target, &size)) {
                f += size;
                ++m_nextRel32;
                continue;
            }
            if (!emitRun())
                return false;
            // The counter or emitter reports the field size, which sets how far f moves.
            if (kWalk == Walk::kCount ? !CountRel32Location(m_nextRel32, program, target, &size)
                                      : !EmitRel32Location(m_nextRel32, program, target, &size))
                return false;
            f += size;
            run = f;
            ++m_nextRel32;
        }
    }
    return emitRun();
}

// Chooses the walk mode once per section, so the byte loop does not test the program's mode.
bool DisassemblerElf::EmitProgbitsSection(const Section &section, InstructionProgram *program)
{
    if (program->CountsOnly())
        return WalkProgbitsSection<Walk::kCount>(section, program);
    return program->CopiesBranches() ? WalkProgbitsSection<Walk::kCopyBranches>(section, program)
                                     : WalkProgbitsSection<Walk::kEmit>(section, program);
}

// Counts a field of the fixed rel32 size; the location index is not used.
bool DisassemblerElf::CountRel32Location(size_t, InstructionProgram *program, uint32_t targetRva,
                                         uint16_t *size)
{
    *size = TypedRVARel32::kFieldSize;
    return program->CountRel32(targetRva, 0);
}

// Never keeps a branch as bytes. The kCopyBranches walk therefore emits every rel32 location as
// kEmit does, only with plain runs held back until the next reference or the section end.
bool DisassemblerElf::CopiedAsBytes(size_t, size_t, InstructionProgram *, uint32_t, uint16_t *)
{
    return false;
}

} // namespace vxpatch

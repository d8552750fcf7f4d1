#ifndef VXPATCH_DISASSEMBLERELF_H
#define VXPATCH_DISASSEMBLERELF_H

#include "disassembler.h"
#include "growablearray.h"
#include "withinmemory.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

namespace vxpatch {

class InstructionProgram;

// What the ELF32 and ELF64 disassemblers share: the header check, the address
// mapping and the file walk. The two subclasses only know where the fields of
// their header layout sit; the machine classes below them know the relocation
// types and the branch encodings. Addresses are 32-bit, also for ELF64.
class DisassemblerElf : public Disassembler
{
public:
    enum SectionType : uint32_t
    {
        SHT_PROGBITS = 1,
        SHT_NOBITS = 8,
        SHT_REL = 9,
        SHT_INIT_ARRAY = 14,
        SHT_FINI_ARRAY = 15,
    };

    struct Section
    {
        uint32_t type = 0;
        uint64_t address = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t entrySize = 0;
    };

    struct Segment
    {
        uint64_t virtualAddress = 0;
        uint64_t offset = 0;
        uint64_t fileSize = 0;
        uint64_t memorySize = 0;
    };

    struct RelocationEntry
    {
        uint64_t offset = 0; // r_offset
        uint64_t info = 0;   // r_info
    };

    // One rel32 location: where the reference field (x86) or the branch
    // instruction (ARM) sits, and where it points relative to that address.
    // The machines store their locations as plain Rel32Location records and
    // build this interface from one only while they decode or emit it.
    class TypedRVA
    {
    public:
        explicit TypedRVA(uint32_t rva) : m_rva(rva) {}
        virtual ~TypedRVA() = default;

        // Decodes the instruction at `p` and sets the relative target; false if it is no branch.
        virtual bool ComputeTarget(const uint8_t *p) = 0;
        virtual bool EmitInstruction(InstructionProgram *program, uint32_t targetRva) = 0;
        virtual uint16_t OpSize() const = 0;

        uint32_t rva() const { return m_rva; }
        int32_t relativeTarget() const { return m_relativeTarget; }
        uint32_t targetRva() const { return m_rva + uint32_t(m_relativeTarget); }

    protected:
        void setRelativeTarget(int32_t relativeTarget) { m_relativeTarget = relativeTarget; }

    private:
        uint32_t m_rva;
        int32_t m_relativeTarget = 0;
    };

    // An x86 or x86-64 rel32 field of four bytes; its target is relative to the field's end.
    class TypedRVARel32 : public TypedRVA
    {
    public:
        using TypedRVA::TypedRVA;
        bool ComputeTarget(const uint8_t *p) override;
        bool EmitInstruction(InstructionProgram *program, uint32_t targetRva) override;
        uint16_t OpSize() const override { return kFieldSize; }

        static constexpr uint16_t kFieldSize = 4;
    };

    // What the file walk needs of every stored rel32 location. A large
    // executable has hundreds of thousands of them, so they are kept as arrays
    // of plain records (this one or a machine's extension of it) rather than
    // as objects of their own.
    struct Rel32Location
    {
        uint32_t rva = 0;
        int32_t relativeTarget = 0;
        // No file offset (see m_rel32OffsetRuns): a large executable's array
        // is a third smaller without it.
    };

    // Where a field of an ELF structure lies, and how many bytes (2, 4 or 8) it takes.
    struct Field
    {
        uint8_t offset;
        uint8_t width;
    };
    // The ELF32 or ELF64 layout of the structures read here.
    struct Format
    {
        size_t headerSize;
        size_t sectionHeaderSize;
        size_t programHeaderSize;
        size_t relocationEntrySize;
        // Header.
        Field type, machine, version, programHeaderOffset, sectionHeaderOffset, programHeaderCount,
            sectionHeaderEntrySize, sectionCount;
        // Section header.
        Field sectionType, sectionAddress, sectionOffset, sectionSize, sectionEntrySize;
        // Program header.
        Field segmentOffset, segmentAddress, segmentFileSize, segmentMemorySize;
        // REL entry.
        Field relocationOffset, relocationInfo;
    };

    DisassemblerElf(const void *start, size_t length);
    ~DisassemblerElf() override;

    bool ReadHeader() override;
    bool Disassemble(InstructionProgram *program) override;

    virtual uint16_t ElfMachine() const = 0;
    // The address an entry of a REL section relocates, when it is one this machine turns into abs32.
    virtual bool RelocationTarget(const RelocationEntry &entry, uint32_t *rva) const = 0;
    virtual bool EmitRelocationSection(const Section &section, InstructionProgram *program) = 0;
    // Appends the rel32 locations of one PROGBITS section to the location list.
    virtual bool ScanRel32(const Section &section) = 0;

    const std::vector<uint32_t> &abs32Locations() const { return m_abs32Locations; }

protected:
    struct HeaderFields
    {
        uint16_t type = 0;
        uint16_t machine = 0;
        uint32_t version = 0;
        uint16_t sectionHeaderSize = 0;
        uint64_t sectionHeaderOffset = 0;
        uint16_t sectionCount = 0;
        uint64_t programHeaderOffset = 0;
        uint16_t programHeaderCount = 0;
    };

    virtual const Format &ElfFormat() const = 0;

    size_t ElfHeaderSize() const { return ElfFormat().headerSize; }
    size_t SectionHeaderSize() const { return ElfFormat().sectionHeaderSize; }
    size_t ProgramHeaderSize() const { return ElfFormat().programHeaderSize; }
    size_t RelocationEntrySize() const { return ElfFormat().relocationEntrySize; }
    HeaderFields ReadHeaderFields() const;
    Section ReadSection(const uint8_t *p) const;
    Segment ReadSegment(const uint8_t *p) const;
    RelocationEntry ReadRelocation(const uint8_t *p) const;
    static uint64_t ReadField(const uint8_t *structure, Field field);

    // Address of a position inside a section: sh_addr + (position - sh_offset), 32 bits.
    static uint32_t SectionRva(const Section &section, const uint8_t *p, const uint8_t *start);
    // The section's bytes, or false when they reach beyond the image.
    bool SectionBytes(const Section &section, const uint8_t **start, const uint8_t **end) const;
    // Entries of a REL section that can be read inside the section (0 when sh_entsize is 0).
    uint64_t RelocationCount(const Section &section) const;
    // Inline: the scans ask it for every branch-like instruction.
    bool IsInCodeSection(uint32_t rva) const;
    // The scan of x86 and x86-64 code: a record into `store` for every rel32
    // field (FindRel32Field) whose target, as `Location` decodes it, lies in a
    // code section.
    template <typename Location>
    bool ScanX86Rel32(const Section &section, bool ripRelative, GrowableArray<Rel32Location> &store);
    bool RvaToFileOffset(uint32_t rva, size_t *offset) const;

    const std::vector<Section> &sections() const { return m_sections; }

    // The machine's rel32 location records, sorted by rva once collected.
    virtual size_t Rel32LocationCount() const = 0;
    virtual Rel32Location &Rel32LocationAt(size_t index) = 0;
    virtual void ClearRel32Locations() = 0;
    // False when memory runs out.
    virtual bool SortRel32Locations() = 0;
    // Emits the record at `index` through the machine's TypedRVA and tells how many bytes it covers.
    virtual bool EmitRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                                   uint16_t *size) = 0;
    // The same for a program that only counts (InstructionProgram::CountsOnly).
    // This one counts an x86 rel32 field.
    virtual bool CountRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                                    uint16_t *size);
    // Whether the record at `index`, which the walk reaches at file offset
    // `offset`, is a branch that the program copies as its bytes there (a
    // trimmed label's, in the direct run); `size` then tells how many. The walk
    // leaves it in the run of bytes around it, which encodes to the same copy.
    virtual bool CopiedAsBytes(size_t index, size_t offset, InstructionProgram *program, uint32_t targetRva,
                               uint16_t *size);
    // SortRel32Locations of every machine: stable, so that records of the same
    // rva keep their scan order.
    template <typename Record> static bool SortByRva(GrowableArray<Record> &records);

    // A second Disassemble (see EncodeElement) walks the same locations again.
    bool m_locationsCollected = false;

private:
    bool ParseHeader();
    bool CollectAbs32Locations();
    bool CollectRel32Locations();
    bool ResolveFileOffsets();
    // Where the walk meets the rel32 location at `index`: its file offset, or
    // the image's end for one past it. Inline: the walk asks it of every location.
    size_t Rel32FileOffset(size_t index);
    // Makes the run that holds `index` the one Rel32FileOffset reads.
    void FindOffsetRun(size_t index);
    bool WalkFile(InstructionProgram *program);
    bool EmitProgbitsSection(const Section &section, InstructionProgram *program);
    // How the walk of EmitProgbitsSection hands on what it finds: every
    // instruction; every instruction but the branches CopiedAsBytes leaves in
    // the runs of bytes around them; or only what the first run of a direct
    // encoding keeps, the references and the room they take.
    enum class Walk
    {
        kEmit,
        kCopyBranches,
        kCount,
    };
    template <Walk kWalk> bool WalkProgbitsSection(const Section &section, InstructionProgram *program);
    bool EmitGap(size_t from, size_t to, InstructionProgram *program);
    bool IsInProgbitsOrRelSection(size_t offset) const;
    void BuildCodeRanges();

    // The address ranges of the PROGBITS sections, sorted and merged.
    struct CodeRange
    {
        uint64_t start;
        uint64_t end;
    };
    std::vector<CodeRange> m_codeRanges;

    std::vector<Section> m_sections;
    std::vector<Segment> m_segments;
    // Sorted by address; m_abs32Offsets holds the matching file offsets.
    std::vector<uint32_t> m_abs32Locations;
    std::vector<size_t> m_abs32Offsets;
    // The rel32 locations' file offsets, which rise with their rvas in a few
    // runs (one per segment, as a rule): a location of a run lies at its rva
    // plus the run's delta (modulo 2^64). Records need not store an offset each.
    struct OffsetRun
    {
        size_t firstIndex;
        size_t delta;
    };
    std::vector<OffsetRun> m_rel32OffsetRuns;
    // The run Rel32FileOffset found last: its indexes [start, end) and the
    // offset less the rva of each of its locations.
    size_t m_offsetRunStart = 0;
    size_t m_offsetRunEnd = 0;
    size_t m_offsetRunDelta = 0;
    // Cursors of the file walk into the two sorted location lists.
    size_t m_nextAbs32 = 0;
    size_t m_nextRel32 = 0;
};

inline bool DisassemblerElf::IsInCodeSection(uint32_t rva) const
{
    // The first range starting above rva; the one before it is the only candidate.
    auto next = std::upper_bound(m_codeRanges.begin(), m_codeRanges.end(), uint64_t(rva),
                                 [](uint64_t value, const CodeRange &range) { return value < range.start; });
    return next != m_codeRanges.begin() && rva < std::prev(next)->end;
}

inline size_t DisassemblerElf::Rel32FileOffset(size_t index)
{
    // The walk asks in index order, so this is the run it asked last as a rule.
    if (index < m_offsetRunStart || index >= m_offsetRunEnd)
        FindOffsetRun(index);
    // The walk never reaches an offset at or past the image's end, so the end
    // stands for all of them.
    return std::min(Rel32LocationAt(index).rva + m_offsetRunDelta, length());
}

template <typename Location>
bool DisassemblerElf::ScanX86Rel32(const Section &section, bool ripRelative,
                                   GrowableArray<Rel32Location> &store)
{
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    if (!SectionBytes(section, &begin, &end))
        return false;
    const uint8_t *p = begin;
    while (p < end) {
        const Rel32Field candidate = FindRel32Field(p, size_t(end - p), ripRelative);
        if (candidate.offset != 0) {
            const uint8_t *field = p + candidate.offset;
            Location location(SectionRva(section, field, begin));
            if (location.ComputeTarget(field) && IsInCodeSection(location.targetRva())) {
                if (!store.push_back(Rel32Location{location.rva(), location.relativeTarget()}))
                    return false;
                p = field + 4;
                continue;
            }
        }
        ++p;
    }
    return true;
}

template <typename Record> bool DisassemblerElf::SortByRva(GrowableArray<Record> &records)
{
    const auto byRva = [](const Record &a, const Record &b) { return a.rva < b.rva; };
    // Sections usually come in address order, and then so do their locations.
    if (!std::is_sorted(records.begin(), records.end(), byRva)) {
        if (!RunWithinMemory([&] {
                std::stable_sort(records.begin(), records.end(), byRva);
                return true;
            }))
            return false;
    }
    // The list lives as long as the disassembler: no room for growth is kept.
    records.shrink_to_fit();
    return true;
}

// A machine's rel32 locations, kept as its own record type, with the accessors
// the file walk asks for. `Layout` is the ELF32 or ELF64 header layout.
template <typename Layout, typename Location> class Rel32Storage : public Layout
{
public:
    using Layout::Layout;

protected:
    size_t Rel32LocationCount() const override { return m_rel32Locations.size(); }
    DisassemblerElf::Rel32Location &Rel32LocationAt(size_t index) override { return m_rel32Locations[index]; }
    void ClearRel32Locations() override { m_rel32Locations.clear(); }
    bool SortRel32Locations() override { return DisassemblerElf::SortByRva(m_rel32Locations); }

    GrowableArray<Location> m_rel32Locations;
};

} // namespace vxpatch

#endif

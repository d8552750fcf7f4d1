/*
 * Supplies the x86 rules for 32-bit ELF images: which relocation entries count as abs32 locations,
 * how a relocation section is emitted, and how rel32 fields are scanned and re-emitted. When the
 * relocation section begins with exactly the abs32 locations, in order, that prefix is emitted as
 * a single op that regenerates it at assembly time.
 */
#include "disassemblerelf32x86.h"

#include "instructionprogram.h"

namespace vxpatch {

namespace {

constexpr uint32_t R_386_RELATIVE = 8;

} // namespace

bool DisassemblerElf32X86::RelocationTarget(const RelocationEntry &entry, uint32_t *rva) const
{
    // Only relative relocations without a symbol hold a plain address to rebase.
    if (entry.info != R_386_RELATIVE)
        return false;
    *rva = uint32_t(entry.offset);
    return true;
}

// Entries are 8 bytes, offset then info. Example: with 10 abs32 locations and a section of 12
// entries whose first 10 match, one make-relocs op stands for those 10 and the last 16 bytes are
// copied. Any mismatch copies the whole section.
bool DisassemblerElf32X86::EmitRelocationSection(const Section &section, InstructionProgram *program)
{
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    if (!SectionBytes(section, &begin, &end))
        return false;
    const std::vector<uint32_t> &locations = abs32Locations();
    const size_t k = locations.size();
    const uint8_t *rest = begin;
    // Without locations, or with fewer entries than locations, the prefix cannot match, and
    // everything is copied as bytes.
    if (k > 0 && RelocationCount(section) >= k) {
        bool match = true;
        for (size_t i = 0; i < k && match; ++i) {
            const RelocationEntry entry = ReadRelocation(begin + i * 8);
            match = entry.info == R_386_RELATIVE && entry.offset == locations[i];
        }
        // The table is regenerated from the abs32 references at assembly time.
        if (match) {
            if (!program->EmitElfRelocs())
                return false;
            rest = begin + k * 8;
        }
    }
    // An empty remainder emits nothing.
    return rest == end || program->EmitBytes(rest, size_t(end - rest));
}

bool DisassemblerElf32X86::ScanRel32(const Section &section)
{
    return ScanX86Rel32<TypedRVAX86>(section, false, m_rel32Locations);
}

bool DisassemblerElf32X86::EmitRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                                             uint16_t *size)
{
    // Storage keeps only the field's rva, so a fresh record is built from it. *size is the byte
    // count the emitted instruction covers.
    TypedRVAX86 location(m_rel32Locations[index].rva);
    *size = location.OpSize();
    return location.EmitInstruction(program, targetRva);
}

} // namespace vxpatch

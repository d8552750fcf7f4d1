/*
 * Supplies the x86-64 rules for 64-bit ELF images: relocation sections are copied as plain bytes,
 * and the rel32 fields found by the shared x86 scan are re-emitted as instructions.
 */
#include "disassemblerelf64x64.h"

#include "instructionprogram.h"

namespace vxpatch {

// No relocation entry is ever taken as an abs32 location.
bool DisassemblerElf64X64::RelocationTarget(const RelocationEntry &, uint32_t *) const
{
    return false;
}

bool DisassemblerElf64X64::EmitRelocationSection(const Section &section, InstructionProgram *program)
{
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    if (!SectionBytes(section, &begin, &end))
        return false;
    // The section goes through unchanged; an empty one emits nothing.
    return begin == end || program->EmitBytes(begin, size_t(end - begin));
}

bool DisassemblerElf64X64::ScanRel32(const Section &section)
{
    return ScanX86Rel32<TypedRVAX64>(section, true, m_rel32Locations);
}

bool DisassemblerElf64X64::EmitRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                                             uint16_t *size)
{
    // Rebuilt from the stored rva alone, since that is all a location keeps.
    TypedRVAX64 location(m_rel32Locations[index].rva);
    *size = location.OpSize();
    return location.EmitInstruction(program, targetRva);
}

} // namespace vxpatch

#ifndef VXPATCH_DISASSEMBLERELF32X86_H
#define VXPATCH_DISASSEMBLERELF32X86_H

#include "disassemblerelf32.h"

namespace vxpatch {

// 32-bit x86 ELF executables and shared objects (EXE_ELF_32_X86). Abs32
// locations come from R_386_RELATIVE entries, rel32 locations from call, jmp
// and conditional near jump fields.
class DisassemblerElf32X86 : public Rel32Storage<DisassemblerElf32, DisassemblerElf::Rel32Location>
{
public:
    // A rel32 field of a call or jump; the field address is the record's rva.
    class TypedRVAX86 : public TypedRVARel32
    {
    public:
        using TypedRVARel32::TypedRVARel32;
    };

    using Rel32Storage::Rel32Storage;

    ExecutableType type() const override { return EXE_ELF_32_X86; }
    uint16_t ElfMachine() const override { return 3; }
    bool RelocationTarget(const RelocationEntry &entry, uint32_t *rva) const override;
    bool EmitRelocationSection(const Section &section, InstructionProgram *program) override;
    bool ScanRel32(const Section &section) override;

protected:
    bool EmitRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                           uint16_t *size) override;
};

} // namespace vxpatch

#endif

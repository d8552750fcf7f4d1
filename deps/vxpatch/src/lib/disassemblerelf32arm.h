#ifndef VXPATCH_DISASSEMBLERELF32ARM_H
#define VXPATCH_DISASSEMBLERELF32ARM_H

#include "disassemblerelf32.h"

namespace vxpatch {

// The stored form of an ARM branch: where the scan read the instruction
// (trimming copies those bytes) and which form it took them for.
struct ArmRel32Location : DisassemblerElf::Rel32Location
{
    uint32_t instructionOffset = 0;
    uint8_t form = 0;
    // The compressed op the scan decoded, so that emitting need not decode again.
    uint16_t op = 0;
};

// 32-bit ARM ELF executables and shared objects (ELF_32_ARM), ARM and Thumb-2
// code mixed. Abs32 locations come from R_ARM_RELATIVE entries, rel32
// locations from five branch forms.
class DisassemblerElf32ARM : public Rel32Storage<DisassemblerElf32, ArmRel32Location>
{
public:
    enum ArmForm
    {
        kThumbConditional16 = 0, // 1101 cccc iiiiiiii
        kThumbBranch16 = 1,      // 11100 + imm11
        kArmBranch = 2,          // cccc 101L + imm24
        kThumbBranchLink32 = 3,  // BL, BLX and B.W
        kThumbConditional32 = 4, // B<c>.W
    };

    // A branch instruction; the record's rva is the instruction's own address.
    class TypedRVAARM : public TypedRVA
    {
    public:
        TypedRVAARM(int form, uint32_t rva) : TypedRVA(rva), m_form(form) {}
        // The branch at `instruction` as ComputeTarget decoded it before into `op`.
        TypedRVAARM(int form, uint32_t rva, uint16_t op, const uint8_t *instruction)
            : TypedRVA(rva), m_form(form), m_op(op), m_instruction(instruction)
        {
        }
        bool ComputeTarget(const uint8_t *p) override;
        bool EmitInstruction(InstructionProgram *program, uint32_t targetRva) override;
        uint16_t OpSize() const override { return FormSize(m_form); }
        // The bytes a branch of this form takes.
        static uint16_t FormSize(int form)
        {
            switch (form) {
            case kThumbConditional16:
            case kThumbBranch16:
                return 2;
            case kArmBranch:
            case kThumbBranchLink32:
            case kThumbConditional32:
                return 4;
            }
            return 0xFFFF;
        }

        int form() const { return m_form; }
        uint16_t op() const { return m_op; }

    private:
        int m_form;
        uint16_t m_op = 0;
        const uint8_t *m_instruction = nullptr;
    };

    using Rel32Storage::Rel32Storage;

    ExecutableType type() const override { return ELF_32_ARM; }
    uint16_t ElfMachine() const override { return 40; }
    bool RelocationTarget(const RelocationEntry &entry, uint32_t *rva) const override;
    bool EmitRelocationSection(const Section &section, InstructionProgram *program) override;
    bool ScanRel32(const Section &section) override;

protected:
    bool EmitRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                           uint16_t *size) override;
    bool CountRel32Location(size_t index, InstructionProgram *program, uint32_t targetRva,
                            uint16_t *size) override;
    bool CopiedAsBytes(size_t index, size_t offset, InstructionProgram *program, uint32_t targetRva,
                       uint16_t *size) override;
};

} // namespace vxpatch

#endif

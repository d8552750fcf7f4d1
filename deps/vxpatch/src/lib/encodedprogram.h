#ifndef VXPATCH_ENCODEDPROGRAM_H
#define VXPATCH_ENCODEDPROGRAM_H

#include "countedstream.h"
#include "executabletype.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxpatch {

class ByteSink;
class ByteSinkSet;
class ByteSourceSet;

// An executable split into arrays that diff and compress well: operations,
// origins, copied bytes, label addresses and label indexes. Assemble turns it
// back into the executable's bytes, regenerating its relocation table. The
// arrays that are only read in order are kept as the varints of their streams:
// most values take a byte or two instead of four, and a program that was read
// leaves them where they lie instead of copying them out.
class EncodedProgram
{
public:
    // Values stored in `ops`; ARM branch ops are their compressed op (0x1000..0x5FFF).
    // An op is 32 bits in the stream, and an ARM branch is told by its low 16;
    // 16 bits hold every op the assembler knows, so a program keeps its ops in
    // half the memory, and an unknown op that does not fit is kept as kUnknownOp.
    enum Op : uint16_t
    {
        ORIGIN = 0,
        COPY = 1,
        COPY1 = 2,
        REL32 = 3,
        ABS32 = 4,
        MAKE_PE_RELOCATION_TABLE = 5,
        MAKE_ELF_RELOCATION_TABLE = 6,
        MAKE_ELF_ARM_RELOCATION_TABLE = 7,
        MAKE_PE64_RELOCATION_TABLE = 8,
        kUnknownOp = 0xFFFF,
    };

    uint64_t image_base() const { return m_imageBase; }
    void set_image_base(uint64_t base) { m_imageBase = base; }

    // Defining index i grows the table to i + 1 entries; EndLabels fills the holes
    // with the entry before (0 at the start).
    bool DefineAbs32Label(int32_t index, uint32_t rva);
    bool DefineRel32Label(int32_t index, uint32_t rva);
    void EndLabels();

    // Room for a program of known size, so that the arrays never grow by copying.
    bool Reserve(size_t ops, size_t origins, size_t copyBytes, size_t abs32, size_t rel32);

    bool AddOrigin(uint32_t rva);
    // Consecutive copies merge into one copy op. Inline for that common case:
    // the bytes between two references arrive as one call each.
    bool AddCopy(size_t n, const uint8_t *bytes)
    {
        if (n != 0 && m_lastOp == COPY && n <= UINT32_MAX - m_lastCopyCount) {
            m_lastCopyCount += uint32_t(n);
            return m_copyCounts.ReplaceLastVarint(m_lastCopyCount) && m_copyBytes.WriteBytes(bytes, n);
        }
        return AddCopyStartingOp(n, bytes);
    }
    bool AddRel32(int32_t index);
    bool AddAbs32(int32_t index);
    bool AddRel32Arm(uint16_t op, int32_t index);
    // Op 5 (32-bit entries) for WIN_32_X86, op 8 for every other kind.
    bool AddPeMakeRelocs(ExecutableType kind);
    bool AddElfMakeRelocs();
    bool AddElfArmMakeRelocs();

    // kPatchOk, or kStreamError when a write fails.
    PatchStatus WriteTo(ByteSinkSet &streams) const;
    // The same for a program that is not needed afterwards: each array is freed
    // once written, the largest first, so that the program and its streams are
    // never both whole in memory. The program is empty afterwards.
    PatchStatus MoveTo(ByteSinkSet &streams);
    // Appends the executable's bytes to `out`: kPatchOk, or kAssemblyFailed.
    PatchStatus Assemble(ByteSink &out);

    const std::vector<uint32_t> &abs32_rvas() const { return m_abs32Rvas; }
    const std::vector<uint32_t> &rel32_rvas() const { return m_rel32Rvas; }
    // The arrays kept as varints, decoded.
    std::vector<uint16_t> ops() const;
    std::vector<uint32_t> origins() const;
    std::vector<uint32_t> copy_counts() const;
    std::vector<uint32_t> abs32_ix() const;
    std::vector<uint32_t> rel32_ix() const;
    // The bytes of all copy ops, in order.
    const uint8_t *copy_data() const { return m_copyBytes.data(); }
    size_t copy_size() const { return m_copyBytes.length(); }

private:
    friend PatchStatus ReadEncodedProgram(ByteSourceSet &streams, std::unique_ptr<EncodedProgram> &program);

    // AddCopy in every other case: a new copy op, a COPY1 to widen, a program that was read.
    bool AddCopyStartingOp(size_t n, const uint8_t *bytes);
    bool AddOp(uint16_t op);
    // Records whether `op` makes a relocation table, for the size bound.
    void NoteTableOp(uint16_t op);

    // Base relocation blocks, one per 4 KiB page, entries of the given type (3 or 10).
    bool WritePeRelocations(ByteSink &out, uint32_t entryType);
    // 8-byte entries (address, relocation type), one per abs32 op, at `to`.
    void WriteElfRelocations(uint8_t *to, uint32_t type);
    // The most bytes Assemble can write for this program: what its ops write
    // (an ELF relocation table included), and apart from that a PE relocation
    // table, which mostly takes far less than its bound.
    struct AssembledSize
    {
        size_t written = 0;
        size_t peTable = 0;
    };
    AssembledSize AssembledSizeBound() const;

    uint64_t m_imageBase = 0;
    std::vector<uint32_t> m_abs32Rvas;
    std::vector<uint32_t> m_rel32Rvas;
    CountedStream m_ops;
    CountedStream m_origins;
    CountedStream m_copyCounts;
    CountedStream m_copyBytes;
    CountedStream m_abs32Ix;
    CountedStream m_rel32Ix;
    // The op added last, while it may still change: a copy grows, a COPY1 widens.
    uint16_t m_lastOp = kUnknownOp;
    uint32_t m_lastCopyCount = 0;
    // Which relocation tables the ops make, for the size bound.
    bool m_makesPeTable = false;
    bool m_makesElfTable = false;
    // Where Assemble wrote abs32 values; the relocation tables are built from it.
    std::vector<uint32_t> m_abs32Relocs;
};

// Reads a program that WriteTo wrote: kPatchOk and the program, or kBadEncodedProgram.
// The program borrows bytes of `streams`, whose data must outlive it.
PatchStatus ReadEncodedProgram(ByteSourceSet &streams, std::unique_ptr<EncodedProgram> &program);

} // namespace vxpatch

#endif

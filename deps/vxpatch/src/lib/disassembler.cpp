/*
 * Shared plumbing for the format-specific disassemblers: bounds checks over the borrowed image,
 * the failure-reason bookkeeping behind Good and Bad, and helpers that append rel32 references and
 * byte runs to an InstructionProgram. Each failing helper returns through Bad, so failureReason()
 * names the failure and ok() turns false for the rest of the disassembly.
 */
#include "disassembler.h"

#include "instructionprogram.h"

namespace vxpatch {

Disassembler::Disassembler(const void *start, size_t length)
    : m_length(length), m_start(static_cast<const uint8_t *>(start)), m_end(m_start + length)
{
}

Disassembler::~Disassembler() = default;

ExecutableType Disassembler::type() const
{
    return UNKNOWN;
}

bool Disassembler::Good()
{
    m_failureReason = nullptr;
    return true;
}

bool Disassembler::Bad(const char *reason)
{
    m_failureReason = reason;
    return false;
}

bool Disassembler::IsRangeInBounds(uint64_t offset, uint64_t size) const
{
    // The subtraction runs only once offset <= m_length holds, so it cannot wrap; e.g. length 10,
    // offset 8, size 4 fails because 4 > 2.
    return offset <= m_length && size <= m_length - offset;
}

bool Disassembler::IsArrayInBounds(uint64_t offset, uint64_t count, uint64_t elementSize) const
{
    // Rejects counts whose byte total would not fit in 64 bits before multiplying; a zero element
    // size makes any count a zero-byte range.
    if (elementSize != 0 && count > UINT64_MAX / elementSize)
        return false;
    return IsRangeInBounds(offset, count * elementSize);
}

bool Disassembler::EmitRel32At(uint64_t offset, uint32_t address, InstructionProgram *program)
{
    if (!IsRangeInBounds(offset, 4))
        return Bad("rel32 location outside image");
    // The target is the address after the 4-byte field plus the displacement, in 32-bit
    // wraparound: a field at 0x1000 holding 0xFFFFFFF0 points to 0x0FF4.
    Label *label = program->FindOrMakeRel32Label(address + 4 + Read32(start() + offset));
    if (label == nullptr || !program->EmitRel32(label))
        return Bad("out of memory");
    return true;
}

bool Disassembler::EmitFileBytes(uint64_t from, uint64_t to, const char *outsideReason,
                                 InstructionProgram *program)
{
    // With to below from the unsigned difference is huge and the check rejects it; from equal to
    // to passes and emits nothing.
    if (!IsRangeInBounds(from, to - from))
        return Bad(outsideReason);
    if (from < to && !program->EmitBytes(start() + from, size_t(to - from)))
        return Bad("out of memory");
    return true;
}

void Disassembler::ReduceLength(uint64_t length)
{
    if (length < m_length) {
        m_length = size_t(length);
        m_end = m_start + m_length;
    }
}

} // namespace vxpatch

#ifndef VXPATCH_DISASSEMBLERELF32_H
#define VXPATCH_DISASSEMBLERELF32_H

#include "disassemblerelf.h"

namespace vxpatch {

// The ELF32 header layout (52-byte header, 40-byte section and 32-byte program headers).
class DisassemblerElf32 : public DisassemblerElf
{
public:
    using DisassemblerElf::DisassemblerElf;

protected:
    const Format &ElfFormat() const override;
};

} // namespace vxpatch

#endif

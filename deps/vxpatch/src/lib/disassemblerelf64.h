#ifndef VXPATCH_DISASSEMBLERELF64_H
#define VXPATCH_DISASSEMBLERELF64_H

#include "disassemblerelf.h"

namespace vxpatch {

// The ELF64 header layout (64-byte header and section headers, 56-byte program headers).
class DisassemblerElf64 : public DisassemblerElf
{
public:
    using DisassemblerElf::DisassemblerElf;

protected:
    const Format &ElfFormat() const override;
};

} // namespace vxpatch

#endif

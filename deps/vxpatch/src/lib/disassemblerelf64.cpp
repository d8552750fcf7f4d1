#include "disassemblerelf64.h"

namespace vxpatch {

namespace {
// In the order of DisassemblerElf::Format.
// clang-format off
const DisassemblerElf::Format kElf64Format = {
    64, 64, 56, 16,                                                             // structure sizes
    {16, 2}, {18, 2}, {20, 4}, {32, 8}, {40, 8}, {56, 2}, {58, 2}, {60, 2},     // header
    {4, 4}, {16, 8}, {24, 8}, {32, 8}, {56, 8},                                 // section header
    {8, 8}, {16, 8}, {32, 8}, {40, 8},                                          // program header
    {0, 8}, {8, 8},                                                             // REL entry
};
// clang-format on
} // namespace

const DisassemblerElf::Format &DisassemblerElf64::ElfFormat() const
{
    return kElf64Format;
}

} // namespace vxpatch

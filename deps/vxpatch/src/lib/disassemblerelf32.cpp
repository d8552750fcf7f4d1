#include "disassemblerelf32.h"

namespace vxpatch {

namespace {
// In the order of DisassemblerElf::Format.
// clang-format off
const DisassemblerElf::Format kElf32Format = {
    52, 40, 32, 8,                                                              // structure sizes
    {16, 2}, {18, 2}, {20, 4}, {28, 4}, {32, 4}, {44, 2}, {46, 2}, {48, 2},     // header
    {4, 4}, {12, 4}, {16, 4}, {20, 4}, {36, 4},                                 // section header
    {4, 4}, {8, 4}, {16, 4}, {20, 4},                                           // program header
    {0, 4}, {4, 4},                                                             // REL entry
};
// clang-format on
} // namespace

const DisassemblerElf::Format &DisassemblerElf32::ElfFormat() const
{
    return kElf32Format;
}

} // namespace vxpatch

#ifndef VX_TESTS_FUZZ_FUZZDISASSEMBLE_H
#define VX_TESTS_FUZZ_FUZZDISASSEMBLE_H

#include "disassembler.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "streams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sanitizer/asan_interface.h>

// The applier encodes an element without storing its program: a first run
// only counts, a second encodes each instruction as it comes. Where both that
// and the stored program's encoding succeed, their streams must be the same,
// or patches made from stored programs would not apply.
inline void CheckDirectEncoding(const uint8_t *image, size_t length, vxpatch::InstructionProgram &program)
{
    if (!program.TrimLabels())
        return;
    std::unique_ptr<vxpatch::EncodedProgram> stored = program.Encode();
    std::unique_ptr<vxpatch::EncodedProgram> direct;
    if (!stored || vxpatch::EncodeElement(image, length, direct) != vxpatch::kPatchOk)
        return;
    vxpatch::ByteSinkSet storedStreams;
    vxpatch::ByteSinkSet directStreams;
    if (stored->WriteTo(storedStreams) != vxpatch::kPatchOk ||
        direct->WriteTo(directStreams) != vxpatch::kPatchOk)
        return;
    for (size_t i = 0; i < vxpatch::ByteSinkSet::kMaxStreams; ++i) {
        const vxpatch::ByteSink &a = storedStreams.stream(i);
        const vxpatch::ByteSink &b = directStreams.stream(i);
        if (a.Length() != b.Length() || (a.Length() != 0 && std::memcmp(a.Data(), b.Data(), a.Length()) != 0))
            std::abort();
    }
}

// Runs one disassembler class over the input: header check, disassembly,
// encoding and assembly. Once the header check has fixed the image's length,
// the bytes beyond it are poisoned, so that a read outside the image proper
// is reported even though it stays inside the input.
template <typename DisassemblerClass> int FuzzDisassembler(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
    if (size != 0)
        std::memcpy(image.get(), data, size);

    DisassemblerClass disassembler(image.get(), size);
    if (disassembler.ReadHeader()) {
        ASAN_POISON_MEMORY_REGION(image.get() + disassembler.length(), size - disassembler.length());
        vxpatch::InstructionProgram program(disassembler.type());
        if (disassembler.Disassemble(&program)) {
            std::unique_ptr<vxpatch::EncodedProgram> encoded = program.Encode();
            vxpatch::ByteSink assembled;
            if (encoded)
                encoded->Assemble(assembled);
            CheckDirectEncoding(image.get(), disassembler.length(), program);
        }
        ASAN_UNPOISON_MEMORY_REGION(image.get(), size);
    }
    return 0;
}

#endif

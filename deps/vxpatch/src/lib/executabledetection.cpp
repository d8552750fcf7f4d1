/*
 * Identifies an executable's format from its bytes and turns it into an instruction program or an
 * encoded program. Every entry point first calls DetectDisassembler, which offers the image to
 * each disassembler class in a fixed order through Accepting, and then runs Disassemble into an
 * InstructionProgram whose mode depends on the entry point. The trimmed and encoding paths walk
 * the same image twice: the first walk only collects label references, and the second stores or
 * encodes. Each output is cleared on entry and set only when the result is kPatchOk.
 */
#include "executabledetection.h"

#include "disassembler_macho.h"
#include "disassembler_win32x64.h"
#include "disassembler_win32x86.h"
#include "disassemblerelf32arm.h"
#include "disassemblerelf32x86.h"
#include "disassemblerelf64x64.h"
#include "encodedprogram.h"
#include "instructionprogram.h"

namespace vxpatch {

namespace {

// Returns the T only if its ReadHeader accepts the image; otherwise the candidate is destroyed,
// and the nullptr lets the caller try the next class.
template <typename T> std::unique_ptr<Disassembler> Accepting(const void *image, size_t length)
{
    auto disassembler = std::make_unique<T>(image, length);
    if (!disassembler->ReadHeader())
        return nullptr;
    return disassembler;
}

} // namespace

std::unique_ptr<Disassembler> DetectDisassembler(const void *image, size_t length)
{
    std::unique_ptr<Disassembler> found;
    // The || chain stops at the first non-null assignment, so `found` holds the earliest class
    // that accepts the image.
    if ((found = Accepting<DisassemblerWin32X86>(image, length)) ||
        (found = Accepting<DisassemblerWin32X64>(image, length)) ||
        (found = Accepting<DisassemblerElf32X86>(image, length)) ||
        (found = Accepting<DisassemblerElf64X64>(image, length)) ||
        (found = Accepting<DisassemblerElf32ARM>(image, length)) ||
        (found = Accepting<DisassemblerMacho>(image, length)))
        return found;
    return nullptr;
}

PatchStatus DisassembleElement(const void *image, size_t length, std::unique_ptr<InstructionProgram> &program)
{
    // Cleared first so that on any failure the caller holds null, never an earlier program.
    program.reset();
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(image, length);
    if (!disassembler)
        return kNoDisassembler;
    auto candidate = std::make_unique<InstructionProgram>(disassembler->type());
    if (!disassembler->Disassemble(candidate.get()))
        return kDisassemblyFailed;
    program = std::move(candidate);
    return kPatchOk;
}

PatchStatus DisassembleTrimmedElement(const void *image, size_t length,
                                      std::unique_ptr<InstructionProgram> &program)
{
    program.reset();
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(image, length);
    if (!disassembler)
        return kNoDisassembler;
    // Only ARM trims.
    const InstructionProgram::Mode mode = disassembler->type() == ELF_32_ARM
                                              ? InstructionProgram::Mode::kStoreTrimmed
                                              : InstructionProgram::Mode::kStore;
    auto candidate = std::make_unique<InstructionProgram>(disassembler->type(), mode);
    if (!disassembler->Disassemble(candidate.get()))
        return kDisassemblyFailed;
    // In kStoreTrimmed the first walk only counted rel32 references. StartTrimmedStore seals those
    // counts so that the second walk stores branches with few references as copies of their bytes.
    if (mode == InstructionProgram::Mode::kStoreTrimmed) {
        if (!candidate->StartTrimmedStore())
            return kPatchFailed;
        // The same image gives the same walk.
        if (!disassembler->Disassemble(candidate.get()))
            return candidate->trimFailed() ? kTrimLabelsFailed : kDisassemblyFailed;
    }
    // With the modes chosen above, this returns true for every kind: non-ARM kinds are not
    // trimmed, and ARM was trimmed during the second walk.
    if (!candidate->TrimLabels())
        return kTrimLabelsFailed;
    program = std::move(candidate);
    return kPatchOk;
}

PatchStatus EncodeElement(const void *image, size_t length, std::unique_ptr<EncodedProgram> &encoded)
{
    encoded.reset();
    std::unique_ptr<Disassembler> disassembler = DetectDisassembler(image, length);
    if (!disassembler)
        return kNoDisassembler;
    // kLabelsOnly stores no instructions; it records label references and the sizes the encoder
    // will need.
    InstructionProgram program(disassembler->type(), InstructionProgram::Mode::kLabelsOnly);
    if (!disassembler->Disassemble(&program))
        return kDisassemblyFailed;
    if (!program.TrimLabels())
        return kTrimLabelsFailed;
    // Seals the label tables, defines the labels and reserves room from the first walk's sizes.
    // From here on, Put hands each instruction straight to the encoder.
    std::unique_ptr<EncodedProgram> candidate = program.StartDirectEncoding();
    if (!candidate)
        return kPatchFailed;
    // The same image gives the same walk; only the encoder can fail where the first run did not.
    if (!disassembler->Disassemble(&program))
        return program.trimFailed() ? kTrimLabelsFailed : kPatchFailed;
    // The encoded program is handed out only after the second walk succeeds.
    encoded = std::move(candidate);
    return kPatchOk;
}

} // namespace vxpatch

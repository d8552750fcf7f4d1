/*
 * Reads and writes preprocessed files: three varint32 header fields, then one LZMA2 block.
 * Directive 1 decompresses straight into the caller's sink. Directive 2 decompresses a stream set,
 * assembles each program stream in turn into one buffer, and applies the last stream as a diff
 * over that buffer. In both cases the checksum is taken over the bytes appended to the output and
 * must match the header. The writers append the same header in front of a compressed block.
 */
#include "preprocessedfile.h"

#include "diffstream.h"
#include "encodedformbound.h"
#include "encodedprogram.h"
#include "filebytes.h"
#include "logmessage.h"
#include "lzmaioout.h"
#include "streams.h"
#include "withinmemory.h"

#include <cstdio>

namespace vxpatch {

namespace {

// Rebuilds the file of a directive 2 payload: the executables assembled from
// their encoded programs are the old bytes of the diff in the last stream.
bool rebuildDisassembledFile(const ByteSink &payload, size_t maxOutputSize, ByteSink &out)
{
    ByteSourceSet set;
    if (!set.Init(payload.Data(), payload.Length())) {
        LogError("could not init dif_and_dis set");
        return false;
    }
    if (set.count() < 2) {
        LogError("dis_and_diff too small");
        return false;
    }
    ByteSink assembled;
    // The limit makes assembly fail instead of growing without bound when programs are forged.
    assembled.SetLimit(EncodedFormBound(maxOutputSize));
    // Every stream but the last is a program; the programs are assembled one after another into
    // the same sink, in stream order.
    for (size_t i = 0; i + 1 < set.count(); ++i) {
        ByteSourceSet programStreams;
        const ByteSource &stream = set.stream(i);
        // Each program stream is itself a serialized stream set.
        if (!programStreams.Init(stream.Position(), stream.Remaining())) {
            LogError("could not init program_source set");
            return false;
        }
        std::unique_ptr<EncodedProgram> program;
        if (ReadEncodedProgram(programStreams, program) != kPatchOk) {
            LogError("could not read encoded program");
            return false;
        }
        if (program->Assemble(assembled) != kPatchOk) {
            LogError("could not assemble program");
            return false;
        }
    }
    // The diff stops where the file would pass its bound.
    if (!ApplyDiffStreamInPlace(assembled, set.stream(set.count() - 1), maxOutputSize) ||
        !out.Append(assembled)) {
        LogError("could not apply diff");
        return false;
    }
    return true;
}

// DecompressPreprocessedData without the guard against running out of memory.
bool decompress(const void *data, size_t length, ByteSink &out, size_t maxOutputSize)
{
    ByteSource input(data, length);
    uint32_t magic;
    uint32_t checksum;
    uint32_t directive;
    if (!input.ReadVarint32(magic) || !input.ReadVarint32(checksum) || !input.ReadVarint32(directive)) {
        LogError("could not read lzma header");
        return false;
    }
    if (magic != kPreprocessedFileMagic) {
        LogError("not lzma file");
        return false;
    }
    // The output sink may already hold bytes, so the checksum and its length start here.
    const size_t base = out.Length();
    if (directive == kDirectiveCompressed) {
        if (!input.ReadLzma2Block(out, maxOutputSize)) {
            LogError("could not decompress file");
            return false;
        }
    } else if (directive == kDirectiveDisassembleAndDiff) {
        ByteSink payload;
        // Directive 2 payloads hold encoded programs, which can be larger than the file. The
        // payload therefore gets the wider bound instead of maxOutputSize.
        if (!input.ReadLzma2Block(payload, EncodedFormBound(maxOutputSize))) {
            LogError("could not decompress file");
            return false;
        }
        // rebuildDisassembledFile logs its own failures.
        if (!rebuildDisassembledFile(payload, maxOutputSize, out))
            return false;
    } else {
        LogError("Unknown preprocessing dirrective");
        return false;
    }
    // For directive 1, a mismatch still leaves the decoded bytes appended to out; only the result
    // is false.
    if (CalculateChecksum(out.Data() + base, out.Length() - base) != checksum) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace

bool DecompressPreprocessedData(const void *data, size_t length, ByteSink &out, size_t maxOutputSize)
{
    bool outOfMemory = false;
    // The decoding runs inside RunWithinMemory, and its out-of-memory flag is logged here rather
    // than inside decompress.
    const bool ok =
        RunWithinMemory([&] { return decompress(data, length, out, maxOutputSize); }, &outOfMemory);
    if (outOfMemory)
        LogError("out of memory");
    return ok;
}

bool DecompressPreprocessedFile(const char *inputPath, const char *outputPath, size_t maxOutputSize)
{
    // The sink lives outside the block so that the input file is closed before the output is
    // opened, while the decoded bytes survive.
    ByteSink out;
    {
        FileBytes input;
        if (!input.Open(inputPath)) {
            LogError("could not open lzma file");
            return false;
        }
        if (!DecompressPreprocessedData(input.Data(), input.Size(), out, maxOutputSize))
            return false;
    }
    // Opening with "wb" creates or truncates, so any failure after this point leaves a file
    // behind.
    FILE *file = std::fopen(outputPath, "wb");
    if (!file) {
        LogError("could not write output file");
        return false;
    }
    // A zero-length output writes nothing, since Data() may be null then.
    const size_t written = out.Length() == 0 ? 0 : std::fwrite(out.Data(), 1, out.Length(), file);
    // A failed close can lose buffered bytes as surely as a short write.
    const bool closed = std::fclose(file) == 0;
    if (written != out.Length() || !closed) {
        LogError("could not write output file");
        return false;
    }
    return true;
}

bool WritePreprocessedPayload(PreprocessingDirective directive, uint32_t checksum, const void *payload,
                              size_t payloadLength, ByteSink &out)
{
    // The overload without tuning uses the LZMA defaults.
    return WritePreprocessedPayload(directive, checksum, payload, payloadLength, Lzma2Tuning(), out);
}

bool WritePreprocessedPayload(PreprocessingDirective directive, uint32_t checksum, const void *payload,
                              size_t payloadLength, const Lzma2Tuning &tuning, ByteSink &out)
{
    // The parts are written in sequence and stop at the first failure. Out may then hold a partial
    // header.
    return out.WriteVarint32(kPreprocessedFileMagic) && out.WriteVarint32(checksum) &&
           out.WriteVarint32(directive) && WriteLzma2Block(payload, payloadLength, out, UINT32_MAX, tuning);
}

bool WritePreprocessedFile(const void *data, size_t length, ByteSink &out)
{
    // Directive 1's payload is the file itself, so the checksum is over the same bytes as the
    // payload.
    return WritePreprocessedPayload(kDirectiveCompressed, CalculateChecksum(data, length), data, length, out);
}

} // namespace vxpatch

#include "preprocessedfilepacker.h"

#include "diffstreamgenerator.h"
#include "elementfinder.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "lzma2zerorun.h"
#include "lzmaioout.h"
#include "preprocessedfile.h"
#include "streams.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vxpatch {

namespace {

// A set has 10 streams and the last one holds the diff.
constexpr size_t kMaxPrograms = ByteSinkSet::kMaxStreams - 1;

// Writes the element's encoded program as a serialized set into `stream` and
// appends the executable assembled from it to `assembled`. The program also
// copies the `trailing` bytes after the element (up to the next element or the
// file's end): as copied bytes they compress with the executable's, where the
// diff would match them piecewise against it or keep them as extra bytes.
bool PackElement(const uint8_t *data, const Element &element, size_t trailing, ByteSink &stream,
                 ByteSink &assembled)
{
    std::unique_ptr<InstructionProgram> program;
    if (DisassembleElement(data + element.offset, element.length, program) != kPatchOk ||
        !program->TrimLabels())
        return false;
    std::unique_ptr<EncodedProgram> encoded = program->Encode();
    if (!encoded || (trailing != 0 && !encoded->AddCopy(trailing, data + element.offset + element.length)))
        return false;
    ByteSinkSet streams;
    if (encoded->WriteTo(streams) != kPatchOk || !streams.CopyTo(stream))
        return false;
    return encoded->Assemble(assembled) == kPatchOk;
}

// A directive 2 file of the payload, compressed with the LZMA defaults and
// with 2 literal context bits and no position bits, whichever is smaller: the
// latter suits most executables' payloads (0.2 to 0.7% smaller), the former
// some. Either way the diff's run of zeros goes into chunks of its own, which
// unpack as block copies.
bool WriteSmallerPayload(uint32_t checksum, const ByteSink &payload, ByteSink &packed)
{
    Lzma2Tuning defaults;
    defaults.minZeroRun = kMinZeroRunChunks;
    Lzma2Tuning byteAligned = defaults;
    byteAligned.literalContextBits = 2;
    byteAligned.positionBits = 0;
    ByteSink alternative;
    if (!WritePreprocessedPayload(kDirectiveDisassembleAndDiff, checksum, payload.Data(), payload.Length(),
                                  defaults, packed) ||
        !WritePreprocessedPayload(kDirectiveDisassembleAndDiff, checksum, payload.Data(), payload.Length(),
                                  byteAligned, alternative))
        return false;
    if (alternative.Length() < packed.Length())
        std::swap(packed, alternative);
    return true;
}

} // namespace

bool BuildDisassembledPayload(const uint8_t *data, size_t size, ByteSink &payload)
{
    std::vector<Element> elements = FindElements(data, size);
    if (elements.empty())
        return false;
    if (elements.size() > kMaxPrograms)
        elements.resize(kMaxPrograms);

    // The reader takes every stream but the last as a program, so the set
    // records exactly as many streams as there are programs plus the diff.
    std::vector<ByteSink> streams(elements.size() + 1);
    ByteSink assembled;
    std::vector<DiffAnchor> anchors;
    for (size_t i = 0; i < elements.size(); ++i) {
        const size_t start = assembled.Length();
        const size_t end = i + 1 < elements.size() ? elements[i + 1].offset : size;
        const size_t covered = end - elements[i].offset;
        if (!PackElement(data, elements[i], covered - elements[i].length, streams[i], assembled))
            return false;
        anchors.push_back(
            DiffAnchor{elements[i].offset, start, std::min(assembled.Length() - start, covered)});
    }
    // Each assembled executable stands for its element; only the bytes around them need matching.
    if (!GenerateAnchoredDiffStream(assembled.Data(), assembled.Length(), assembled.Length(), data, size,
                                    anchors, kDiffMethodPlain, streams.back()))
        return false;
    bool ok = payload.WriteVarint32(ByteSinkSet::kMagic) && payload.WriteSizeVarint32(streams.size());
    for (const ByteSink &stream : streams)
        ok = ok && payload.WriteSizeVarint32(stream.Length());
    for (ByteSink &stream : streams)
        ok = ok && payload.Append(stream);
    return ok;
}

bool WritePackedFile(const void *data, size_t size, ByteSink &out)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    ByteSink payload;
    if (BuildDisassembledPayload(bytes, size, payload)) {
        ByteSink packed;
        ByteSink unpacked;
        if (WriteSmallerPayload(CalculateChecksum(data, size), payload, packed) &&
            DecompressPreprocessedData(packed.Data(), packed.Length(), unpacked) &&
            unpacked.Length() == size && (size == 0 || std::memcmp(unpacked.Data(), data, size) == 0))
            return out.Append(packed);
    }
    return WritePreprocessedFile(data, size, out);
}

} // namespace vxpatch

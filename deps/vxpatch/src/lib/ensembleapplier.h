#ifndef VXPATCH_ENSEMBLEAPPLIER_H
#define VXPATCH_ENSEMBLEAPPLIER_H

#include "diffstream.h"
#include "filebytes.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxpatch {

// Each element is encoded from the old file, so repeating one repeats that
// work. Elements in a file do not overlap, but one old element may be paired
// with several new ones: a patch's elements together cover at most this many
// times the old file.
constexpr uint64_t kMaxElementBytesPerOldByte = 4;

// The fixed fields at the start of an ensemble patch.
struct EnsemblePatchHeader
{
    static constexpr uint32_t kMagic = 7696195;
    static constexpr uint32_t kVersion = 20110216;

    uint32_t sourceChecksum = 0;
    uint32_t targetChecksum = 0;
    uint32_t ensembleSizePrediction = 0;

    // kNotAPatch, kWrongVersion or kCorruptPatch when the fields cannot be read.
    PatchStatus Read(ByteSource &patch);
};

// Applies one ensemble patch to an old file in memory: the old file's
// elements are encoded, the encoded programs corrected by the patch's diff,
// reassembled behind the old file, and the last diff turns that ensemble into
// the new file.
class EnsembleApplier
{
public:
    // The old file is borrowed and must outlive the applier.
    EnsembleApplier(const uint8_t *oldData, size_t oldSize);
    // The old file is owned: once the elements are encoded, the applier keeps
    // only the bytes of it that the final diff reads.
    explicit EnsembleApplier(FileBytes &&old);

    // Appends the new file to `out` (empty on entry); every failure has its own status.
    PatchStatus Apply(ByteSource patch, ByteSink &out);
    // The same with the patch owned, and freed once its body is decoded.
    PatchStatus Apply(FileBytes &&patch, ByteSink &out);

private:
    PatchStatus ReadElementList(ByteSource &elementList);
    PatchStatus CorrectParameters(ByteSource &diff);
    PatchStatus TransformElements();
    PatchStatus CorrectEncodedPrograms(ByteSource &diff);
    PatchStatus BuildEnsemble();
    void KeepOnlyOldReads(const ByteSource &finalDiff);
    // The old file as the final diff sees it, in front of the reassembled elements.
    bool AppendOld(SegmentedBytes &ensemble) const;

    FileBytes m_ownedPatch;
    FileBytes m_ownedOld;
    // nullptr once only the bytes that the final diff reads are kept.
    const uint8_t *m_oldData;
    size_t m_oldSize;
    std::vector<ByteRange> m_keptRanges;
    ByteSink m_keptOld;
    EnsemblePatchHeader m_header;
    std::vector<std::unique_ptr<TransformationPatcher>> m_patchers;

    ByteSink m_body;
    ByteSink m_correctedParameterBytes;
    ByteSourceSet m_correctedParameters;
    ByteSinkSet m_transformed;
    ByteSink m_correctedProgramBytes;
    ByteSourceSet m_correctedPrograms;
    // The ensemble is the old file followed by these reassembled elements; the
    // old bytes are read where they are instead of being copied in front.
    ByteSink m_elements;
};

// Applies the patch in memory; the result is appended to `out`, which must be
// empty. A result that would pass `out`'s limit fails, and so does any stage
// that would need more than such a result's encoded form.
PatchStatus ApplyEnsemblePatchToBuffer(const uint8_t *oldData, size_t oldSize, const uint8_t *patchData,
                                       size_t patchSize, ByteSink &out);

// Writes the new file only when everything, its checksum included, succeeded
// (a short write leaves a partial file and reports kFileIoError). The old file
// and the patch are never changed. A new file larger than `maxNewSize` fails
// as soon as its size is known, with kPatchFailed.
PatchStatus ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath,
                               size_t maxNewSize = SIZE_MAX);

} // namespace vxpatch

#endif

#include "ensembleapplier.h"

#include "diffstream.h"
#include "encodedformbound.h"
#include "filebytes.h"
#include "patcherx86_32.h"
#include "segmentedbytes.h"
#include "withinmemory.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vxpatch {

namespace {

// The smallest executable any disassembler accepts (a Mach-O header).
constexpr size_t kMinElementSize = 32;
// Kind, offset and length take a byte each at least.
constexpr size_t kMinElementListEntry = 3;
constexpr uint32_t kBodyStreams = 4;
// Diff positions are signed 32-bit, so no usable ensemble is larger; a
// prediction beyond it is not worth reserving memory for.
constexpr size_t kMaxEnsembleReservation = size_t(1) << 31;

} // namespace

PatchStatus EnsemblePatchHeader::Read(ByteSource &patch)
{
    uint32_t magic = 0;
    if (!patch.ReadVarint32(magic) || magic != kMagic)
        return kNotAPatch;
    uint32_t version = 0;
    if (!patch.ReadVarint32(version) || version != kVersion)
        return kWrongVersion;
    if (!patch.ReadVarint32(sourceChecksum) || !patch.ReadVarint32(targetChecksum) ||
        !patch.ReadVarint32(ensembleSizePrediction))
        return kCorruptPatch;
    return kPatchOk;
}

EnsembleApplier::EnsembleApplier(const uint8_t *oldData, size_t oldSize)
    : m_oldData(oldData), m_oldSize(oldSize)
{
}

EnsembleApplier::EnsembleApplier(FileBytes &&old)
    : m_ownedOld(std::move(old)), m_oldData(m_ownedOld.Data()), m_oldSize(m_ownedOld.Size())
{
}

PatchStatus EnsembleApplier::Apply(ByteSource patch, ByteSink &out)
{
    PatchStatus status = m_header.Read(patch);
    if (status != kPatchOk)
        return status;
    if (CalculateChecksum(m_oldData, m_oldSize) != m_header.sourceChecksum)
        return kChecksumMismatch;
    // A result with a bound bounds every stage before it.
    const size_t stageBound = EncodedFormBound(out.RoomBeforeLimit());
    m_body.SetLimit(stageBound);
    m_correctedParameterBytes.SetLimit(stageBound);
    m_correctedProgramBytes.SetLimit(stageBound);
    m_elements.SetLimit(stageBound);
    if (!patch.ReadLzma2Block(m_body))
        return kStreamError;
    // Nothing after the body is read.
    m_ownedPatch = FileBytes();
    // A body that is no stream set leaves every stream empty; the element list then fails.
    ByteSourceSet body;
    if (!body.Init(m_body.Data(), m_body.Length()))
        body.Reset();

    if ((status = ReadElementList(body.stream(0))) != kPatchOk ||
        (status = CorrectParameters(body.stream(1))) != kPatchOk ||
        (status = TransformElements()) != kPatchOk)
        return status;
    KeepOnlyOldReads(body.stream(kBodyStreams - 1));
    if ((status = CorrectEncodedPrograms(body.stream(2))) != kPatchOk)
        return status;
    // What is left of the body is the final diff, a small part of it.
    ByteSink finalDiffBytes;
    const ByteSource &finalStream = body.stream(kBodyStreams - 1);
    if (!finalStream.Empty() && !finalDiffBytes.Write(finalStream.Position(), finalStream.Remaining()))
        return kStreamError;
    m_body.Clear();
    ByteSource finalDiff(finalDiffBytes.Data(), finalDiffBytes.Length());
    if ((status = BuildEnsemble()) != kPatchOk)
        return status;

    SegmentedBytes ensemble;
    if (!AppendOld(ensemble) || !ensemble.Append(m_elements.Data(), m_elements.Length()))
        return kStreamError;
    // The diff reserves exactly the size it declares for the new file. Room
    // beyond it would not stay free: a large buffer gets huge pages, and the
    // page its last byte falls into would be 2 MiB.
    if (!ApplyDiffStream(ensemble, finalDiff, out, false))
        return kPatchFailed;
    if (CalculateChecksum(out.Data(), out.Length()) != m_header.targetChecksum)
        return kChecksumMismatch;
    return kPatchOk;
}

PatchStatus EnsembleApplier::Apply(FileBytes &&patch, ByteSink &out)
{
    m_ownedPatch = std::move(patch);
    return Apply(ByteSource(m_ownedPatch.Data(), m_ownedPatch.Size()), out);
}

PatchStatus EnsembleApplier::ReadElementList(ByteSource &elementList)
{
    uint32_t count = 0;
    if (!elementList.ReadVarint32(count))
        return kCorruptPatch;
    // The list is decompressed, so its length says little about the patch on
    // the wire. No element is smaller than the smallest header a disassembler
    // accepts, all together cover a few times the old file at most, and each
    // takes a few bytes of the list: a count beyond either fails before
    // memory is spent on it.
    if (count > kMaxElementBytesPerOldByte * m_oldSize / kMinElementSize ||
        count > elementList.Remaining() / kMinElementListEntry)
        return kCorruptPatch;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!elementList.ReadVarint32(kind) || kind < 1 || kind > 7)
            return kCorruptPatch;
        m_patchers.push_back(std::make_unique<PatcherX86_32>(m_oldData, m_oldSize));
    }
    uint64_t elementBytes = 0;
    for (const std::unique_ptr<TransformationPatcher> &patcher : m_patchers) {
        if (patcher->ReadBounds(elementList) != kPatchOk)
            return kBadElement;
        elementBytes += patcher->length();
    }
    if (!elementList.Empty() || elementBytes > kMaxElementBytesPerOldByte * m_oldSize)
        return kCorruptPatch;
    return kPatchOk;
}

PatchStatus EnsembleApplier::CorrectParameters(ByteSource &diff)
{
    ByteSinkSet predicted;
    for (const std::unique_ptr<TransformationPatcher> &patcher : m_patchers) {
        ByteSinkSet parameters;
        const PatchStatus status = patcher->PredictParameters(parameters);
        if (status != kPatchOk)
            return status;
        if (!predicted.WriteSet(parameters))
            return kStreamError;
    }
    ByteSink predictedBytes;
    if (!predicted.CopyTo(predictedBytes))
        return kStreamError;
    ByteSource predictedSource(predictedBytes.Data(), predictedBytes.Length());
    if (!ApplyDiffStream(predictedSource, diff, m_correctedParameterBytes, false))
        return kPatchFailed;
    if (!m_correctedParameters.Init(m_correctedParameterBytes.Data(), m_correctedParameterBytes.Length()))
        return kStreamError;
    return kPatchOk;
}

PatchStatus EnsembleApplier::TransformElements()
{
    for (const std::unique_ptr<TransformationPatcher> &patcher : m_patchers) {
        ByteSourceSet parameters;
        if (!m_correctedParameters.ReadSet(parameters))
            return kStreamError;
        ByteSinkSet encoded;
        const PatchStatus status = patcher->ToEncodedForm(parameters, encoded);
        if (status != kPatchOk)
            return status;
        if (!parameters.Empty())
            return kStreamNotConsumed;
        if (!m_transformed.WriteSet(encoded))
            return kStreamError;
    }
    return m_correctedParameters.Empty() ? kPatchOk : kStreamNotConsumed;
}

PatchStatus EnsembleApplier::CorrectEncodedPrograms(ByteSource &diff)
{
    // The diff reads the serialized set where its streams lie, without a copy.
    ByteSink header;
    SegmentedBytes transformed;
    if (!m_transformed.ShareSerialized(header, transformed))
        return kStreamError;
    // The corrected programs are about as large as the transformed ones (see Apply on reserving).
    const uint64_t expected = transformed.size() + transformed.size() / 4;
    if (!m_correctedProgramBytes.Reserve(size_t(std::min<uint64_t>(expected, kMaxEnsembleReservation))))
        return kStreamError;
    if (!ApplyDiffStream(transformed, diff, m_correctedProgramBytes, false))
        return kPatchFailed;
    m_transformed = ByteSinkSet();
    if (!m_correctedPrograms.Init(m_correctedProgramBytes.Data(), m_correctedProgramBytes.Length()))
        return kStreamError;
    return kPatchOk;
}

PatchStatus EnsembleApplier::BuildEnsemble()
{
    // The prediction covers the old file, which is not copied, and the elements.
    const size_t prediction = std::min<size_t>(m_header.ensembleSizePrediction, kMaxEnsembleReservation);
    if (prediction > m_oldSize &&
        !m_elements.Reserve(std::min(prediction - m_oldSize, m_elements.RoomBeforeLimit())))
        return kStreamError;
    for (const std::unique_ptr<TransformationPatcher> &patcher : m_patchers) {
        ByteSourceSet program;
        if (!m_correctedPrograms.ReadSet(program))
            return kStreamError;
        const PatchStatus status = patcher->FromEncodedForm(program, m_elements);
        if (status != kPatchOk)
            return status;
        if (!program.Empty())
            return kStreamNotConsumed;
    }
    if (!m_correctedPrograms.Empty())
        return kStreamNotConsumed;
    m_correctedPrograms.Reset();
    m_correctedProgramBytes.Clear();
    return kPatchOk;
}

// An executable that fills the old file is rebuilt from its program, and the
// final diff then reads none of the old bytes, or a few around the elements:
// the rest need not stay in memory next to the encoded programs, the
// reassembled elements and the new file, each of about the file's size.
void EnsembleApplier::KeepOnlyOldReads(const ByteSource &finalDiff)
{
    std::vector<ByteRange> ranges;
    if (m_ownedOld.Data() == nullptr || !DiffStreamOldReads(finalDiff, m_oldSize, ranges))
        return;
    uint64_t kept = 0;
    for (const ByteRange &range : ranges)
        kept += range.end - range.start;
    // Keeping most of it would only add a copy.
    if (kept > m_oldSize / 2)
        return;
    ByteSink bytes;
    if (kept != 0 && !bytes.Reserve(size_t(kept)))
        return;
    for (const ByteRange &range : ranges)
        bytes.Write(m_oldData + range.start, size_t(range.end - range.start));
    m_keptRanges = std::move(ranges);
    m_keptOld = std::move(bytes);
    m_ownedOld = FileBytes();
    m_oldData = nullptr;
}

bool EnsembleApplier::AppendOld(SegmentedBytes &ensemble) const
{
    if (m_oldData != nullptr)
        return ensemble.Append(m_oldData, m_oldSize);
    uint64_t position = 0;
    const uint8_t *kept = m_keptOld.Data();
    for (const ByteRange &range : m_keptRanges) {
        const size_t length = size_t(range.end - range.start);
        if (!ensemble.AppendMissing(size_t(range.start - position)) || !ensemble.Append(kept, length))
            return false;
        kept += length;
        position = range.end;
    }
    return ensemble.AppendMissing(size_t(m_oldSize - position));
}

namespace {

// Reads both files, applies the patch and writes the new file.
PatchStatus ApplyEnsemblePatchToFile(const char *oldPath, const char *patchPath, const char *newPath,
                                     size_t maxNewSize)
{
    FileBytes patch;
    if (!patch.Open(patchPath))
        return kPatchUnreadable;
    EnsemblePatchHeader header;
    ByteSource headerSource(patch.Data(), patch.Size());
    const PatchStatus headerStatus = header.Read(headerSource);
    if (headerStatus != kPatchOk)
        return headerStatus;
    FileBytes old;
    if (!old.Open(oldPath))
        return kFileIoError;

    ByteSink out;
    out.SetLimit(maxNewSize);
    EnsembleApplier applier(std::move(old));
    const PatchStatus status = applier.Apply(std::move(patch), out);
    if (status != kPatchOk)
        return status;

    std::FILE *file = std::fopen(newPath, "wb");
    size_t written = 0;
    if (file != nullptr) {
        written = out.Length() == 0 ? 0 : std::fwrite(out.Data(), 1, out.Length(), file);
        if (std::fclose(file) != 0)
            written = 0;
    }
    return file != nullptr && written == out.Length() ? kPatchOk : kFileIoError;
}

} // namespace

PatchStatus ApplyEnsemblePatchToBuffer(const uint8_t *oldData, size_t oldSize, const uint8_t *patchData,
                                       size_t patchSize, ByteSink &out)
{
    PatchStatus status = kStreamError;
    RunWithinMemory([&] {
        EnsembleApplier applier(oldData, oldSize);
        status = applier.Apply(ByteSource(patchData, patchSize), out);
        return true;
    });
    return status;
}

PatchStatus ApplyEnsemblePatch(const char *oldPath, const char *patchPath, const char *newPath,
                               size_t maxNewSize)
{
    PatchStatus status = kStreamError;
    RunWithinMemory([&] {
        status = ApplyEnsemblePatchToFile(oldPath, patchPath, newPath, maxNewSize);
        return true;
    });
    return status;
}

} // namespace vxpatch

#include "ensemblepatchgenerator.h"

#include "diffstreamgenerator.h"
#include "elementfinder.h"
#include "encodedprogram.h"
#include "ensembleapplier.h"
#include "executabledetection.h"
#include "instructionprogram.h"
#include "labelmatcher.h"
#include "lzmaioout.h"
#include "patcherx86_32.h"
#include "streams.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vxpatch {

namespace {

using Pair = EnsemblePatchSummary::Pair;

constexpr size_t kMaxDiffInput = size_t(1) << 31;

// Serialized new programs up to this size are matched with a third minimum gain.
constexpr size_t kThirdMatchingLimit = size_t(3) << 20;

// For each new element, the old element of the same type whose length is
// closest, as long as the old elements together stay within what the applier
// takes; a new element left unpaired comes from the final diff alone.
std::vector<Pair> PairElements(const std::vector<Element> &oldElements,
                               const std::vector<Element> &newElements, size_t oldSize)
{
    std::vector<Pair> pairs;
    uint64_t budget = kMaxElementBytesPerOldByte * oldSize;
    for (const Element &added : newElements) {
        const Element *best = nullptr;
        size_t bestDistance = 0;
        for (const Element &old : oldElements) {
            if (old.type != added.type)
                continue;
            const size_t distance =
                old.length > added.length ? old.length - added.length : added.length - old.length;
            if (best == nullptr || distance < bestDistance) {
                best = &old;
                bestDistance = distance;
            }
        }
        if (best != nullptr && best->length <= budget) {
            pairs.push_back(Pair{added.type, best->offset, best->length, added.offset, added.length});
            budget -= best->length;
        }
    }
    return pairs;
}

// The new element's encoded program, its labels numbered after the old element's.
PatchStatus EncodeNewElement(const uint8_t *oldData, const uint8_t *newData, const Pair &pair,
                             ByteSinkSet &programs)
{
    std::unique_ptr<InstructionProgram> oldProgram;
    std::unique_ptr<InstructionProgram> newProgram;
    PatchStatus status = DisassembleTrimmedElement(oldData + pair.oldOffset, pair.oldLength, oldProgram);
    if (status != kPatchOk)
        return status;
    if ((status = DisassembleTrimmedElement(newData + pair.newOffset, pair.newLength, newProgram)) !=
        kPatchOk)
        return status;
    if (!MatchLabels(*oldProgram, *newProgram))
        return kStreamError;
    oldProgram.reset();
    std::unique_ptr<EncodedProgram> encoded = newProgram->Encode();
    if (!encoded)
        return kPatchFailed;
    ByteSinkSet streams;
    if ((status = encoded->WriteTo(streams)) != kPatchOk)
        return status;
    return programs.WriteSet(streams) ? kPatchOk : kStreamError;
}

// The old element's encoded program exactly as the applier makes it.
PatchStatus EncodeOldElement(const uint8_t *oldData, size_t oldSize, const Pair &pair,
                             ByteSinkSet &transformed)
{
    ByteSink bounds;
    if (!bounds.WriteSizeVarint32(pair.oldOffset) || !bounds.WriteSizeVarint32(pair.oldLength))
        return kStreamError;
    ByteSource boundsSource(bounds.Data(), bounds.Length());
    PatcherX86_32 patcher(oldData, oldSize);
    PatchStatus status = patcher.ReadBounds(boundsSource);
    if (status != kPatchOk)
        return status;
    ByteSourceSet parameters;
    ByteSinkSet streams;
    if ((status = patcher.ToEncodedForm(parameters, streams)) != kPatchOk)
        return status;
    return transformed.WriteSet(streams) ? kPatchOk : kStreamError;
}

// Appends the executables assembled from the serialized program set, in
// element order, and records where each one stands for its new element.
PatchStatus AssemblePrograms(const ByteSink &programBytes, const std::vector<Pair> &pairs, ByteSink &ensemble,
                             std::vector<DiffAnchor> &anchors)
{
    ByteSourceSet programs;
    if (!programs.Init(programBytes.Data(), programBytes.Length()))
        return kStreamError;
    for (const Pair &pair : pairs) {
        ByteSourceSet program;
        std::unique_ptr<EncodedProgram> encoded;
        if (!programs.ReadSet(program))
            return kStreamError;
        if (ReadEncodedProgram(program, encoded) != kPatchOk)
            return kBadEncodedProgram;
        const size_t start = ensemble.Length();
        if (encoded->Assemble(ensemble) != kPatchOk)
            return kAssemblyFailed;
        anchors.push_back(
            DiffAnchor{pair.newOffset, start, std::min(ensemble.Length() - start, pair.newLength)});
    }
    return kPatchOk;
}

// The diffs compress their own blocks (method 1): the applier then holds only
// the diff it is applying in decoded form, not all three at once, and the
// patch is no larger than with plain blocks inside the compressed body.
bool Diff(const ByteSink &from, const ByteSink &to, ByteSink &out)
{
    return GenerateDiffStream(from.Data(), from.Length(), to.Data(), to.Length(), kDiffMethodLzma2Blocks,
                              false, out);
}

// With `estimate` the patch is compressed fast: it applies all the same and
// tells about what the real one would weigh. `finalSteps`, when given, keeps the
// final diff's matching for the next call with the same pairs, which then only
// writes it (the plain diff is estimated first and may then be made in earnest).
PatchStatus WritePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                       const std::vector<Pair> &pairs, ByteSink &patch, EnsemblePatchSummary *summary,
                       bool estimate = false, DiffSteps *finalSteps = nullptr)
{
    ByteSinkSet body;
    ByteSink &elementList = body.stream(0);
    bool ok = elementList.WriteSizeVarint32(pairs.size());
    for (const Pair &pair : pairs)
        ok = ok && elementList.WriteVarint32(uint32_t(pair.type));
    for (const Pair &pair : pairs)
        ok = ok && elementList.WriteSizeVarint32(pair.oldOffset) &&
             elementList.WriteSizeVarint32(pair.oldLength);
    if (!ok)
        return kStreamError;

    // The parameters are what the applier predicts: one empty set per element.
    ByteSinkSet predicted;
    for (size_t i = 0; i < pairs.size(); ++i) {
        ByteSinkSet none;
        if (!predicted.WriteSet(none))
            return kStreamError;
    }
    ByteSink parameterBytes;
    if (!predicted.CopyTo(parameterBytes) || !Diff(parameterBytes, parameterBytes, body.stream(1)))
        return kStreamError;

    // The new programs first: matching their labels is what takes the most
    // memory, and the old programs' encoded forms need not be held meanwhile.
    ByteSinkSet programs;
    for (const Pair &pair : pairs) {
        const PatchStatus status = EncodeNewElement(oldData, newData, pair, programs);
        if (status != kPatchOk)
            return status;
    }
    ByteSinkSet transformed;
    for (const Pair &pair : pairs) {
        const PatchStatus status = EncodeOldElement(oldData, oldSize, pair, transformed);
        if (status != kPatchOk)
            return status;
    }
    if (summary != nullptr && summary->programStreamDetail) {
        for (size_t i = 0; i < ByteSinkSet::kMaxStreams; ++i) {
            ByteSink streamDiff;
            if (!Diff(transformed.stream(i), programs.stream(i), streamDiff))
                return kStreamError;
            summary->programStreamNew[i] = programs.stream(i).Length();
            summary->programStreamDiff[i] = streamDiff.Length();
        }
    }
    ByteSink transformedBytes;
    ByteSink programBytes;
    // Which matching suits the programs best differs from file to file and
    // does not follow the value: on the corpus one pair's patch is 15% smaller
    // with 4 than with 8, others are up to 3% smaller with 6 than with both,
    // and 2, 3, 10, 12 or 16 win nowhere. All share one suffix array. The
    // third pass costs about a tenth of the making of a large patch, and on
    // the programs above kThirdMatchingLimit it never won.
    if (!transformed.CopyTo(transformedBytes) || !programs.CopyTo(programBytes))
        return kStreamError;
    std::vector<int> minGains = {kDefaultMinGain, kDefaultMinGain / 2};
    if (programBytes.Length() <= kThirdMatchingLimit)
        minGains.insert(minGains.begin() + 1, 6);
    if (!GenerateSmallestDiffStream(transformedBytes.Data(), transformedBytes.Length(), programBytes.Data(),
                                    programBytes.Length(), kDiffMethodLzma2Blocks, false, minGains,
                                    body.stream(2)))
        return kStreamError;
    transformedBytes.Clear();

    ByteSink ensemble;
    if (!ensemble.Write(oldData, oldSize))
        return kStreamError;
    std::vector<DiffAnchor> anchors;
    const PatchStatus status = AssemblePrograms(programBytes, pairs, ensemble, anchors);
    if (status != kPatchOk)
        return status;
    programBytes.Clear();
    // The reassembled elements are the new elements: only the bytes around
    // them need matching, and then against the old file.
    DiffSteps ownSteps;
    DiffSteps &steps = finalSteps != nullptr ? *finalSteps : ownSteps;
    if (ensemble.Length() >= kMaxDiffInput ||
        (!steps.matched &&
         !MatchAnchoredDiff(ensemble.Data(), ensemble.Length(), oldSize, newData, newSize, anchors, steps)) ||
        !WriteDiffSteps(steps, ensemble.Data(), ensemble.Length(), newData, newSize, kDiffMethodLzma2Blocks,
                        body.stream(3), estimate))
        return kStreamError;

    if (summary != nullptr) {
        for (int i = 0; i < 4; ++i)
            summary->streamSizes[i] = body.stream(i).Length();
    }
    Lzma2Tuning bodyTuning;
    bodyTuning.fast = estimate;
    ByteSink bodyBytes;
    if (!body.CopyTo(bodyBytes))
        return kStreamError;
    ok = patch.WriteVarint32(EnsemblePatchHeader::kMagic) &&
         patch.WriteVarint32(EnsemblePatchHeader::kVersion) &&
         patch.WriteVarint32(CalculateChecksum(oldData, oldSize)) &&
         patch.WriteVarint32(CalculateChecksum(newData, newSize)) &&
         patch.WriteSizeVarint32(ensemble.Length()) &&
         WriteLzma2Block(bodyBytes.Data(), bodyBytes.Length(), patch, UINT32_MAX, bodyTuning);
    return ok ? kPatchOk : kStreamError;
}

PatchStatus Verify(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                   const ByteSink &patch)
{
    ByteSink result;
    const PatchStatus status =
        ApplyEnsemblePatchToBuffer(oldData, oldSize, patch.Data(), patch.Length(), result);
    if (status != kPatchOk)
        return status;
    if (result.Length() != newSize || (newSize != 0 && std::memcmp(result.Data(), newData, newSize) != 0))
        return kChecksumMismatch;
    return kPatchOk;
}

} // namespace

PatchStatus GenerateEnsemblePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                                  size_t newSize, ByteSink &patch, EnsemblePatchSummary *summary,
                                  EnsemblePatchChoice choice)
{
    // Diff positions are signed 32-bit.
    if (oldSize >= kMaxDiffInput || newSize >= kMaxDiffInput)
        return kStreamError;
    const std::vector<Element> oldElements = FindElements(oldData, oldSize);
    const std::vector<Element> newElements = FindElements(newData, newSize);
    const std::vector<Pair> pairs = PairElements(oldElements, newElements, oldSize);
    EnsemblePatchSummary report;
    report.programStreamDetail = summary != nullptr && summary->programStreamDetail;
    report.oldElements = oldElements.size();
    report.newElements = newElements.size();

    ByteSink candidate;
    PatchStatus status = WritePatch(oldData, oldSize, newData, newSize, pairs, candidate, &report);
    if (status == kPatchOk)
        status = Verify(oldData, oldSize, newData, newSize, candidate);
    if (!pairs.empty() && (status != kPatchOk || choice == EnsemblePatchChoice::kSmaller)) {
        // The final diff alone always applies, and where the executables
        // changed beyond what their programs capture it is also the smaller
        // patch: hand out whichever is smaller, and never one that does not
        // apply. A fast estimate first spares making a plain diff that is
        // clearly larger (on the corpus the estimate is up to a third above it).
        report.ensemblePatchSize = status == kPatchOk ? candidate.Length() : 0;
        bool worthMaking = status != kPatchOk;
        DiffSteps plainSteps;
        if (!worthMaking) {
            EnsemblePatchSummary estimateReport;
            ByteSink estimate;
            worthMaking = WritePatch(oldData, oldSize, newData, newSize, {}, estimate, &estimateReport, true,
                                     &plainSteps) != kPatchOk ||
                          estimate.Length() < candidate.Length() * 3 / 2;
        }
        if (worthMaking) {
            EnsemblePatchSummary plainReport;
            ByteSink plain;
            PatchStatus plainStatus =
                WritePatch(oldData, oldSize, newData, newSize, {}, plain, &plainReport, false, &plainSteps);
            const bool wanted = status != kPatchOk || plain.Length() < candidate.Length();
            // Only a plain diff that is handed out has to show that it applies.
            if (plainStatus == kPatchOk && wanted)
                plainStatus = Verify(oldData, oldSize, newData, newSize, plain);
            report.plainPatchSize = plainStatus == kPatchOk ? plain.Length() : 0;
            if (plainStatus == kPatchOk && wanted) {
                report.fellBack = status != kPatchOk;
                report.plainDiffChosen = status == kPatchOk;
                std::copy(plainReport.streamSizes, plainReport.streamSizes + 4, report.streamSizes);
                candidate.Clear();
                if (!candidate.Append(plain))
                    return kStreamError;
                status = kPatchOk;
            }
        }
    }
    if (status != kPatchOk)
        return status;
    report.pairs = pairs;
    if (summary != nullptr)
        *summary = report;
    return patch.Append(candidate) ? kPatchOk : kStreamError;
}

} // namespace vxpatch

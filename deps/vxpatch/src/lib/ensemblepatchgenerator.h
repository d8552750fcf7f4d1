#ifndef VXPATCH_ENSEMBLEPATCHGENERATOR_H
#define VXPATCH_ENSEMBLEPATCHGENERATOR_H

#include "executabletype.h"
#include "patchstatus.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxpatch {

class ByteSink;

// What went into one ensemble patch, for the maker's report.
struct EnsemblePatchSummary
{
    struct Pair
    {
        ExecutableType type = UNKNOWN;
        size_t oldOffset = 0;
        size_t oldLength = 0;
        size_t newOffset = 0;
        size_t newLength = 0;
    };
    // The executables paired; the patch holds them unless fellBack or plainDiffChosen.
    std::vector<Pair> pairs;
    size_t oldElements = 0;
    size_t newElements = 0;
    // Size of the body streams (element list, parameter diff, encoded-program
    // diff, final diff) before the body as a whole is compressed.
    size_t streamSizes[4] = {0, 0, 0, 0};
    // Filled only when `programStreamDetail` is set before the call: for each of
    // the encoded-program streams (ops, copy bytes, label indexes, label
    // addresses, ...) the new programs' bytes and the size of a diff of that
    // stream alone, which shows which part of the program diff is large.
    bool programStreamDetail = false;
    size_t programStreamNew[10] = {};
    size_t programStreamDiff[10] = {};
    // The element pairs did not survive verification and the patch fell back to a plain diff.
    bool fellBack = false;
    // Executables were paired, but the patch of the final diff alone was smaller and was taken.
    bool plainDiffChosen = false;
    // When executables were paired: the size of each of the two patches (0 for
    // one that failed, or for a plain diff not made since its estimate was clearly larger).
    size_t ensemblePatchSize = 0;
    size_t plainPatchSize = 0;
};

// Which patch GenerateEnsemblePatch hands out.
enum class EnsemblePatchChoice
{
    kSmaller,             // the smaller of the patch with the executables paired and the plain diff
    kPairedWhenItApplies, // the patch with the executables paired unless it does not verify
};

// Appends to `patch` an ensemble patch that turns `oldData` into `newData`.
// Executables found in both files are paired by type and size, disassembled
// and encoded; the new programs' labels take the indexes of the matching old
// labels, so that the diff of the encoded programs stays small when code
// moved. The patch is applied in memory before this returns: kPatchOk only
// when that reproduces `newData` exactly. A patch of the final diff alone (no
// elements) is taken instead when the element pairs fail that check and, with
// kSmaller, when it is smaller.
PatchStatus GenerateEnsemblePatch(const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                                  size_t newSize, ByteSink &patch, EnsemblePatchSummary *summary = nullptr,
                                  EnsemblePatchChoice choice = EnsemblePatchChoice::kSmaller);

} // namespace vxpatch

#endif

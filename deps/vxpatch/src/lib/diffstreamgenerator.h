#ifndef VXPATCH_DIFFSTREAMGENERATOR_H
#define VXPATCH_DIFFSTREAMGENERATOR_H

#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxpatch {

// How the control, diff and extra blocks of a diff stream are stored.
enum DiffStreamMethod
{
    kDiffMethodPlain = 0,       // three lengths, then the raw blocks
    kDiffMethodLzma2Blocks = 1, // one LZMA2 block per block
    kDiffMethodLzma2Whole = 2,  // one LZMA2 block around the plain layout
};

// Appends to `out` a diff stream that rebuilds `newData` from `oldData`, in the
// form ApplyDiffStream reads: with the "VXDIFF10" magic and the checksum of the
// new bytes when `withHeader` is set. Similar inputs give a diff whose blocks are
// mostly zero bytes, so that they compress to a fraction of the new bytes.
//
// Both inputs must be below 2 GiB (the format's positions are signed 32-bit).
// Returns false, with a line in the patcher log, on a bad method, an input too
// large or an allocation failure; `out` then holds a partial stream.
//
// Memory besides the inputs: a suffix array of 4 bytes per old byte while
// matching; afterwards the output, one uncompressed block of at most the new
// size and, for methods 1 and 2, the LZMA2 encoder.
//
// A candidate match must beat the current alignment by more than `minGain`
// bytes before the diff takes a new control step: a higher value keeps long
// approximate alignments, a lower one follows exact matches sooner.
constexpr int kDefaultMinGain = 8;
bool GenerateDiffStream(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                        int method, bool withHeader, ByteSink &out, int minGain = kDefaultMinGain);

// The same, matched once per value of `minGains` over one suffix array; the
// smallest resulting stream is appended to `out`.
bool GenerateSmallestDiffStream(const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                                size_t newSize, int method, bool withHeader, const std::vector<int> &minGains,
                                ByteSink &out);

// New bytes known to stand for old bytes, such as an executable whose
// reassembled form lies in the old bytes.
struct DiffAnchor
{
    size_t newStart;
    size_t oldStart;
    size_t length;
};

// The same without header, where the anchors (in ascending, non-overlapping
// new order) are taken as they are and only the new bytes between them are
// matched, against the first `searchSize` old bytes. No suffix array is built
// when the anchors cover all new bytes.
// With `estimate`, LZMA2 blocks are compressed fast, for a size that only
// tells whether the stream is worth making in earnest.
bool GenerateAnchoredDiffStream(const uint8_t *oldData, size_t oldSize, size_t searchSize,
                                const uint8_t *newData, size_t newSize,
                                const std::vector<DiffAnchor> &anchors, int method, ByteSink &out,
                                bool estimate = false);

// The control steps an anchored diff found, with the lengths of the diff and
// extra blocks they describe: matching costs more than writing, and the same
// steps may be written more than once, fast for an estimate and then in earnest.
struct DiffSteps
{
    ByteSink control;
    size_t diffLength = 0;
    size_t extraLength = 0;
    bool matched = false;
};

// The matching half of GenerateAnchoredDiffStream; false, with a line in the
// patcher log, on bad arguments or an allocation failure.
bool MatchAnchoredDiff(const uint8_t *oldData, size_t oldSize, size_t searchSize, const uint8_t *newData,
                       size_t newSize, const std::vector<DiffAnchor> &anchors, DiffSteps &steps);

// The writing half: the diff stream (without header) of steps matched over the
// same old and new bytes.
bool WriteDiffSteps(const DiffSteps &steps, const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                    size_t newSize, int method, ByteSink &out, bool estimate = false);

} // namespace vxpatch

#endif

#ifndef VXPATCH_DIFFSTREAM_H
#define VXPATCH_DIFFSTREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxpatch {

class ByteSink;
class ByteSource;
class SegmentedBytes;

// Rebuilds new bytes from `oldBytes` (its remaining bytes) by the diff stream at
// the patch cursor and appends them to `out`. With `withHeader` the stream starts
// with "VXDIFF10" and the checksum of the new bytes, which is verified. On
// success the patch cursor stands behind the stream's last block; on failure a
// line goes to the patcher log (for most faults) and `out` holds a partial result.
bool ApplyDiffStream(const ByteSource &oldBytes, ByteSource &patch, ByteSink &out, bool withHeader);
// The same with old bytes in pieces; they are read as one sequence.
bool ApplyDiffStream(const SegmentedBytes &oldBytes, ByteSource &patch, ByteSink &out, bool withHeader);
// The same for a stream without header whose old bytes are all of `bytes`,
// which then hold the new bytes (at most `maxNewSize` of them). Where the
// steps allow it the new bytes are built over the old ones, without a second
// buffer of the file's size. On failure `bytes` holds no usable result.
bool ApplyDiffStreamInPlace(ByteSink &bytes, ByteSource &patch, size_t maxNewSize);

// Old positions [start, end).
struct ByteRange
{
    uint64_t start;
    uint64_t end;
};

// The old bytes below `limit` that the diff stream (without header) at `patch`
// would read, as ascending, disjoint ranges: what has to be kept of them for
// applying it. Reads only the header and the control block. False when that
// cannot be told cheaply (method 2) or the control block is not sound, which
// applying the stream would then find out.
bool DiffStreamOldReads(ByteSource patch, uint64_t limit, std::vector<ByteRange> &ranges);

} // namespace vxpatch

#endif

#include "diffstreamgenerator.h"

#include "logmessage.h"
#include "lzmaioout.h"
#include "streams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <divsufsort.h>
#include <iterator>
#include <memory>
#include <new>

namespace vxpatch {

namespace {

// The applier decodes the diff and extra blocks as it goes, each with a window
// of the dictionary's size, instead of holding them whole. On executables a
// larger dictionary makes these blocks no smaller: their matches are near.
constexpr uint32_t kDiffBlockDictionary = 64u << 10;

// The diff bytes are long runs of zeros: matches up to the longest LZMA length
// make the diff blocks of the corpus patches 3 to 10% smaller, for about twice
// the encoding time.
constexpr uint32_t kLongestNiceLength = 273;

// Literal coding per block, measured on the executable corpus (together about
// 1% of a patch): the control varints need little literal context, and the
// diff bytes are mostly zeros whose value does not depend on the byte before.
// The extra bytes are new code and data: the large blocks of x86-64 pairs do
// best with the defaults (without position bits those patches grow by up to
// 2%), the others with little literal context and no position bits (up to 2%
// smaller). Up to kTriedExtraLength both are tried and the smaller is kept;
// beyond it (where on the corpus the defaults always won) the second encoding
// would add a second or more to the making of a patch.
//
// A long run of zeros in a diff block goes into chunks that decode as block
// copies once it is long enough that the time saved applying outweighs the
// bytes it adds. The data after the run starts a stream that learns its
// probabilities again, which costs the most where the run is surrounded by
// changes: from 256 KiB the applier runs at least 1.5 million instructions
// less, and the corpus patches grew by 8 to 50 bytes; shorter runs of the
// program diff made small patches up to 4.5% larger. An anchored diff (the
// final diff of an ensemble patch) stands for reassembled bytes and is zeros
// nearly throughout, so there a run pays from 64 KiB: on the three corpus
// pairs whose longest run was shorter than 256 KiB, each patch grew by 8 or 9
// bytes and applying it took 10 to 17% fewer instructions.
constexpr size_t kDiffZeroRunChunks = 256u << 10;
constexpr size_t kAnchoredDiffZeroRunChunks = 64u << 10;
const Lzma2Tuning kControlTuning{1, 0, 0};
const Lzma2Tuning kDiffTuning{0, 0, 0, kLongestNiceLength, false, kDiffZeroRunChunks};
const Lzma2Tuning kAnchoredDiffTuning{0, 0, 0, kLongestNiceLength, false, kAnchoredDiffZeroRunChunks};
const Lzma2Tuning kExtraTunings[] = {{3, 0, 2}, {1, 0, 0}};
constexpr size_t kTriedExtraLength = 256u << 10;

const char kDiffMagic[8] = {'V', 'X', 'D', 'I', 'F', 'F', '1', '0'};

// Match lengths from which the scan skips ahead instead of trying every start
// inside the match; keeps long repetitive regions from costing O(n * length).
const int64_t kLongMatch = 256;

// Equally long matches examined on each side when choosing among them.
const int kMaxCandidates = 16;

bool Fail(const char *message)
{
    LogError(message);
    return false;
}

// Length of the common prefix of a and b, both at least `limit` long.
int64_t CommonPrefix(const uint8_t *a, const uint8_t *b, int64_t limit)
{
    int64_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y)
            return n + __builtin_ctzll(x ^ y) / 8;
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Turns copy steps at absolute old positions into the control triples of a
// diff stream, whose seeks are relative, and counts the diff and extra bytes.
class ControlWriter
{
public:
    explicit ControlWriter(ByteSink &control) : m_control(control) {}

    // The next `copy` new bytes are old bytes from `oldStart` plus diff bytes,
    // followed by `extra` literal bytes.
    bool step(int64_t oldStart, int64_t copy, int64_t extra)
    {
        if (copy == 0) {
            // Nothing is read from the old bytes: the extra bytes join the previous step.
            m_pendingExtra += extra;
            m_extraLength += extra;
            return true;
        }
        if (m_hasPending || m_pendingExtra != 0 || oldStart != 0) {
            if (!writePending(oldStart))
                return false;
        }
        m_hasPending = true;
        m_pendingCopy = copy;
        m_pendingExtra = extra;
        m_oldEnd = oldStart + copy;
        m_diffLength += copy;
        m_extraLength += extra;
        return true;
    }

    bool finish() { return (!m_hasPending && m_pendingExtra == 0) || writePending(m_oldEnd); }

    size_t diffLength() const { return size_t(m_diffLength); }
    size_t extraLength() const { return size_t(m_extraLength); }

private:
    bool writePending(int64_t nextOldStart)
    {
        if (!m_control.WriteVarint32Signed(static_cast<int32_t>(m_pendingCopy)) ||
            !m_control.WriteVarint32Signed(static_cast<int32_t>(m_pendingExtra)) ||
            !m_control.WriteVarint32Signed(static_cast<int32_t>(nextOldStart - m_oldEnd)))
            return Fail("unable to allocate sink space");
        m_hasPending = false;
        m_pendingCopy = 0;
        m_pendingExtra = 0;
        return true;
    }

    ByteSink &m_control;
    bool m_hasPending = false;
    int64_t m_pendingCopy = 0;
    int64_t m_pendingExtra = 0;
    int64_t m_oldEnd = 0; // old position behind the pending step's copy
    int64_t m_diffLength = 0;
    int64_t m_extraLength = 0;
};

// Finds the control steps of a diff by suffix-array matching: exact matches of
// the new bytes in the old ones, grown forwards and backwards over stretches
// where more than half of the bytes agree, so that small edits inside moved or
// shifted code end up as diff bytes rather than extra bytes. Matches are
// searched in the first `searchSize` old bytes only; extensions may use all.
class Matcher
{
public:
    Matcher(const uint8_t *oldData, int64_t oldSize, int64_t searchSize, const uint8_t *newData)
        : m_old(oldData), m_oldSize(oldSize), m_searchSize(searchSize), m_new(newData)
    {
    }

    bool sort()
    {
        if (m_searchSize > 0) {
            m_suffixes.reset(new (std::nothrow) saidx_t[m_searchSize]);
            if (!m_suffixes)
                return Fail("unable to allocate suffix array");
            if (divsufsort(m_old, m_suffixes.get(), static_cast<saidx_t>(m_searchSize)) != 0)
                return Fail("could not sort old data");
        }
        return true;
    }

    void release() { m_suffixes.reset(); }

    // Writes the steps that rebuild the new bytes [begin, end), starting from
    // the alignment at old position `lastPos`. `sort` must have succeeded.
    // A candidate match must beat the current alignment by more than
    // `minGain` bytes before a new control step is taken.
    bool run(int64_t begin, int64_t end, int64_t lastPos, int64_t minGain, ControlWriter &writer)
    {
        m_newSize = end;
        int64_t scan = begin, len = 0, pos = 0;
        int64_t lastScan = begin, lastOffset = lastPos - begin;
        while (scan < m_newSize) {
            int64_t oldScore = 0; // bytes in [scan, covered) that agree at lastOffset
            int64_t covered = scan += len;
            for (; scan < m_newSize; ++scan) {
                len = longestMatch(scan, scan + lastOffset, pos);
                for (; covered < scan + len; ++covered)
                    oldScore += agrees(covered, lastOffset);
                if ((len == oldScore && len != 0) || len > oldScore + minGain)
                    break;
                oldScore -= agrees(scan, lastOffset);
                if (len >= kLongMatch) {
                    // The current alignment is about as good over this match:
                    // skip half of it, keeping oldScore the count over [scan, covered).
                    for (int64_t stop = scan + len / 2; scan + 1 < stop; ++scan)
                        oldScore -= agrees(scan + 1, lastOffset);
                }
            }
            if (len == oldScore && scan != m_newSize)
                continue;

            int64_t forward = forwardExtension(lastScan, lastPos, scan);
            int64_t backward = scan < m_newSize ? backwardExtension(lastScan, scan, pos) : 0;
            if (lastScan + forward > scan - backward)
                resolveOverlap(lastScan, lastPos, scan, pos, forward, backward);

            if (!writer.step(lastPos, forward, (scan - backward) - (lastScan + forward)))
                return false;
            lastScan = scan - backward;
            lastPos = pos - backward;
            lastOffset = pos - scan;
        }
        return true;
    }

private:
    int agrees(int64_t newPos, int64_t offset) const
    {
        const int64_t oldPos = newPos + offset;
        return oldPos >= 0 && oldPos < m_oldSize && m_old[oldPos] == m_new[newPos];
    }

    // Longest prefix of the new bytes at `at` found in the old bytes; its old
    // position goes to `pos`. The longest match is next to where the target
    // would sort among the old suffixes. Of several equally long matches the
    // one nearest to `preferred` wins: it keeps seeks short and diff runs
    // aligned, which compresses better.
    int64_t longestMatch(int64_t at, int64_t preferred, int64_t &pos) const
    {
        pos = 0;
        if (m_searchSize == 0)
            return 0;
        const uint8_t *target = m_new + at;
        const int64_t targetSize = m_newSize - at;
        int64_t lo = 0, hi = m_searchSize;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            const int64_t suffix = m_suffixes[mid];
            const int64_t suffixSize = m_searchSize - suffix;
            const int cmp = std::memcmp(m_old + suffix, target, std::min(suffixSize, targetSize));
            if (cmp < 0 || (cmp == 0 && suffixSize < targetSize))
                lo = mid + 1;
            else
                hi = mid;
        }
        int64_t best = 0, bestIndex = -1;
        for (int64_t i = lo - 1; i <= lo; ++i) {
            if (i < 0 || i >= m_searchSize)
                continue;
            const int64_t n = matchAt(i, target, targetSize);
            if (n > best) {
                best = n;
                bestIndex = i;
            }
        }
        if (bestIndex < 0)
            return 0;
        pos = m_suffixes[bestIndex];
        // Suffixes sharing the match lie next to each other in the array.
        for (int direction : {-1, 1}) {
            int64_t i = bestIndex + direction;
            for (int tried = 0; tried < kMaxCandidates && i >= 0 && i < m_searchSize;
                 ++tried, i += direction) {
                if (matchAt(i, target, targetSize) < best)
                    break;
                if (std::llabs(m_suffixes[i] - preferred) < std::llabs(pos - preferred))
                    pos = m_suffixes[i];
            }
        }
        return best;
    }

    int64_t matchAt(int64_t index, const uint8_t *target, int64_t targetSize) const
    {
        const int64_t suffix = m_suffixes[index];
        return CommonPrefix(m_old + suffix, target, std::min(m_searchSize - suffix, targetSize));
    }

    // Length after lastScan/lastPos over which the alignment keeps more than
    // half of the bytes equal, maximising (equal bytes * 2 - length).
    int64_t forwardExtension(int64_t lastScan, int64_t lastPos, int64_t scan) const
    {
        int64_t equal = 0, bestScore = 0, best = 0;
        for (int64_t i = 0; lastScan + i < scan && lastPos + i < m_oldSize;) {
            equal += m_old[lastPos + i] == m_new[lastScan + i];
            ++i;
            if (equal * 2 - i > bestScore * 2 - best) {
                bestScore = equal;
                best = i;
            }
        }
        return best;
    }

    // The same rule backwards from the match at scan/pos, not below lastScan.
    int64_t backwardExtension(int64_t lastScan, int64_t scan, int64_t pos) const
    {
        int64_t equal = 0, bestScore = 0, best = 0;
        for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
            equal += m_old[pos - i] == m_new[scan - i];
            if (equal * 2 - i > bestScore * 2 - best) {
                bestScore = equal;
                best = i;
            }
        }
        return best;
    }

    // Both extensions claim the same new bytes: split them where the bytes
    // agree best with their own alignment.
    void resolveOverlap(int64_t lastScan, int64_t lastPos, int64_t scan, int64_t pos, int64_t &forward,
                        int64_t &backward) const
    {
        const int64_t overlap = (lastScan + forward) - (scan - backward);
        int64_t score = 0, bestScore = 0, split = 0;
        for (int64_t i = 0; i < overlap; ++i) {
            score += m_new[lastScan + forward - overlap + i] == m_old[lastPos + forward - overlap + i];
            score -= m_new[scan - backward + i] == m_old[pos - backward + i];
            if (score > bestScore) {
                bestScore = score;
                split = i + 1;
            }
        }
        forward += split - overlap;
        backward -= split;
    }

    const uint8_t *m_old;
    int64_t m_oldSize;
    int64_t m_searchSize;
    const uint8_t *m_new;
    int64_t m_newSize = 0; // end of the new range being matched
    std::unique_ptr<saidx_t[]> m_suffixes;
};

// Replays the control triples and writes the diff bytes (new minus old, modulo
// 256) or the extra bytes they describe.
bool WriteBlockFromControl(const ByteSink &control, const uint8_t *oldData, const uint8_t *newData,
                           bool diffBytes, ByteSink &out)
{
    ByteSource steps;
    steps.Init(control);
    int64_t oldPos = 0, newPos = 0;
    uint8_t chunk[64 * 1024];
    int32_t d, e, s;
    while (steps.ReadVarint32Signed(d) && steps.ReadVarint32Signed(e) && steps.ReadVarint32Signed(s)) {
        if (diffBytes) {
            for (int64_t done = 0; done < d;) {
                const int64_t n = std::min<int64_t>(d - done, sizeof chunk);
                for (int64_t i = 0; i < n; ++i)
                    chunk[i] = static_cast<uint8_t>(newData[newPos + done + i] - oldData[oldPos + done + i]);
                if (!out.Write(chunk, static_cast<size_t>(n)))
                    return Fail("unable to allocate sink space");
                done += n;
            }
        } else if (!out.Write(newData + newPos + d, static_cast<size_t>(e))) {
            return Fail("unable to allocate sink space");
        }
        newPos += static_cast<int64_t>(d) + e;
        oldPos += static_cast<int64_t>(d) + s;
    }
    return true;
}

// The method 0 layout: three lengths, then the control, diff and extra bytes.
bool WritePlainBlocks(const ByteSink &control, size_t diffLength, size_t extraLength, const uint8_t *oldData,
                      const uint8_t *newData, ByteSink &out)
{
    if (!out.WriteSizeVarint32(control.Length()) || !out.WriteSizeVarint32(diffLength) ||
        !out.WriteSizeVarint32(extraLength) || !out.Reserve(control.Length() + diffLength + extraLength) ||
        !out.Write(control.Data(), control.Length()))
        return Fail("unable to allocate sink space");
    return WriteBlockFromControl(control, oldData, newData, true, out) &&
           WriteBlockFromControl(control, oldData, newData, false, out);
}

// Writes the diff stream for the control steps found, its diff block compressed
// with `diffTuning`. With `estimate`, the blocks are compressed fast: the size
// then only ranks candidates.
bool WriteDiffStream(const ByteSink &control, size_t diffLength, size_t extraLength, const uint8_t *oldData,
                     const uint8_t *newData, size_t newSize, int method, bool withHeader,
                     const Lzma2Tuning &diffTuning, ByteSink &out, bool estimate = false)
{
    auto tuned = [estimate](Lzma2Tuning tuning) {
        tuning.fast = estimate;
        return tuning;
    };
    if (withHeader) {
        if (!out.Write(reinterpret_cast<const uint8_t *>(kDiffMagic), sizeof kDiffMagic) ||
            !out.WriteVarint32(CalculateChecksum(newData, newSize)))
            return Fail("unable to allocate sink space");
    }
    const uint8_t methodByte = static_cast<uint8_t>(method);
    if (!out.Write(&methodByte, 1) || !out.WriteSizeVarint32(newSize))
        return Fail("unable to allocate sink space");

    switch (method) {
    case kDiffMethodPlain:
        return WritePlainBlocks(control, diffLength, extraLength, oldData, newData, out);
    case kDiffMethodLzma2Blocks: {
        if (!WriteLzma2Block(control.Data(), control.Length(), out, kDiffBlockDictionary,
                             tuned(kControlTuning)))
            return false;
        // One block at a time, so that only one of them is in memory.
        for (bool diffBytes : {true, false}) {
            ByteSink block;
            if (!block.Reserve(diffBytes ? diffLength : extraLength))
                return Fail("unable to allocate sink space");
            if (!WriteBlockFromControl(control, oldData, newData, diffBytes, block))
                return false;
            if (diffBytes) {
                if (!WriteLzma2Block(block.Data(), block.Length(), out, kDiffBlockDictionary,
                                     tuned(diffTuning)))
                    return false;
                continue;
            }
            ByteSink smallest;
            const size_t tried = block.Length() <= kTriedExtraLength ? std::size(kExtraTunings) : 1;
            for (size_t i = 0; i < tried; ++i) {
                const Lzma2Tuning &tuning = kExtraTunings[i];
                ByteSink candidate;
                if (!WriteLzma2Block(block.Data(), block.Length(), candidate, kDiffBlockDictionary,
                                     tuned(tuning)))
                    return false;
                if (smallest.Length() == 0 || candidate.Length() < smallest.Length()) {
                    smallest.Clear();
                    if (!smallest.Append(candidate))
                        return Fail("unable to allocate sink space");
                }
            }
            if (!out.Append(smallest))
                return Fail("unable to allocate sink space");
        }
        return true;
    }
    default: {
        ByteSink plain;
        return WritePlainBlocks(control, diffLength, extraLength, oldData, newData, plain) &&
               WriteLzma2Block(plain.Data(), plain.Length(), out);
    }
    }
}

bool CheckArguments(size_t oldSize, size_t newSize, int method)
{
    if (method < kDiffMethodPlain || method > kDiffMethodLzma2Whole)
        return Fail("Invalid compression method");
    // divsufsort indexes with int32 and the applier's old position is int32.
    if (oldSize > static_cast<size_t>(INT32_MAX) || newSize > static_cast<size_t>(INT32_MAX))
        return Fail("diff input too large");
    return true;
}

} // namespace

bool GenerateDiffStream(const uint8_t *oldData, size_t oldSize, const uint8_t *newData, size_t newSize,
                        int method, bool withHeader, ByteSink &out, int minGain)
{
    return GenerateSmallestDiffStream(oldData, oldSize, newData, newSize, method, withHeader, {minGain}, out);
}

bool GenerateSmallestDiffStream(const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                                size_t newSize, int method, bool withHeader, const std::vector<int> &minGains,
                                ByteSink &out)
{
    if (!CheckArguments(oldSize, newSize, method) || minGains.empty())
        return false;
    Matcher matcher(oldData, int64_t(oldSize), int64_t(oldSize), newData);
    if (!matcher.sort())
        return false;
    // The candidates are ranked by a fast compression; only the best one is
    // compressed in earnest.
    ByteSink bestControl;
    size_t bestDiff = 0, bestExtra = 0, bestEstimate = SIZE_MAX;
    for (int minGain : minGains) {
        ByteSink control;
        ControlWriter writer(control);
        if (!matcher.run(0, int64_t(newSize), 0, minGain, writer) || !writer.finish())
            return false;
        size_t estimate = 0;
        if (minGains.size() > 1) {
            ByteSink diff;
            if (!WriteDiffStream(control, writer.diffLength(), writer.extraLength(), oldData, newData,
                                 newSize, method, withHeader, kDiffTuning, diff, true))
                return false;
            estimate = diff.Length();
        }
        if (estimate < bestEstimate) {
            bestControl.Clear();
            if (!bestControl.Append(control))
                return Fail("unable to allocate sink space");
            bestDiff = writer.diffLength();
            bestExtra = writer.extraLength();
            bestEstimate = estimate;
        }
    }
    matcher.release();
    return WriteDiffStream(bestControl, bestDiff, bestExtra, oldData, newData, newSize, method, withHeader,
                           kDiffTuning, out);
}

bool MatchAnchoredDiff(const uint8_t *oldData, size_t oldSize, size_t searchSize, const uint8_t *newData,
                       size_t newSize, const std::vector<DiffAnchor> &anchors, DiffSteps &steps)
{
    if (!CheckArguments(oldSize, newSize, kDiffMethodPlain) || searchSize > oldSize)
        return false;
    size_t gaps = 0, position = 0;
    for (const DiffAnchor &anchor : anchors) {
        if (anchor.newStart < position || anchor.length > newSize - anchor.newStart ||
            anchor.oldStart > oldSize || anchor.length > oldSize - anchor.oldStart)
            return Fail("diff anchors out of order");
        gaps += anchor.newStart - position;
        position = anchor.newStart + anchor.length;
    }
    gaps += newSize - position;

    steps.control.Clear();
    ControlWriter writer(steps.control);
    // Without bytes between the anchors there is nothing to search for.
    Matcher matcher(oldData, int64_t(oldSize), gaps > 0 ? int64_t(searchSize) : 0, newData);
    if (!matcher.sort())
        return false;
    int64_t newPosition = 0, oldPosition = 0;
    for (const DiffAnchor &anchor : anchors) {
        if ((int64_t(anchor.newStart) > newPosition &&
             !matcher.run(newPosition, int64_t(anchor.newStart), oldPosition, kDefaultMinGain, writer)) ||
            !writer.step(int64_t(anchor.oldStart), int64_t(anchor.length), 0))
            return false;
        newPosition = int64_t(anchor.newStart + anchor.length);
        oldPosition = int64_t(anchor.oldStart + anchor.length);
    }
    if ((newPosition < int64_t(newSize) &&
         !matcher.run(newPosition, int64_t(newSize), oldPosition, kDefaultMinGain, writer)) ||
        !writer.finish())
        return false;
    steps.diffLength = writer.diffLength();
    steps.extraLength = writer.extraLength();
    steps.matched = true;
    return true;
}

bool WriteDiffSteps(const DiffSteps &steps, const uint8_t *oldData, size_t oldSize, const uint8_t *newData,
                    size_t newSize, int method, ByteSink &out, bool estimate)
{
    if (!steps.matched || !CheckArguments(oldSize, newSize, method))
        return false;
    return WriteDiffStream(steps.control, steps.diffLength, steps.extraLength, oldData, newData, newSize,
                           method, false, kAnchoredDiffTuning, out, estimate);
}

bool GenerateAnchoredDiffStream(const uint8_t *oldData, size_t oldSize, size_t searchSize,
                                const uint8_t *newData, size_t newSize,
                                const std::vector<DiffAnchor> &anchors, int method, ByteSink &out,
                                bool estimate)
{
    DiffSteps steps;
    return CheckArguments(oldSize, newSize, method) &&
           MatchAnchoredDiff(oldData, oldSize, searchSize, newData, newSize, anchors, steps) &&
           WriteDiffSteps(steps, oldData, oldSize, newData, newSize, method, out, estimate);
}

} // namespace vxpatch

#include "diffstream.h"

#include "logmessage.h"
#include "lzma2blockdecoder.h"
#include "segmentedbytes.h"
#include "streams.h"

#include <algorithm>
#include <cstring>

namespace vxpatch {

namespace {

const char kMagic[8] = {'V', 'X', 'D', 'I', 'F', 'F', '1', '0'};
// Scratch room for the bytes of a block that the control block leaves unused.
constexpr size_t kDrainStep = 64 * 1024;

// The control, diff and extra blocks laid out one after the other behind their lengths.
bool splitPlainBlocks(ByteSource &source, ByteSource &control, ByteSource &diff, ByteSource &extra)
{
    uint32_t controlLength;
    uint32_t diffLength;
    uint32_t extraLength;
    if (!source.ReadVarint32(controlLength) || !source.ReadVarint32(diffLength) ||
        !source.ReadVarint32(extraLength))
        return false;
    if (uint64_t(controlLength) + diffLength + extraLength > source.Remaining())
        return false;
    return source.ShareSubstream(controlLength, control) && source.ShareSubstream(diffLength, diff) &&
           source.ShareSubstream(extraLength, extra);
}

// The diff or the extra block: bytes at hand, or an LZMA2 block decoded as its
// bytes are asked for, so that a block as large as the file it builds is never
// held in full next to that file.
class DiffBlock
{
public:
    void Init(const ByteSource &bytes) { m_plain = bytes; }
    bool InitLzma2(ByteSource &patch)
    {
        ByteSource block;
        if (!ShareLzma2Block(patch, block) || !m_decoder.ReadHeader(block) ||
            !m_decoder.Begin(block.Position(), block.End()))
            return false;
        m_compressed = true;
        return true;
    }

    uint64_t Remaining() const { return m_compressed ? m_decoder.remaining() : m_plain.Remaining(); }
    bool Plain() const { return !m_compressed; }
    // The next n bytes of a plain block (at most Remaining()), which it moves past.
    const uint8_t *TakePlain(size_t n)
    {
        const uint8_t *bytes = m_plain.Position();
        m_plain.Skip(n);
        return bytes;
    }
    // Appends the next n bytes (at most Remaining()) to `out`.
    bool AppendTo(ByteSink &out, size_t n)
    {
        if (!m_compressed)
            return out.Write(m_plain.Position(), n) && m_plain.Skip(n);
        return out.Reserve(n) && m_decoder.Decode(out.Data() + out.Length(), n) && out.Commit(n);
    }
    // A compressed block must decode to its end, used or not.
    bool Finish()
    {
        if (!m_compressed)
            return true;
        uint8_t scratch[kDrainStep];
        while (m_decoder.remaining() != 0) {
            if (!m_decoder.Decode(scratch, std::min<size_t>(sizeof scratch, m_decoder.remaining())))
                return false;
        }
        return m_decoder.Finish();
    }

private:
    bool m_compressed = false;
    ByteSource m_plain;
    Lzma2BlockDecoder m_decoder;
};

struct DiffStreamHeader
{
    uint32_t checksum = 0; // of the new bytes, when the stream has a header
    uint8_t method = 0;
    uint32_t newSize = 0;
};

bool readHeader(ByteSource &patch, bool withHeader, DiffStreamHeader &header)
{
    if (withHeader) {
        char magic[sizeof kMagic];
        if (!patch.Read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
            LogError("Corrupt patch header");
            return false;
        }
        if (!patch.ReadVarint32(header.checksum)) {
            LogError("Could not read crc");
            return false;
        }
    }
    if (!patch.Read(&header.method, 1))
        return false;
    if (header.method > 2) {
        LogError("Invalid compression method");
        return false;
    }
    return patch.ReadVarint32(header.newSize);
}

// The control, diff and extra blocks of a stream, ready to be read in step
// whatever the method stored them as. Not to be moved once read: the sources
// may point into the decoded blocks held here.
class DiffStreamBlocks
{
public:
    bool Read(ByteSource &patch, uint8_t method)
    {
        ByteSource diffBytes;
        ByteSource extraBytes;
        if (method == 0) {
            if (!splitPlainBlocks(patch, control, diffBytes, extraBytes))
                return false;
        } else if (method == 1) {
            if (!patch.ReadLzma2Block(m_controlBytes) || !diff.InitLzma2(patch) || !extra.InitLzma2(patch))
                return false;
            control.Init(m_controlBytes);
            return true;
        } else {
            if (!patch.ReadLzma2Block(m_plainBytes))
                return false;
            ByteSource plain(m_plainBytes.Data(), m_plainBytes.Length());
            if (!splitPlainBlocks(plain, control, diffBytes, extraBytes))
                return false;
        }
        diff.Init(diffBytes);
        extra.Init(extraBytes);
        return true;
    }

    ByteSource control;
    DiffBlock diff;
    DiffBlock extra;

private:
    // Decoded blocks held whole while the diff is applied: the control block
    // of method 1, which is small, and everything of method 2.
    ByteSink m_controlBytes;
    ByteSink m_plainBytes;
};

// Where the steps of a diff put their bytes: appended to a sink, with the old
// bytes read from elsewhere.
class AppendingSteps
{
public:
    AppendingSteps(const SegmentedBytes &oldBytes, DiffStreamBlocks &blocks, ByteSink &out)
        : m_old(oldBytes), m_blocks(blocks), m_out(out), m_base(out.Length())
    {
    }
    // Every new byte comes from the diff or the extra block, so a larger size
    // cannot be met; reserving it would only let a forged size allocate memory.
    bool Begin(uint32_t newSize)
    {
        if (newSize > m_out.RoomBeforeLimit()) {
            LogError("new size above the limit");
            return false;
        }
        const uint64_t reachable = m_blocks.diff.Remaining() + m_blocks.extra.Remaining();
        return m_out.ReserveToFill(size_t(std::min<uint64_t>(newSize, reachable)));
    }
    bool Run(uint64_t produced, uint64_t oldPosition, size_t d)
    {
        if (!m_blocks.diff.AppendTo(m_out, d))
            return false;
        return m_old.AddTo(m_out.Data() + m_base + produced, oldPosition, d);
    }
    bool Extra(uint64_t, size_t e) { return m_blocks.extra.AppendTo(m_out, e); }

private:
    const SegmentedBytes &m_old;
    DiffStreamBlocks &m_blocks;
    ByteSink &m_out;
    const size_t m_base;
};

// The steps of a diff whose new bytes are built over its old bytes, in one
// buffer; the diff and extra blocks must be plain bytes, and no step may read
// old bytes from before the place its new bytes go (appliesInPlace).
class InPlaceSteps
{
public:
    InPlaceSteps(uint8_t *bytes, DiffStreamBlocks &blocks) : m_bytes(bytes), m_blocks(blocks) {}
    bool Run(uint64_t produced, uint64_t oldPosition, size_t d)
    {
        uint8_t *to = m_bytes + produced;
        std::memmove(to, m_bytes + oldPosition, d);
        const uint8_t *diff = m_blocks.diff.TakePlain(d);
        for (size_t i = 0; i < d; ++i)
            to[i] = uint8_t(to[i] + diff[i]);
        return true;
    }
    bool Extra(uint64_t produced, size_t e)
    {
        if (e != 0)
            std::memcpy(m_bytes + produced, m_blocks.extra.TakePlain(e), e);
        return true;
    }

private:
    uint8_t *m_bytes;
    DiffStreamBlocks &m_blocks;
};

// Produces newSize bytes through `steps`: runs of old bytes plus diff bytes,
// then extra bytes, as the control triples say.
template <typename Steps>
bool copyByControl(uint64_t oldSize, DiffStreamBlocks &blocks, uint32_t newSize, Steps &steps)
{
    uint64_t produced = 0;
    int32_t oldPosition = 0;
    while (produced < newSize) {
        int32_t d;
        int32_t e;
        int32_t s;
        if (!blocks.control.ReadVarint32Signed(d) || !blocks.control.ReadVarint32Signed(e) ||
            !blocks.control.ReadVarint32Signed(s)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (d < 0 || uint64_t(d) > blocks.diff.Remaining() || produced + uint64_t(d) > newSize)
            return false;
        if (oldPosition < 0 || uint64_t(oldPosition) + uint64_t(d) > oldSize)
            return false;
        if (!steps.Run(produced, uint64_t(oldPosition), size_t(d)))
            return false;
        produced += uint64_t(d);

        if (int64_t(produced) + e > int64_t(newSize)) {
            LogError("Corrupt patch");
            return false;
        }
        if (e < 0 || uint64_t(e) > blocks.extra.Remaining() || !steps.Extra(produced, size_t(e)))
            return false;
        produced += uint64_t(e);
        oldPosition = int32_t(uint32_t(oldPosition) + uint32_t(d) + uint32_t(s));
    }
    return blocks.diff.Finish() && blocks.extra.Finish();
}

// Walks the control triples of a diff that makes newSize bytes, handing
// `visit` each step's new position, old position and length of old bytes read;
// `visit` stops the walk by returning false. Checks only what the walk needs:
// a block that ends early or a negative length says false, and the applying
// pass reports it.
template <typename Visit> bool walkControl(ByteSource control, uint32_t newSize, Visit visit)
{
    uint64_t produced = 0;
    int32_t oldPosition = 0;
    while (produced < newSize) {
        int32_t d;
        int32_t e;
        int32_t s;
        if (!control.ReadVarint32Signed(d) || !control.ReadVarint32Signed(e) ||
            !control.ReadVarint32Signed(s) || d < 0 || e < 0 || !visit(produced, oldPosition, uint32_t(d)))
            return false;
        produced += uint64_t(d) + uint64_t(e);
        oldPosition = int32_t(uint32_t(oldPosition) + uint32_t(d) + uint32_t(s));
    }
    return true;
}

// True when every step reads its old bytes at or after the place its new bytes
// go, so that building the new bytes over the old ones never overwrites an old
// byte before it is read.
bool appliesInPlace(ByteSource control, uint32_t newSize)
{
    return walkControl(control, newSize, [](uint64_t produced, int32_t oldPosition, uint32_t d) {
        return d == 0 || int64_t(oldPosition) >= int64_t(produced);
    });
}

} // namespace

bool DiffStreamOldReads(ByteSource patch, uint64_t limit, std::vector<ByteRange> &ranges)
{
    ranges.clear();
    DiffStreamHeader header;
    // Method 2 holds the control block inside the one block of everything:
    // decoding it here would cost as much as applying the diff.
    if (!readHeader(patch, false, header) || header.method == 2)
        return false;
    ByteSource control;
    ByteSink controlBytes;
    if (header.method == 0) {
        ByteSource diff;
        ByteSource extra;
        if (!splitPlainBlocks(patch, control, diff, extra))
            return false;
    } else {
        if (!patch.ReadLzma2Block(controlBytes))
            return false;
        control.Init(controlBytes);
    }
    const bool sound = walkControl(control, header.newSize, [&](uint64_t, int32_t oldPosition, uint32_t d) {
        if (d == 0 || oldPosition < 0 || uint64_t(oldPosition) >= limit)
            return true;
        const uint64_t start = uint64_t(oldPosition);
        const uint64_t end = std::min<uint64_t>(start + d, limit);
        if (!ranges.empty() && ranges.back().end >= start && ranges.back().start <= start)
            ranges.back().end = std::max(ranges.back().end, end);
        else
            ranges.push_back({start, end});
        return true;
    });
    if (!sound)
        return false;
    // Steps may go back: order the ranges and merge those that touch.
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    size_t merged = 0;
    for (const ByteRange &range : ranges) {
        if (merged != 0 && range.start <= ranges[merged - 1].end)
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, range.end);
        else
            ranges[merged++] = range;
    }
    ranges.resize(merged);
    return true;
}

bool ApplyDiffStream(const ByteSource &oldBytes, ByteSource &patch, ByteSink &out, bool withHeader)
{
    SegmentedBytes old;
    return old.Append(oldBytes.Position(), oldBytes.Remaining()) &&
           ApplyDiffStream(old, patch, out, withHeader);
}

bool ApplyDiffStream(const SegmentedBytes &oldBytes, ByteSource &patch, ByteSink &out, bool withHeader)
{
    DiffStreamHeader header;
    DiffStreamBlocks blocks;
    const size_t base = out.Length();
    if (!readHeader(patch, withHeader, header) || !blocks.Read(patch, header.method))
        return false;
    AppendingSteps steps(oldBytes, blocks, out);
    if (!steps.Begin(header.newSize) || !copyByControl(oldBytes.size(), blocks, header.newSize, steps))
        return false;
    if (withHeader && CalculateChecksum(out.Data() + base, out.Length() - base) != header.checksum) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

bool ApplyDiffStreamInPlace(ByteSink &bytes, ByteSource &patch, size_t maxNewSize)
{
    DiffStreamHeader header;
    DiffStreamBlocks blocks;
    if (!readHeader(patch, false, header) || !blocks.Read(patch, header.method))
        return false;
    const size_t oldSize = bytes.Length();
    // A size that the blocks cannot fill fails in the usual pass, before it allocates.
    const bool inPlace = header.newSize <= maxNewSize && blocks.diff.Plain() && blocks.extra.Plain() &&
                         header.newSize <= blocks.diff.Remaining() + blocks.extra.Remaining() &&
                         appliesInPlace(blocks.control, header.newSize);
    if (inPlace) {
        if (header.newSize > oldSize && !bytes.ReserveToFill(header.newSize - oldSize))
            return false;
        InPlaceSteps steps(bytes.Data(), blocks);
        return copyByControl(oldSize, blocks, header.newSize, steps) && bytes.SetLength(header.newSize);
    }
    SegmentedBytes old;
    ByteSink rebuilt;
    rebuilt.SetLimit(maxNewSize);
    AppendingSteps steps(old, blocks, rebuilt);
    if (!old.Append(bytes.Data(), oldSize) || !steps.Begin(header.newSize) ||
        !copyByControl(oldSize, blocks, header.newSize, steps))
        return false;
    bytes.Clear();
    return bytes.Append(rebuilt);
}

} // namespace vxpatch

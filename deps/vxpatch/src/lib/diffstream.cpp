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

// Appends newSize bytes to out: runs of old bytes plus diff bytes, then extra
// bytes, as the control triples say.
bool copyByControl(const SegmentedBytes &oldBytes, DiffStreamBlocks &blocks, uint32_t newSize, ByteSink &out)
{
    // Every new byte comes from the diff or the extra block, so a larger size
    // cannot be met; reserving it would only let a forged size allocate memory.
    const uint64_t reachable = blocks.diff.Remaining() + blocks.extra.Remaining();
    if (newSize > out.RoomBeforeLimit()) {
        LogError("new size above the limit");
        return false;
    }
    if (!out.Reserve(size_t(std::min<uint64_t>(newSize, reachable))))
        return false;

    const uint64_t oldSize = oldBytes.size();
    const size_t base = out.Length();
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
        if (!blocks.diff.AppendTo(out, size_t(d)))
            return false;
        if (!oldBytes.AddTo(out.Data() + base + produced, uint64_t(oldPosition), size_t(d)))
            return false;
        produced += uint64_t(d);

        if (int64_t(produced) + e > int64_t(newSize)) {
            LogError("Corrupt patch");
            return false;
        }
        if (e < 0 || uint64_t(e) > blocks.extra.Remaining() || !blocks.extra.AppendTo(out, size_t(e)))
            return false;
        produced += uint64_t(e);
        oldPosition = int32_t(uint32_t(oldPosition) + uint32_t(d) + uint32_t(s));
    }
    return blocks.diff.Finish() && blocks.extra.Finish();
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
    uint64_t produced = 0;
    int64_t oldPosition = 0;
    while (produced < header.newSize) {
        int32_t d;
        int32_t e;
        int32_t s;
        if (!control.ReadVarint32Signed(d) || !control.ReadVarint32Signed(e) ||
            !control.ReadVarint32Signed(s) || d < 0 || e < 0)
            return false;
        if (d > 0 && oldPosition >= 0 && uint64_t(oldPosition) < limit) {
            const uint64_t end = std::min<uint64_t>(uint64_t(oldPosition) + uint64_t(d), limit);
            if (!ranges.empty() && ranges.back().end >= uint64_t(oldPosition) &&
                ranges.back().start <= uint64_t(oldPosition))
                ranges.back().end = std::max(ranges.back().end, end);
            else
                ranges.push_back({uint64_t(oldPosition), end});
        }
        produced += uint64_t(d) + uint64_t(e);
        oldPosition = int32_t(uint32_t(oldPosition) + uint32_t(d) + uint32_t(s));
    }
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
    if (!readHeader(patch, withHeader, header) || !blocks.Read(patch, header.method) ||
        !copyByControl(oldBytes, blocks, header.newSize, out))
        return false;
    if (withHeader && CalculateChecksum(out.Data() + base, out.Length() - base) != header.checksum) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace vxpatch

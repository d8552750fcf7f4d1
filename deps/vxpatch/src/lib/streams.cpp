/*
 * Implements byte streams and stream sets. ByteSource is a cursor over borrowed bytes; on every
 * failed read the cursor stays where it was. ByteSink owns a growable buffer with a size limit; a
 * failed growth drops its bytes and sets a sticky failure until Clear. A serialized set is magic,
 * a count and that many varint32 lengths, followed by the streams back to back. ByteSinkSet writes
 * that layout and ByteSourceSet parses it. Nested sets keep their count and lengths at the front
 * of stream 0, written by WriteSet and read by ReadSet.
 */
#include "streams.h"

#include "logmessage.h"
#include "lzma2blockdecoder.h"
#include "pagebuffer.h"
#include "segmentedbytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vxpatch {

// ---------------------------------------------------------------- ByteSource

void ByteSource::Init(const void *data, size_t length)
{
    // Only the pointers are stored; the caller keeps the bytes alive for as long as the source
    // reads them.
    m_start = static_cast<const uint8_t *>(data);
    m_position = m_start;
    m_end = m_start + length;
}

void ByteSource::Init(const ByteSink &sink)
{
    Init(sink.Data(), sink.Length());
}

bool ByteSource::Read(void *destination, size_t n)
{
    // A short read fails without moving the cursor or touching the destination.
    if (n > Remaining())
        return false;
    // memcpy is skipped for zero bytes because either pointer may be null then.
    if (n != 0)
        std::memcpy(destination, m_position, n);
    m_position += n;
    return true;
}

bool ByteSource::ReadLongVarint32(uint32_t &value)
{
    // The loop works on a local pointer, so a truncated varint leaves the cursor in place.
    const uint8_t *p = m_position;
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
        if (p == m_end)
            return false;
        const uint8_t byte = *p++;
        if (i == 4) {
            // A 6th byte never follows; the bits of the 5th beyond 32 are dropped.
            if (byte & 0x80)
                return false;
            // The fifth byte lands at bit 28, so only its low four bits fit.
            result |= uint32_t(byte) << 28;
            break;
        }
        // Each byte carries seven bits, lowest group first: bytes 0x96 0x01 give 0x16 | 1 << 7 =
        // 150.
        result |= uint32_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            break;
    }
    value = result;
    m_position = p;
    return true;
}

bool ByteSource::ReadVarint32Signed(int32_t &value)
{
    uint32_t u;
    if (!ReadVarint32(u))
        return false;
    // Zigzag decoding: 1 gives -1, 2 gives 1, 3 gives -2.
    value = int32_t((u >> 1) ^ (0u - (u & 1)));
    return true;
}

bool ByteSource::Skip(size_t n)
{
    if (n > Remaining())
        return false;
    m_position += n;
    return true;
}

bool ByteSource::ShareSubstream(size_t n, ByteSource &out)
{
    if (n > Remaining())
        return false;
    // The substream points into the same bytes; nothing is copied.
    out.Init(m_position, n);
    m_position += n;
    return true;
}

bool ByteSource::ReadLzma2Block(ByteSink &out, size_t maxLength)
{
    Lzma2BlockDecoder decoder;
    if (!decoder.ReadHeader(*this))
        return false;
    // The declared size is checked against both the caller's bound and the sink's limit before
    // anything is allocated or decoded.
    if (decoder.unpackedSize() > std::min(maxLength, out.RoomBeforeLimit())) {
        LogError("unpacked size above the limit");
        return false;
    }
    // A forged size cannot make us allocate gigabytes up front.
    const size_t reservation =
        std::min<size_t>(decoder.unpackedSize(), Lzma2BlockDecoder::ExpansionBound(Remaining()));
    if (!out.ReserveToFill(reservation)) {
        LogError("unable to allocate sink space");
        return false;
    }
    // The decoder is given all of the remaining input.
    if (!decoder.Begin(m_position, m_end))
        return false;
    // This is the rollback point: a failed decode truncates the sink back to the bytes it held
    // before.
    const size_t start = out.Length();
    while (decoder.remaining() != 0) {
        // A failed growth drops the sink's bytes; the SDK reports it as out of memory.
        if (out.Length() == out.Capacity() && !out.Grow(out.Length() + 1, false)) {
            LogError("Error uncompressing data ", 2);
            return false;
        }
        // When the reservation was capped below the declared size, the loop grows the sink by
        // doubling and decodes into each new room.
        const size_t room = std::min<size_t>(decoder.remaining(), out.Capacity() - out.Length());
        if (!decoder.Decode(out.Data() + out.Length(), room)) {
            out.m_length = start;
            return false;
        }
        out.Commit(room);
    }
    if (!decoder.Finish()) {
        out.m_length = start;
        return false;
    }
    // The cursor moves past only the compressed bytes the decoder used, so data after the block
    // stays readable.
    m_position += decoder.used();
    return true;
}

// ---------------------------------------------------------------- ByteSink

ByteSink::~ByteSink()
{
    FreePageBuffer(m_data, m_capacity, m_mapped);
}

// The moved-from sink is left empty, unlimited and not failed.
ByteSink::ByteSink(ByteSink &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_length(std::exchange(other.m_length, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)), m_mapped(std::exchange(other.m_mapped, false)),
      m_limit(std::exchange(other.m_limit, SIZE_MAX)), m_failed(std::exchange(other.m_failed, false))
{
}

ByteSink &ByteSink::operator=(ByteSink &&other) noexcept
{
    if (this != &other) {
        // The old buffer is freed before taking the other's; the guard keeps a self-move from
        // freeing its own data.
        FreePageBuffer(m_data, m_capacity, m_mapped);
        m_data = std::exchange(other.m_data, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_mapped = std::exchange(other.m_mapped, false);
        m_limit = std::exchange(other.m_limit, SIZE_MAX);
        m_failed = std::exchange(other.m_failed, false);
    }
    return *this;
}

// The limit is kept. Every later Grow, write or Commit returns false until Clear.
void ByteSink::Fail()
{
    FreePageBuffer(m_data, m_capacity, m_mapped);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_mapped = false;
    m_failed = true;
}

void ByteSink::Clear()
{
    // Unlike Fail, this also resets the failure state; the limit is kept.
    FreePageBuffer(m_data, m_capacity, m_mapped);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_mapped = false;
    m_failed = false;
}

bool ByteSink::Grow(size_t needed, bool exact, bool populate)
{
    if (m_failed)
        return false;
    if (needed <= m_capacity)
        return true;
    // Passing the limit fails the sink and drops its bytes, not just this write.
    if (needed > m_limit) {
        Fail();
        return false;
    }
    size_t capacity = needed;
    if (!exact) {
        // Doubling starts from the current capacity or 256: with no buffer and 300 bytes needed,
        // the capacity becomes 512.
        capacity = m_capacity == 0 ? 256 : m_capacity;
        while (capacity < needed)
            capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    }
    // Since needed is at most m_limit here, clamping to the limit never goes below needed.
    capacity = std::min(std::max<size_t>(capacity, 256), m_limit);
    bool mapped = false;
    uint8_t *data = AllocatePageBuffer(capacity, populate, mapped);
    // An allocation failure also drops the bytes already held.
    if (!data) {
        Fail();
        return false;
    }
    if (m_length != 0)
        std::memcpy(data, m_data, m_length);
    FreePageBuffer(m_data, m_capacity, m_mapped);
    m_data = data;
    m_capacity = capacity;
    m_mapped = mapped;
    return true;
}

bool ByteSink::WriteGrowing(const void *data, size_t n)
{
    if (m_failed)
        return false;
    if (n == 0)
        return true;
    // This rejects a length whose sum would overflow.
    if (n > SIZE_MAX - m_length) {
        Fail();
        return false;
    }
    if (!Grow(m_length + n, false))
        return false;
    std::memcpy(m_data + m_length, data, n);
    m_length += n;
    return true;
}

bool ByteSink::WriteLongVarint32(uint32_t value)
{
    uint8_t bytes[5];
    size_t n = 0;
    // The encoding mirrors ReadLongVarint32: 150 becomes 0x96 0x01, and a value never takes more
    // than five bytes.
    while (value >= 0x80) {
        bytes[n++] = uint8_t(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = uint8_t(value);
    return Write(bytes, n);
}

bool ByteSink::WriteVarint32Signed(int32_t value)
{
    // Zigzag encoding: -1 becomes 1, 1 becomes 2, -2 becomes 3.
    const uint32_t u = (uint32_t(value) << 1) ^ uint32_t(value >> 31);
    return WriteVarint32(u);
}

bool ByteSink::WriteSizeVarint32(size_t value)
{
    const uint32_t narrowed_value = uint32_t(value);
    if (value != narrowed_value)
        LogCritical(
            "Assertion \"value == narrowed_value\" failed at ../../../../deps/vxpatch/src/lib/streams:209; ");
    return WriteVarint32(narrowed_value);
}

bool ByteSink::Reserve(size_t n)
{
    if (m_failed)
        return false;
    if (n > SIZE_MAX - m_length) {
        Fail();
        return false;
    }
    // The growth is exact and without populating: the room is sized for the caller's known total.
    return Grow(m_length + n, true, false);
}

bool ByteSink::ReserveToFill(size_t n)
{
    if (m_failed)
        return false;
    if (n > SIZE_MAX - m_length) {
        Fail();
        return false;
    }
    // Because m_length never exceeds m_capacity, this subtraction cannot wrap. Existing room is
    // only populated, never reallocated.
    if (n <= m_capacity - m_length) {
        PopulatePages(m_data + m_length, n);
        return true;
    }
    return Grow(m_length + n, true, true);
}

bool ByteSink::Commit(size_t n)
{
    // Commit follows a write made directly at Data() + Length(), and it cannot pass the capacity.
    if (m_failed || n > m_capacity - m_length)
        return false;
    m_length += n;
    return true;
}

bool ByteSink::SetLength(size_t n)
{
    // SetLength may shrink or extend the length anywhere within the capacity. Bytes exposed by
    // extending are those already in the buffer.
    if (m_failed || n > m_capacity)
        return false;
    m_length = n;
    return true;
}

bool ByteSink::Insert(size_t at, const void *data, size_t n)
{
    if (m_failed || at > m_length || !Reserve(n))
        return false;
    if (n != 0) {
        // For example, inserting 3 bytes at 2 into 5 bytes moves bytes 2 to 4 to positions 5 to 7.
        std::memmove(m_data + at + n, m_data + at, m_length - at);
        std::memcpy(m_data + at, data, n);
        m_length += n;
    }
    return true;
}

bool ByteSink::Append(ByteSink &other)
{
    if (other.m_failed)
        return false;
    // Into an empty sink the buffer moves instead of being copied, unless its
    // room would let later writes pass this sink's limit.
    if (m_length == 0 && !m_failed && other.m_capacity <= m_limit) {
        std::swap(m_data, other.m_data);
        std::swap(m_length, other.m_length);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_mapped, other.m_mapped);
        // After the swap, other holds this sink's former empty buffer, which Clear frees. Other
        // ends empty on either path.
        other.Clear();
        return true;
    }
    // Copying is still subject to this sink's limit.
    if (!Write(other.m_data, other.m_length))
        return false;
    other.Clear();
    return true;
}

// ---------------------------------------------------------------- ByteSourceSet

void ByteSourceSet::Reset()
{
    // After Reset, a set whose Init fails reads as kMaxStreams empty streams.
    m_count = kMaxStreams;
    for (ByteSource &stream : m_streams)
        stream.Init(nullptr, 0);
}

bool ByteSourceSet::Init(const void *data, size_t length)
{
    Reset();
    ByteSource source(data, length);
    uint32_t magic;
    uint32_t count;
    if (!source.ReadVarint32(magic) || magic != ByteSinkSet::kMagic || !source.ReadVarint32(count) ||
        count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    // A 64-bit total cannot overflow with at most ten 32-bit lengths.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!source.ReadVarint32(lengths[i]))
            return false;
        total += lengths[i];
    }
    // The lengths must account for every remaining byte exactly; extra or missing bytes reject the
    // set.
    if (total != source.Remaining())
        return false;
    m_count = count;
    // ShareSubstream cannot fail here, because the total matched the remaining bytes.
    for (uint32_t i = 0; i < count; ++i)
        source.ShareSubstream(lengths[i], m_streams[i]);
    return true;
}

bool ByteSourceSet::ReadSet(ByteSourceSet &inner)
{
    // Work on copies so that a malformed nested set moves no cursor.
    ByteSource streams[kMaxStreams];
    std::copy(std::begin(m_streams), std::end(m_streams), std::begin(streams));
    uint32_t count;
    // The nested header comes first in stream 0: a count, then that many lengths. The count may
    // not exceed the outer set's.
    if (!streams[0].ReadVarint32(count) || count > kMaxStreams || count > m_count)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t i = 0; i < count; ++i) {
        if (!streams[0].ReadVarint32(lengths[i]))
            return false;
    }
    ByteSource parts[kMaxStreams];
    for (uint32_t i = 0; i < count; ++i) {
        // Each outer stream gives its next lengths[i] bytes, so part 0 starts after the nested
        // header.
        if (!streams[i].ShareSubstream(lengths[i], parts[i]))
            return false;
    }
    inner.Reset();
    std::copy(std::begin(parts), std::end(parts), std::begin(inner.m_streams));
    // The advanced cursors are copied back only after every part was found.
    std::copy(std::begin(streams), std::end(streams), std::begin(m_streams));
    return true;
}

bool ByteSourceSet::Empty() const
{
    for (size_t i = 0; i < m_count; ++i) {
        if (!m_streams[i].Empty())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- ByteSinkSet

bool ByteSinkSet::WriteHeader(ByteSink &header, size_t count) const
{
    if (count > kMaxStreams)
        return false;
    // A stream past the count that holds bytes or has failed would be lost, so it rejects the
    // header.
    for (size_t i = count; i < kMaxStreams; ++i) {
        if (m_streams[i].Length() != 0 || m_streams[i].Failed())
            return false;
    }
    const uint8_t magic[] = {0xEA, 0x9A, 0xCA, 0x09};
    if (!header.Write(magic, sizeof magic) || !header.WriteSizeVarint32(count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        // A stream whose allocation failed has lost its bytes; never serialize it as empty.
        if (m_streams[i].Failed() || !header.WriteSizeVarint32(m_streams[i].Length()))
            return false;
    }
    return true;
}

bool ByteSinkSet::CopyTo(ByteSink &out, size_t count)
{
    ByteSink header;
    if (!WriteHeader(header, count))
        return false;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += m_streams[i].Length();
    // Each Append drains its source, so after CopyTo the set's streams are empty.
    if (!out.Reserve(header.Length() + total) || !out.Append(header))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!out.Append(m_streams[i]))
            return false;
    }
    return true;
}

bool ByteSinkSet::ShareSerialized(ByteSink &header, SegmentedBytes &bytes) const
{
    // The header is written for all kMaxStreams. The segments borrow the header and the streams,
    // which must outlive the bytes and stay unchanged.
    if (!WriteHeader(header, kMaxStreams) || !bytes.Append(header.Data(), header.Length()))
        return false;
    for (const ByteSink &stream : m_streams) {
        if (!bytes.Append(stream.Data(), stream.Length()))
            return false;
    }
    return true;
}

bool ByteSinkSet::WriteSet(ByteSinkSet &inner)
{
    // The count ends at the last non-empty stream. If streams 0 and 2 hold bytes, the count is 3
    // and stream 1 is recorded with length 0.
    size_t count = 0;
    for (size_t i = 0; i < kMaxStreams; ++i) {
        if (inner.m_streams[i].Failed())
            return false;
        if (inner.m_streams[i].Length() != 0)
            count = i + 1;
    }
    // The nested header goes into stream 0 ahead of inner stream 0's bytes, which is the order
    // ReadSet reads them in.
    if (!m_streams[0].WriteSizeVarint32(count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!m_streams[0].WriteSizeVarint32(inner.m_streams[i].Length()))
            return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // The inner streams are drained into the matching outer streams.
        if (!m_streams[i].Append(inner.m_streams[i]))
            return false;
    }
    return true;
}

} // namespace vxpatch

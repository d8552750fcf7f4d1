/*
 * Holds the values of one count-prefixed stream either in an own buffer that begins with
 * kCountRoom spare bytes or as a view borrowed from a read stream. data() and length() hide the
 * spare room, and MoveTo writes the count into it so the buffer can become an empty sink whole.
 */
#include "countedstream.h"

#include <cstring>

namespace vxpatch {

// A borrowed stream refuses writes. The room is laid down only once, while the buffer is empty,
// and its reservation covers the room plus the expected values.
bool CountedStream::StartRoom(size_t expected, bool fill)
{
    if (m_borrowed != nullptr)
        return false;
    if (m_bytes.Length() != 0)
        return true;
    const uint8_t room[kCountRoom] = {};
    return (fill ? m_bytes.ReserveToFill(kCountRoom + expected) : m_bytes.Reserve(kCountRoom + expected)) &&
           m_bytes.Write(room, sizeof room);
}

bool CountedStream::Reserve(size_t n)
{
    // The first reservation goes through StartRoom so the count's room is included.
    return m_bytes.Length() == 0 ? StartRoom(n, false) : m_bytes.Reserve(n);
}

bool CountedStream::ReserveToFill(size_t n)
{
    return m_bytes.Length() == 0 ? StartRoom(n, true) : m_bytes.ReserveToFill(n);
}

const uint8_t *CountedStream::data() const
{
    if (m_borrowed != nullptr)
        return m_borrowed;
    // An empty own buffer means nothing was written, giving null and length 0.
    return m_bytes.Length() == 0 ? nullptr : m_bytes.Data() + kCountRoom;
}

size_t CountedStream::length() const
{
    if (m_borrowed != nullptr)
        return m_borrowedLength;
    return m_bytes.Length() == 0 ? 0 : m_bytes.Length() - kCountRoom;
}

ByteSource CountedStream::values() const
{
    return ByteSource(data(), length());
}

bool CountedStream::WriteTo(ByteSink &stream) const
{
    return stream.WriteSizeVarint32(m_count) && (length() == 0 || stream.Write(data(), length()));
}

bool CountedStream::MoveTo(ByteSink &stream)
{
    bool ok;
    if (m_bytes.Length() != 0 && stream.Length() == 0) {
        // The count goes right in front of the values, into the room kept for
        // it, and the whole becomes the stream.
        ByteSink count;
        ok = count.WriteSizeVarint32(m_count);
        if (ok) {
            // If the count encodes to two bytes, unused is 3: the count goes to bytes 3 and 4, and
            // shifting everything left by 3 puts it at 0 and 1, right before the values.
            const size_t unused = kCountRoom - count.Length();
            uint8_t *bytes = m_bytes.Data();
            std::memcpy(bytes + unused, count.Data(), count.Length());
            std::memmove(bytes, bytes + unused, m_bytes.Length() - unused);
            m_bytes.Truncate(m_bytes.Length() - unused);
            ok = stream.Append(m_bytes);
        }
    } else {
        // An already filled sink gets the count and values copied behind its bytes.
        ok = stream.Reserve(kCountRoom + length()) && WriteTo(stream);
    }
    // The state is reset to empty whether the move worked or not.
    m_bytes.Clear();
    m_borrowed = nullptr;
    m_borrowedLength = 0;
    m_count = 0;
    return ok;
}

bool CountedStream::BorrowCount(ByteSource &stream, uint32_t &count)
{
    // Every value takes at least one byte, so a count above the bytes left cannot be met.
    if (!stream.ReadVarint32(count) || count > stream.Remaining())
        return false;
    m_bytes.Clear();
    return true;
}

bool CountedStream::BorrowBytes(ByteSource &stream)
{
    uint32_t count;
    if (!BorrowCount(stream, count))
        return false;
    // The values stay in the stream's buffer; only their position and length are kept.
    m_borrowed = stream.Position();
    m_borrowedLength = count;
    m_count = count;
    return stream.Skip(count);
}

} // namespace vxpatch

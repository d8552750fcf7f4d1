#ifndef VXPATCH_COUNTEDSTREAM_H
#define VXPATCH_COUNTEDSTREAM_H

#include "streams.h"

#include <cstddef>
#include <cstdint>

namespace vxpatch {

// The values of one program stream as the stream holds them: bytes, or
// varints. The stream is their count, a varint, then the values; room for the
// count is kept in front of them, so that moving them into their stream puts
// the count there instead of copying the values. A program that was read
// borrows its values from its stream instead, and is not written to.
class CountedStream
{
public:
    // Room for n more bytes of values, with its pages taken up front when they
    // will surely be written (ReserveToFill).
    bool Reserve(size_t n);
    bool ReserveToFill(size_t n);

    bool WriteBytes(const uint8_t *bytes, size_t n)
    {
        if ((m_bytes.Length() == 0 && !StartRoom()) || !m_bytes.Write(bytes, n))
            return false;
        m_count += n;
        return true;
    }
    bool WriteVarint(uint32_t value)
    {
        if (m_bytes.Length() == 0 && !StartRoom())
            return false;
        m_lastVarint = m_bytes.Length();
        ++m_count;
        return m_bytes.WriteVarint32(value);
    }
    // Replaces the varint written last.
    bool ReplaceLastVarint(uint32_t value)
    {
        m_bytes.Truncate(m_lastVarint);
        return m_bytes.WriteVarint32(value);
    }

    // How many values: bytes or varints.
    size_t count() const { return m_count; }
    // The values without their count.
    ByteSource values() const;
    const uint8_t *data() const;
    size_t length() const;

    // Writes the count and the values to `stream`.
    bool WriteTo(ByteSink &stream) const;
    // The same, freeing the values as they go: into an empty stream they move
    // without a copy. Nothing is left afterwards.
    bool MoveTo(ByteSink &stream);

    // Reads a count and that many values from `stream`, and keeps them where
    // they lie; the stream must outlive this. Each varint is handed to `visit`
    // as it is checked.
    template <typename Visit> bool BorrowVarints(ByteSource &stream, Visit visit);
    bool BorrowBytes(ByteSource &stream);

private:
    static constexpr size_t kCountRoom = 5;

    // Puts the room for the count in front of the first value.
    bool StartRoom(size_t expected = 0, bool fill = false);
    // The count read from `stream`, checked against the bytes there: every value takes one at least.
    bool BorrowCount(ByteSource &stream, uint32_t &count);

    ByteSink m_bytes;
    const uint8_t *m_borrowed = nullptr;
    size_t m_borrowedLength = 0;
    size_t m_count = 0;
    size_t m_lastVarint = 0;
};

template <typename Visit> bool CountedStream::BorrowVarints(ByteSource &stream, Visit visit)
{
    uint32_t count;
    if (!BorrowCount(stream, count))
        return false;
    const uint8_t *const start = stream.Position();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        if (!stream.ReadVarint32(value))
            return false;
        visit(value);
    }
    m_borrowed = start;
    m_borrowedLength = size_t(stream.Position() - start);
    m_count = count;
    return true;
}

} // namespace vxpatch

#endif

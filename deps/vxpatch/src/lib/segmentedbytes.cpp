/*
 * Builds the logical sequence from pieces, each recording the offset of its first byte. Append
 * gives a piece the current size as its offset and then advances the size. AddTo binary-searches
 * the offsets for the first piece and walks forward across later pieces.
 */
#include "segmentedbytes.h"

#include "withinmemory.h"

#include <algorithm>
#include <new>

namespace vxpatch {

bool SegmentedBytes::Append(const uint8_t *data, size_t length)
{
    // Skipping empty pieces keeps offsets strictly increasing, which the binary search in AddTo
    // needs.
    if (length == 0)
        return true;
    // The push_back runs under the memory guard, so an allocation failure returns false and m_size
    // stays unchanged.
    if (!RunWithinMemory([&] {
            m_pieces.push_back({m_size, data, length});
            return true;
        }))
        return false;
    m_size += length;
    return true;
}

bool SegmentedBytes::AddTo(uint8_t *to, uint64_t position, size_t n) const
{
    if (n == 0)
        return true;
    // The last piece that starts at or before the position.
    auto piece = std::upper_bound(m_pieces.begin(), m_pieces.end(), position,
                                  [](uint64_t p, const Piece &candidate) { return p < candidate.offset; }) -
                 1;
    while (n != 0) {
        const size_t inside = size_t(position - piece->offset);
        // For example, at position 10 inside a piece starting at 8 of length 5, with n 7: 3 bytes
        // are taken here and 4 from the next piece.
        const size_t count = std::min(n, piece->length - inside);
        // A missing piece stops the loop with the earlier bytes already added.
        if (piece->data == nullptr)
            return false;
        const uint8_t *from = piece->data + inside;
        for (size_t i = 0; i < count; ++i)
            to[i] = uint8_t(to[i] + from[i]);
        to += count;
        position += count;
        n -= count;
        ++piece;
    }
    return true;
}

} // namespace vxpatch

#ifndef VXPATCH_SEGMENTEDBYTES_H
#define VXPATCH_SEGMENTEDBYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxpatch {

// Borrowed bytes that are read as one sequence but lie in several pieces, so
// that what a diff reads from need not be copied together first: an ensemble
// is the old file followed by the reassembled elements, a serialized stream set
// its header followed by its streams.
class SegmentedBytes
{
public:
    // Adds a piece behind the others; false when memory runs out.
    bool Append(const uint8_t *data, size_t length);
    // Adds `length` positions whose bytes are not kept: reading them fails.
    bool AppendMissing(size_t length) { return Append(nullptr, length); }

    uint64_t size() const { return m_size; }
    // Adds the bytes [position, position + n) onto to[0 .. n), modulo 256; the
    // range must lie inside. False, with `to` partly changed, when it reaches
    // positions that are not kept.
    bool AddTo(uint8_t *to, uint64_t position, size_t n) const;

private:
    struct Piece
    {
        uint64_t offset;
        const uint8_t *data;
        size_t length;
    };

    std::vector<Piece> m_pieces;
    uint64_t m_size = 0;
};

} // namespace vxpatch

#endif

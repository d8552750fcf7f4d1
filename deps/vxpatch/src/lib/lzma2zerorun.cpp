#include "lzma2zerorun.h"

#include "streams.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vxpatch {

namespace {

constexpr uint32_t kProbabilityBits = 11;
constexpr uint16_t kProbabilityInit = 1u << (kProbabilityBits - 1);
constexpr uint32_t kMoveBits = 5;
constexpr uint32_t kTopValue = 1u << 24;
constexpr size_t kMaxMatch = 273;
// The distance of the block copies: one more than the longest match, so that
// no match overlaps the bytes it copies.
constexpr uint32_t kBlockDistance = kMaxMatch + 1;
// An LZMA2 chunk decodes to at most 2 MiB and holds at most 64 KiB.
constexpr size_t kChunkUnpacked = size_t(1) << 21;
constexpr size_t kStates = 12;
constexpr size_t kMaxPositionStates = 16;

class RangeEncoder
{
public:
    void Encode(uint16_t &probability, uint32_t bit)
    {
        const uint32_t bound = (m_range >> kProbabilityBits) * probability;
        if (bit == 0) {
            m_range = bound;
            probability = uint16_t(probability + (((1u << kProbabilityBits) - probability) >> kMoveBits));
        } else {
            m_low += bound;
            m_range -= bound;
            probability = uint16_t(probability - (probability >> kMoveBits));
        }
        Normalize();
    }
    void EncodeDirect(uint32_t value, uint32_t bits)
    {
        while (bits-- != 0) {
            m_range >>= 1;
            if ((value >> bits) & 1)
                m_low += m_range;
            Normalize();
        }
    }
    // The bits of `value`, most significant first, through a tree of probabilities.
    void EncodeTree(uint16_t *probabilities, uint32_t bits, uint32_t value)
    {
        uint32_t node = 1;
        while (bits-- != 0) {
            const uint32_t bit = (value >> bits) & 1;
            Encode(probabilities[node], bit);
            node = (node << 1) | bit;
        }
    }
    // The bits of `value`, least significant first; node n uses probabilities[offset + n].
    void EncodeReverseTree(uint16_t *probabilities, int offset, uint32_t bits, uint32_t value)
    {
        uint32_t node = 1;
        while (bits-- != 0) {
            const uint32_t bit = value & 1;
            value >>= 1;
            Encode(probabilities[offset + int(node)], bit);
            node = (node << 1) | bit;
        }
    }
    std::vector<uint8_t> Finish()
    {
        for (int i = 0; i < 5; ++i)
            ShiftLow();
        std::vector<uint8_t> bytes;
        bytes.swap(m_bytes);
        m_low = 0;
        m_range = 0xFFFFFFFFu;
        m_cache = 0;
        m_cacheSize = 1;
        return bytes;
    }

private:
    void Normalize()
    {
        while (m_range < kTopValue) {
            m_range <<= 8;
            ShiftLow();
        }
    }
    void ShiftLow()
    {
        if (uint32_t(m_low) < 0xFF000000u || (m_low >> 32) != 0) {
            uint8_t carry = uint8_t(m_low >> 32);
            uint8_t byte = m_cache;
            do {
                m_bytes.push_back(uint8_t(byte + carry));
                byte = 0xFF;
            } while (--m_cacheSize != 0);
            m_cache = uint8_t(m_low >> 24);
        }
        ++m_cacheSize;
        m_low = (m_low & 0x00FFFFFFu) << 8;
    }

    uint64_t m_low = 0;
    uint32_t m_range = 0xFFFFFFFFu;
    uint8_t m_cache = 0;
    uint64_t m_cacheSize = 1;
    std::vector<uint8_t> m_bytes;
};

struct LengthModel
{
    uint16_t choice = kProbabilityInit;
    uint16_t choice2 = kProbabilityInit;
    std::array<std::array<uint16_t, 8>, kMaxPositionStates> low;
    std::array<std::array<uint16_t, 8>, kMaxPositionStates> mid;
    std::array<uint16_t, 256> high;

    LengthModel()
    {
        for (auto &row : low)
            row.fill(kProbabilityInit);
        for (auto &row : mid)
            row.fill(kProbabilityInit);
        high.fill(kProbabilityInit);
    }
    void Encode(RangeEncoder &rc, size_t length, uint32_t positionState)
    {
        const uint32_t l = uint32_t(length - 2);
        if (l < 8) {
            rc.Encode(choice, 0);
            rc.EncodeTree(low[positionState].data(), 3, l);
        } else if (l < 16) {
            rc.Encode(choice, 1);
            rc.Encode(choice2, 0);
            rc.EncodeTree(mid[positionState].data(), 3, l - 8);
        } else {
            rc.Encode(choice, 1);
            rc.Encode(choice2, 1);
            rc.EncodeTree(high.data(), 8, l - 16);
        }
    }
};

// The few LZMA symbols a run of zeros needs, with the model they are coded in.
class ZeroRunEncoder
{
public:
    ZeroRunEncoder(uint64_t position, uint8_t previousByte, uint32_t lc, uint32_t lp, uint32_t pb)
        : m_position(position), m_previous(previousByte), m_lc(lc), m_lpMask((1u << lp) - 1),
          m_pbMask((1u << pb) - 1), m_literals(size_t(0x300) << (lc + lp), kProbabilityInit)
    {
        for (auto &row : m_isMatch)
            row.fill(kProbabilityInit);
        for (auto &row : m_isRep0Long)
            row.fill(kProbabilityInit);
        m_isRep.fill(kProbabilityInit);
        m_isRepG0.fill(kProbabilityInit);
        for (auto &row : m_positionSlots)
            row.fill(kProbabilityInit);
        m_align.fill(kProbabilityInit);
    }

    void Literal(uint8_t byte)
    {
        m_rc.Encode(m_isMatch[m_state][PositionState()], 0);
        const uint32_t literalState =
            ((uint32_t(m_position) & m_lpMask) << m_lc) + (m_previous >> (8 - m_lc));
        // Right after a reset the state is a literal state: the byte is coded without a match byte.
        m_rc.EncodeTree(&m_literals[size_t(0x300) * literalState], 8, byte);
        m_state = m_state < 4 ? 0 : m_state < 10 ? m_state - 3 : m_state - 6;
        Advance(1, byte);
    }
    // A match `distance` bytes back (1 to kBlockDistance).
    void Match(uint32_t distance, size_t length)
    {
        const uint32_t positionState = PositionState();
        m_rc.Encode(m_isMatch[m_state][positionState], 1);
        m_rc.Encode(m_isRep[m_state], 0);
        m_matchLength.Encode(m_rc, length, positionState);
        const uint32_t value = distance - 1;
        uint32_t slot = value;
        if (value >= 4) {
            uint32_t bits = 31 - uint32_t(__builtin_clz(value));
            slot = 2 * bits + ((value >> (bits - 1)) & 1);
        }
        m_rc.EncodeTree(m_positionSlots[std::min<size_t>(length - 2, 3)].data(), 6, slot);
        if (slot >= 4) {
            const uint32_t footerBits = (slot >> 1) - 1;
            const uint32_t base = (2 | (slot & 1)) << footerBits;
            const uint32_t reduced = value - base;
            // Slots from 14 on code their high footer bits directly, the low 4 through the align model.
            if (slot < 14) {
                m_rc.EncodeReverseTree(m_special.data(), int(base) - int(slot) - 1, footerBits, reduced);
            } else {
                m_rc.EncodeDirect(reduced >> 4, footerBits - 4);
                m_rc.EncodeReverseTree(m_align.data(), 0, 4, reduced & 15);
            }
        }
        m_rep0 = distance;
        m_state = m_state < 7 ? 7 : 10;
        Advance(length, 0);
    }
    // A match at the last distance.
    void Rep0(size_t length)
    {
        const uint32_t positionState = PositionState();
        m_rc.Encode(m_isMatch[m_state][positionState], 1);
        m_rc.Encode(m_isRep[m_state], 1);
        m_rc.Encode(m_isRepG0[m_state], 0);
        m_rc.Encode(m_isRep0Long[m_state][positionState], 1);
        m_repLength.Encode(m_rc, length, positionState);
        m_state = m_state < 7 ? 8 : 11;
        Advance(length, 0);
    }
    uint32_t rep0() const { return m_rep0; }
    RangeEncoder &rc() { return m_rc; }

private:
    uint32_t PositionState() const { return uint32_t(m_position) & m_pbMask; }
    void Advance(size_t n, uint8_t last)
    {
        m_position += n;
        m_previous = last;
    }

    RangeEncoder m_rc;
    uint64_t m_position;
    uint8_t m_previous;
    uint32_t m_lc;
    uint32_t m_lpMask;
    uint32_t m_pbMask;
    uint32_t m_state = 0;
    uint32_t m_rep0 = 0;
    std::vector<uint16_t> m_literals;
    std::array<std::array<uint16_t, kMaxPositionStates>, kStates> m_isMatch;
    std::array<std::array<uint16_t, kMaxPositionStates>, kStates> m_isRep0Long;
    std::array<uint16_t, kStates> m_isRep;
    std::array<uint16_t, kStates> m_isRepG0;
    std::array<std::array<uint16_t, 64>, 4> m_positionSlots;
    std::array<uint16_t, 114> m_special = MakeInitialized<114>();
    std::array<uint16_t, 16> m_align;
    LengthModel m_matchLength;
    LengthModel m_repLength;

    template <size_t N> static std::array<uint16_t, N> MakeInitialized()
    {
        std::array<uint16_t, N> probabilities;
        probabilities.fill(kProbabilityInit);
        return probabilities;
    }
};

// An LZMA chunk; `properties` (lc, lp, pb coded as one byte) with a state
// reset, or none (-1) to go on with the model of the chunk before.
bool writeChunk(ByteSink &out, int properties, size_t unpacked, const std::vector<uint8_t> &packed)
{
    if (packed.empty() || packed.size() > 65536)
        return false;
    const size_t u = unpacked - 1;
    const size_t p = packed.size() - 1;
    const uint8_t header[] = {uint8_t((properties >= 0 ? 0xC0 : 0x80) | (u >> 16)),
                              uint8_t(u >> 8),
                              uint8_t(u),
                              uint8_t(p >> 8),
                              uint8_t(p),
                              uint8_t(properties)};
    return out.Write(header, properties >= 0 ? 6 : 5) && out.Write(packed.data(), packed.size());
}

} // namespace

bool WriteLzma2ZeroRun(uint64_t position, uint8_t previousByte, uint32_t lc, uint32_t lp, uint32_t pb,
                       size_t length, ByteSink &out)
{
    if (length < kMinZeroRunChunks || lc > 8 || lp > 4 || pb > 4)
        return false;
    // The first chunk resets the state and sets the properties (the earlier
    // chunks' model is unknown here, and they may all have been stored
    // uncompressed) and keeps the dictionary; the later ones go on with this model.
    ZeroRunEncoder encoder(position, previousByte, lc, lp, pb);
    size_t done = 0;
    bool first = true;
    while (done < length) {
        size_t chunkEnd = std::min(length, done + kChunkUnpacked);
        // No chunk may be left a single byte, which no match can take.
        if (length - chunkEnd == 1)
            --chunkEnd;
        const size_t chunkStart = done;
        if (first) {
            // 274 zeros, the last 273 of them one byte back, to copy from.
            encoder.Literal(0);
            encoder.Match(1, kMaxMatch);
            done += 1 + kMaxMatch;
        }
        while (done < chunkEnd) {
            size_t step = std::min(kMaxMatch, chunkEnd - done);
            // A match is at least 2 bytes: leave 2 for the last one.
            if (chunkEnd - done - step == 1)
                --step;
            if (step < 2)
                return false;
            if (encoder.rep0() == kBlockDistance)
                encoder.Rep0(step);
            else
                encoder.Match(kBlockDistance, step);
            done += step;
        }
        const int properties = first ? int((pb * 5 + lp) * 9 + lc) : -1;
        if (!writeChunk(out, properties, chunkEnd - chunkStart, encoder.rc().Finish()))
            return false;
        first = false;
    }
    return true;
}

} // namespace vxpatch

#ifndef VXPATCH_LZMAIOOUT_H
#define VXPATCH_LZMAIOOUT_H

#include <cstddef>
#include <cstdint>

namespace vxpatch {

class ByteSink;

// The LZMA literal and position parameters, which suit some contents better
// than the defaults (lc 3, lp 0, pb 2; lc + lp must not exceed 4), and the
// match length from which the encoder takes a match without looking further
// (the preset's 64 unless set; up to 273, slower to encode but shorter for
// long runs). None of them changes what a decoder needs.
struct Lzma2Tuning
{
    uint32_t literalContextBits = 3;
    uint32_t literalPositionBits = 0;
    uint32_t positionBits = 2;
    uint32_t niceLength = 0;
    // A fast preset instead of the strongest, where only an estimate of the size is wanted.
    bool fast = false;
    // The longest run of zero bytes, when it is at least this long (and at
    // least kMinZeroRunChunks; 0 for never), goes into chunks of its own that
    // a decoder copies in blocks of 273 bytes rather than byte by byte, about
    // 6 instructions a byte less. The chunks code the run as compactly as the
    // encoder would, but the data after the run starts a new stream whose
    // probabilities learn again, which costs up to a few hundred bytes.
    size_t minZeroRun = 0;
};

// Appends an LZMA2 block of the data to `out`: the dictionary property byte,
// the data's length as varint32 and the LZMA2 stream with its end marker, as
// ByteSource::ReadLzma2Block reads it. Compresses at the strongest level, with
// the dictionary no larger than the data needs nor than `maxDictionary`, which
// is what a decoder's window then takes. False, with a line in the patcher log,
// when the encoder or the sink fails.
bool WriteLzma2Block(const void *data, size_t length, ByteSink &out, uint32_t maxDictionary = UINT32_MAX,
                     const Lzma2Tuning &tuning = Lzma2Tuning());

// The smallest LZMA2 property byte whose dictionary holds `dictionarySize` bytes.
uint8_t Lzma2PropertyForDictionary(uint32_t dictionarySize);

} // namespace vxpatch

#endif

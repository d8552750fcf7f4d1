#ifndef VXPATCH_LZMA2ZERORUN_H
#define VXPATCH_LZMA2ZERORUN_H

#include <cstddef>
#include <cstdint>

namespace vxpatch {

class ByteSink;

// The shortest run of zero bytes worth LZMA2 chunks of its own.
constexpr size_t kMinZeroRunChunks = 1024;

// Appends LZMA2 chunks (without the end marker) that decode to `length` zero
// bytes (at least kMinZeroRunChunks), for a stream whose earlier chunks
// decoded `position` bytes ending with `previousByte` under the given literal
// and position bits. A general LZMA encoder takes such a run as matches one
// byte back, which a decoder copies byte by byte; here every match but the
// first reaches 274 bytes back, which a decoder copies as a block.
bool WriteLzma2ZeroRun(uint64_t position, uint8_t previousByte, uint32_t lc, uint32_t lp, uint32_t pb,
                       size_t length, ByteSink &out);

} // namespace vxpatch

#endif

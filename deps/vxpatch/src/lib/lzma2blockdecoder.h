#ifndef VXPATCH_LZMA2BLOCKDECODER_H
#define VXPATCH_LZMA2BLOCKDECODER_H

#include <cstddef>
#include <cstdint>
#include <lzma.h>

namespace vxpatch {

class ByteSource;

// Decodes one LZMA2 block (property byte, unpacked size, LZMA2 stream with its
// end marker) piece by piece, so that a reader can take the bytes as it needs
// them instead of holding the whole block. Every failure writes its line to the
// patcher log and leaves the decoder failed.
class Lzma2BlockDecoder
{
public:
    Lzma2BlockDecoder() = default;
    ~Lzma2BlockDecoder();
    Lzma2BlockDecoder(const Lzma2BlockDecoder &) = delete;
    Lzma2BlockDecoder &operator=(const Lzma2BlockDecoder &) = delete;

    // Reads the property byte and the unpacked size; the cursor then stands at the stream.
    bool ReadHeader(ByteSource &source);
    // Sets the decoder up for the stream in [stream, end).
    bool Begin(const uint8_t *stream, const uint8_t *end);
    // Decodes the next n bytes of the block into `to`; n must not exceed remaining().
    bool Decode(uint8_t *to, size_t n);
    // Once every declared byte is decoded: checks that the stream ends right here.
    bool Finish();

    // The most bytes an LZMA2 stream of `compressed` bytes can decode to.
    static size_t ExpansionBound(size_t compressed);

    uint32_t unpackedSize() const { return m_unpackedSize; }
    uint32_t remaining() const { return m_unpackedSize - m_produced; }
    // Stream bytes the decoder used so far.
    size_t used() const { return size_t(m_stream.total_in); }

private:
    // Feeds the next input step and runs the decoder once into [to, to + n); false on failure.
    bool Step(uint8_t *to, size_t n, size_t *written, bool *ended);
    bool Fail(int result);

    uint8_t m_property = 0;
    uint32_t m_unpackedSize = 0;
    uint32_t m_produced = 0;
    bool m_started = false;
    bool m_failed = false;
    bool m_ended = false;
    // The most window bytes the decoder's allocator fills with pages up front.
    size_t m_populateLimit = 0;
    lzma_allocator m_allocator{};
    lzma_stream m_stream = LZMA_STREAM_INIT;
    const uint8_t *m_fed = nullptr;
    const uint8_t *m_end = nullptr;
};

// Moves `source` past one LZMA2 block and shares its bytes as `block`, reading
// only the chunk headers: a reader can then decode several consecutive blocks
// side by side. False, with the line the decoder would log, when the block is
// truncated or has an invalid chunk; the cursor stays then.
bool ShareLzma2Block(ByteSource &source, ByteSource &block);

} // namespace vxpatch

#endif

#include "lzma2blockdecoder.h"

#include "logmessage.h"
#include "pagebuffer.h"
#include "streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vxpatch {

namespace {

// Result codes of the reference LZMA SDK, which the error message reports.
enum SdkResult
{
    kSdkOk = 0,
    kSdkErrorData = 1,
    kSdkErrorMem = 2,
    kSdkErrorUnsupported = 4,
    kSdkErrorInputEof = 6,
};

int sdkResultOf(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return kSdkErrorMem;
    case LZMA_OPTIONS_ERROR:
        return kSdkErrorUnsupported;
    case LZMA_BUF_ERROR:
        return kSdkErrorInputEof;
    default:
        return kSdkErrorData;
    }
}

// Input handed to the decoder per call, large enough that the calls cost nothing.
constexpr size_t kInputStep = 1u << 20;
// The dictionary of the encoders that write these blocks (level 9).
constexpr uint32_t kEncoderDictionary = 64u << 20;

// liblzma allocates the whole window up front, so a property byte of 40 would
// ask for 4 GiB. A decoder never needs more window than it produces, and what
// it produces is bounded by the declared size and by the input's expansion;
// the encoders' own window is always granted.
uint32_t decoderDictionarySize(uint8_t property, uint32_t unpackedSize, size_t compressed)
{
    const uint32_t declared = property == 40 ? 0xFFFFFFFFu : (2u | (property & 1u)) << (property / 2 + 11);
    const uint64_t reachable =
        std::max<uint64_t>(kEncoderDictionary, Lzma2BlockDecoder::ExpansionBound(compressed));
    return uint32_t(
        std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>({declared, unpackedSize, reachable})));
}

// The decoder's window can be as large as the output (up to 64 MiB) and is
// written through, so it is a page buffer. A window the input can fill (the
// decoder's `opaque` holds that bound) gets its pages in one step; a forged
// size never gets more than its input can reach. Every block starts with the
// length of its own mapping, or 0 when it came from the heap.
constexpr size_t kBlockHeader = 16;

void *allocateDecoderMemory(void *opaque, size_t count, size_t size)
{
    if (size != 0 && count > (SIZE_MAX - kBlockHeader) / size)
        return nullptr;
    const size_t length = count * size + kBlockHeader;
    bool mapped = false;
    uint8_t *block = AllocatePageBuffer(length, length <= *static_cast<const size_t *>(opaque), mapped);
    if (block == nullptr)
        return nullptr;
    const size_t mappedLength = mapped ? length : 0;
    std::memcpy(block, &mappedLength, sizeof mappedLength);
    return block + kBlockHeader;
}

void freeDecoderMemory(void *, void *data)
{
    if (data == nullptr)
        return;
    uint8_t *block = static_cast<uint8_t *>(data) - kBlockHeader;
    size_t mappedLength;
    std::memcpy(&mappedLength, block, sizeof mappedLength);
    FreePageBuffer(block, mappedLength, mappedLength != 0);
}

// LZMA2 chunk control bytes: 0 ends the stream, 1 and 2 start a stored chunk,
// from 0x80 on an LZMA chunk, which carries a property byte from 0xC0 on.
constexpr uint8_t kEndOfStream = 0x00;
constexpr uint8_t kLastStoredChunk = 0x02;
constexpr uint8_t kFirstLzmaChunk = 0x80;
constexpr uint8_t kFirstChunkWithProperties = 0xC0;

} // namespace

size_t Lzma2BlockDecoder::ExpansionBound(size_t compressed)
{
    // LZMA2 cannot expand input by much more than this (long runs of one byte come close).
    constexpr size_t kMaxExpansion = 8192;
    return compressed > (SIZE_MAX - 4096) / kMaxExpansion ? SIZE_MAX : compressed * kMaxExpansion + 4096;
}

Lzma2BlockDecoder::~Lzma2BlockDecoder()
{
    lzma_end(&m_stream);
}

bool Lzma2BlockDecoder::ReadHeader(ByteSource &source)
{
    if (!source.Read(&m_property, 1)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    if (!source.ReadVarint32(m_unpackedSize)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }
    return true;
}

bool Lzma2BlockDecoder::Fail(int result)
{
    if (!m_failed)
        LogError("Error uncompressing data ", result);
    m_failed = true;
    return false;
}

bool Lzma2BlockDecoder::Begin(const uint8_t *stream, const uint8_t *end)
{
    if (m_started)
        return false;
    m_started = true;
    if (m_property > 40)
        return Fail(kSdkErrorUnsupported);
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    options.dict_size = decoderDictionarySize(m_property, m_unpackedSize, size_t(end - stream));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    m_populateLimit = ExpansionBound(size_t(end - stream));
    m_allocator = {allocateDecoderMemory, freeDecoderMemory, &m_populateLimit};
    m_stream.allocator = &m_allocator;
    const lzma_ret ret = lzma_raw_decoder(&m_stream, filters);
    if (ret != LZMA_OK)
        return Fail(sdkResultOf(ret));
    m_fed = stream;
    m_end = end;
    return true;
}

bool Lzma2BlockDecoder::Step(uint8_t *to, size_t n, size_t *written, bool *ended)
{
    if (m_stream.avail_in == 0 && m_fed != m_end) {
        const size_t step = std::min<size_t>(kInputStep, size_t(m_end - m_fed));
        m_stream.next_in = m_fed;
        m_stream.avail_in = step;
        m_fed += step;
    }
    m_stream.next_out = to;
    m_stream.avail_out = n;
    const lzma_ret ret = lzma_code(&m_stream, LZMA_RUN);
    *written = n - m_stream.avail_out;
    *ended = ret == LZMA_STREAM_END;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END)
        return Fail(sdkResultOf(ret));
    if (!*ended && m_stream.avail_in == 0 && m_fed == m_end && m_stream.avail_out != 0)
        return Fail(kSdkErrorInputEof);
    return true;
}

bool Lzma2BlockDecoder::Decode(uint8_t *to, size_t n)
{
    if (m_failed || !m_started || n > remaining())
        return false;
    while (n != 0) {
        // A stream that ends before its declared size is corrupt, though the decoder saw no error.
        if (m_ended)
            return Fail(kSdkOk);
        size_t written = 0;
        if (!Step(to, n, &written, &m_ended))
            return false;
        m_produced += uint32_t(written);
        to += written;
        n -= written;
    }
    return true;
}

bool Lzma2BlockDecoder::Finish()
{
    if (m_failed || !m_started || remaining() != 0)
        return false;
    // One more byte of room shows whether the stream ends now or would produce more (corrupt).
    while (!m_ended) {
        uint8_t probe;
        size_t written = 0;
        if (!Step(&probe, 1, &written, &m_ended))
            return false;
        if (written != 0)
            return Fail(kSdkErrorData);
    }
    return true;
}

bool ShareLzma2Block(ByteSource &source, ByteSource &block)
{
    ByteSource cursor = source;
    Lzma2BlockDecoder header;
    if (!header.ReadHeader(cursor))
        return false;
    const uint8_t *p = cursor.Position();
    const uint8_t *const end = cursor.End();
    while (true) {
        if (p == end) {
            LogError("Error uncompressing data ", int(kSdkErrorInputEof));
            return false;
        }
        const uint8_t control = *p;
        size_t length = 1;
        if (control == kEndOfStream) {
            ++p;
            break;
        }
        if (control <= kLastStoredChunk) {
            if (end - p < 3)
                length = 3;
            else
                length = 3 + ((size_t(p[1]) << 8) | p[2]) + 1;
        } else if (control >= kFirstLzmaChunk) {
            const size_t headerLength = control >= kFirstChunkWithProperties ? 6 : 5;
            if (size_t(end - p) < headerLength)
                length = headerLength;
            else
                length = headerLength + ((size_t(p[3]) << 8) | p[4]) + 1;
        } else {
            LogError("Error uncompressing data ", int(kSdkErrorData));
            return false;
        }
        if (length > size_t(end - p)) {
            LogError("Error uncompressing data ", int(kSdkErrorInputEof));
            return false;
        }
        p += length;
    }
    return source.ShareSubstream(size_t(p - source.Position()), block);
}

} // namespace vxpatch

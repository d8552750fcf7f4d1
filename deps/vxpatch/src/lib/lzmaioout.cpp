#include "lzmaioout.h"

#include "logmessage.h"
#include "lzma2zerorun.h"
#include "streams.h"

#include <algorithm>
#include <lzma.h>

namespace vxpatch {

namespace {

constexpr uint8_t kEndOfStream = 0x00;

// Appends the LZMA2 stream of the data, with its end marker.
bool encodeStream(const uint8_t *data, size_t length, const lzma_filter *filters, ByteSink &out)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret initResult = lzma_raw_encoder(&stream, filters);
    if (initResult == LZMA_MEM_ERROR)
        LogCritical("Assertion \"encHandle\" failed at ../../../../deps/vxpatch/src/lib/lzmaioout:63; ");
    if (initResult != LZMA_OK) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    bool ok = true;
    stream.next_in = data;
    stream.avail_in = length;
    lzma_ret ret = LZMA_OK;
    while (ok && ret == LZMA_OK) {
        if (out.Capacity() == out.Length())
            ok = out.Reserve(std::max<size_t>(4096, out.Length() / 4));
        if (!ok)
            break;
        const size_t room = out.Capacity() - out.Length();
        stream.next_out = out.Data() + out.Length();
        stream.avail_out = room;
        ret = lzma_code(&stream, LZMA_FINISH);
        ok = out.Commit(room - stream.avail_out);
    }
    lzma_end(&stream);
    if (!ok || ret != LZMA_STREAM_END) {
        LogError("Error Lzma2Enc_Encode");
        return false;
    }
    return true;
}

// The longest run of zero bytes in the data.
void longestZeroRun(const uint8_t *data, size_t length, size_t &start, size_t &runLength)
{
    start = 0;
    runLength = 0;
    for (size_t i = 0; i < length;) {
        if (data[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < length && data[end] == 0)
            ++end;
        if (end - i > runLength) {
            start = i;
            runLength = end - i;
        }
        i = end;
    }
}

uint32_t dictionaryForProperty(uint8_t property)
{
    return property >= 40 ? 0xFFFFFFFFu : (2u | (property & 1u)) << (property / 2 + 11);
}

} // namespace

uint8_t Lzma2PropertyForDictionary(uint32_t dictionarySize)
{
    uint8_t property = 0;
    while (property < 40 && dictionaryForProperty(property) < dictionarySize)
        ++property;
    return property;
}

bool WriteLzma2Block(const void *data, size_t length, ByteSink &out, uint32_t maxDictionary,
                     const Lzma2Tuning &tuning)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, tuning.fast ? 1 : 9)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    // A window beyond the data only costs memory, in the encoder and in every decoder.
    options.dict_size = uint32_t(
        std::clamp<uint64_t>(length, LZMA_DICT_SIZE_MIN, std::min(options.dict_size, maxDictionary)));
    options.dict_size = dictionaryForProperty(Lzma2PropertyForDictionary(options.dict_size));
    options.lc = tuning.literalContextBits;
    options.lp = tuning.literalPositionBits;
    options.pb = tuning.positionBits;
    if (tuning.niceLength != 0 && !tuning.fast)
        options.nice_len = tuning.niceLength;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    const uint8_t property = Lzma2PropertyForDictionary(options.dict_size);
    // Incompressible data grows by a few bytes per 64 KiB chunk.
    if (!out.Write(&property, 1) || !out.WriteSizeVarint32(length) ||
        !out.Reserve(length + length / 1024 + 64)) {
        LogError("Error Lzma2Enc_Encode");
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t runStart = 0;
    size_t runLength = 0;
    if (tuning.minZeroRun != 0)
        longestZeroRun(bytes, length, runStart, runLength);
    // An LZMA stream starts with a literal: a run at the start leaves its first byte to it.
    if (runStart == 0 && runLength != 0) {
        runStart = 1;
        --runLength;
    }
    if (runLength < std::max(tuning.minZeroRun, kMinZeroRunChunks))
        return encodeStream(bytes, length, filters, out);
    // The data before the run, without its end marker; the run; then the rest
    // (which starts with a dictionary reset) or the end marker.
    if (!encodeStream(bytes, runStart, filters, out) || out.Length() == 0 ||
        out.Data()[out.Length() - 1] != kEndOfStream || !out.SetLength(out.Length() - 1) ||
        !WriteLzma2ZeroRun(runStart, bytes[runStart - 1], options.lc, options.lp, options.pb, runLength, out))
        return false;
    const size_t rest = runStart + runLength;
    return rest < length ? encodeStream(bytes + rest, length - rest, filters, out)
                         : out.Write(&kEndOfStream, 1);
}

} // namespace vxpatch

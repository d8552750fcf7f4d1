#ifndef VXPATCH_ENCODEDFORMBOUND_H
#define VXPATCH_ENCODEDFORMBOUND_H

#include <cstddef>
#include <cstdint>

namespace vxpatch {

// The most bytes that the encoded form of a file of `resultSize` bytes needs
// at any stage: a packed file's payload, a patch's body, the encoded programs
// and the assembled executables. Each program is about as large as its
// executable, and the diff carries every byte of the file once more (packed
// executables measure 1.9 to 2.2 times their size); the rest is room for the
// headers of a small file. A result without a bound leaves its stages unbounded.
inline size_t EncodedFormBound(size_t resultSize)
{
    constexpr size_t kBytesPerResultByte = 4;
    constexpr size_t kHeaderRoom = 64 * 1024;
    if (resultSize > (SIZE_MAX - kHeaderRoom) / kBytesPerResultByte)
        return SIZE_MAX;
    return resultSize * kBytesPerResultByte + kHeaderRoom;
}

} // namespace vxpatch

#endif

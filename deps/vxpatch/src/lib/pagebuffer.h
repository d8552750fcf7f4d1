#ifndef VXPATCH_PAGEBUFFER_H
#define VXPATCH_PAGEBUFFER_H

#include <cstddef>
#include <cstdint>

namespace vxpatch {

// Buffers that will be written through. From 64 KiB on, one that will be filled
// (`populate`) is mapped on its own and gets its pages up front: page by page
// each costs a fault every 4 KiB, which is what made unpacking slower than
// xz -d. From a few MiB on, buffers are aligned to a huge page and advised to
// use huge pages. Mapped on their own, the advice leaves with them and never
// reaches memory the heap hands out. `mapped` tells FreePageBuffer how the
// buffer was allocated; null when memory runs out.
uint8_t *AllocatePageBuffer(size_t capacity, bool populate, bool &mapped);
void FreePageBuffer(uint8_t *data, size_t capacity, bool mapped);
// Gets the pages of [data, data + length), room a buffer already has, in one
// step where there are 64 KiB or more of it: room reserved generously is
// faulted in page by page otherwise, once the size that will be filled is known.
void PopulatePages(uint8_t *data, size_t length);

} // namespace vxpatch

#endif

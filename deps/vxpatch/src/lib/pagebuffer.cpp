#include "pagebuffer.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace vxpatch {

namespace {

constexpr size_t kPopulatedBuffer = size_t(64) << 10;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugePageBuffer = 2 * kHugePage;

uint8_t *mapHugePageBuffer(size_t capacity, bool populate)
{
    void *mapped =
        mmap(nullptr, capacity + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    // Only the aligned part stays mapped, so that freeing needs nothing but the capacity.
    uint8_t *const start = static_cast<uint8_t *>(mapped);
    uint8_t *const aligned =
        reinterpret_cast<uint8_t *>((uintptr_t(start) + kHugePage - 1) & ~(kHugePage - 1));
    const size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
    const size_t kept = (capacity + pageSize - 1) & ~(pageSize - 1);
    if (aligned != start)
        munmap(start, size_t(aligned - start));
    if (start + capacity + kHugePage > aligned + kept)
        munmap(aligned + kept, size_t(start + capacity + kHugePage - (aligned + kept)));
    madvise(aligned, kept, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Older kernels refuse it; the pages then come on first use.
    if (populate)
        madvise(aligned, kept, MADV_POPULATE_WRITE);
#else
    (void)populate;
#endif
    return aligned;
}

} // namespace

uint8_t *AllocatePageBuffer(size_t capacity, bool populate, bool &mapped)
{
    mapped = capacity <= SIZE_MAX - kHugePage &&
             (capacity >= kHugePageBuffer || (populate && capacity >= kPopulatedBuffer));
    if (!mapped)
        return new (std::nothrow) uint8_t[capacity];
    if (capacity >= kHugePageBuffer)
        return mapHugePageBuffer(capacity, populate);
    void *data =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return data == MAP_FAILED ? nullptr : static_cast<uint8_t *>(data);
}

void PopulatePages(uint8_t *data, size_t length)
{
#ifdef MADV_POPULATE_WRITE
    if (length < kPopulatedBuffer)
        return;
    // Whole pages inside the room only: the pages at its ends may hold other data.
    const uintptr_t pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (uintptr_t(data) + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (uintptr_t(data) + length) & ~(pageSize - 1);
    // Older kernels refuse it; the pages then come on first use.
    if (start < end)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

void FreePageBuffer(uint8_t *data, size_t capacity, bool mapped)
{
    if (!mapped)
        delete[] data;
    else if (data != nullptr)
        munmap(data, capacity);
}

} // namespace vxpatch

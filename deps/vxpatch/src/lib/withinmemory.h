#ifndef VXPATCH_WITHINMEMORY_H
#define VXPATCH_WITHINMEMORY_H

#include <new>
#include <stdexcept>

namespace vxpatch {

// The patcher returns statuses and never throws. Work that allocates through
// the standard library runs here: it returns whether it succeeded, and running
// out of memory (or asking for more than a container can hold) counts as
// failure, told through `outOfMemory` when the caller words it differently.
template <typename Work> bool RunWithinMemory(Work &&work, bool *outOfMemory = nullptr) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    if (outOfMemory)
        *outOfMemory = true;
    return false;
}

} // namespace vxpatch

#endif

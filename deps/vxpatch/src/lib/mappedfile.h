#ifndef VXPATCH_MAPPEDFILE_H
#define VXPATCH_MAPPEDFILE_H

#include <cstddef>
#include <cstdint>

namespace vxpatch {

// A whole file mapped read-only into memory; unmapped when destroyed.
class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // False when the file cannot be opened, is no regular file, or is empty
    // (an empty file cannot be mapped).
    bool Open(const char *path);

    // Drops the mapped pages that lie wholly before `position` (inside the
    // mapping) and were not dropped before from memory, so that a file read once
    // front to back need not stay resident. The bytes stay readable: touching
    // them maps them in again.
    void ReleaseBefore(const uint8_t *position);

    // Drops every mapped page from memory, whatever was dropped before; the
    // bytes stay readable and come back from the file where they are touched,
    // and ReleaseBefore starts over.
    void Release();

    const uint8_t *Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    // Bytes from the start already released.
    size_t m_released = 0;
};

} // namespace vxpatch

#endif

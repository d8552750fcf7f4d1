#ifndef VXPATCH_FILEBYTES_H
#define VXPATCH_FILEBYTES_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vxpatch {

// A whole input file read into memory. Read rather than mapped: a mapped file
// that another process shortens kills the reader with SIGBUS where it touches
// the lost pages, while bytes read stay what they were.
class FileBytes
{
public:
    // False when the file cannot be opened or read, is no regular file, is
    // empty, or does not hold the size it had when opened to its end.
    bool Open(const char *path);

    const uint8_t *Data() const { return m_data.get(); }
    size_t Size() const { return m_size; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
};

} // namespace vxpatch

#endif

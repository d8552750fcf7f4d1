#include "filebytes.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace vxpatch {

namespace {

// Reads exactly n bytes; false at an error or an early end.
bool readFully(int fd, uint8_t *to, size_t n)
{
    while (n != 0) {
        const ssize_t got = ::read(fd, to, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        n -= size_t(got);
    }
    return true;
}

struct FdCloser
{
    int fd;
    ~FdCloser() { ::close(fd); }
};

} // namespace

bool FileBytes::Open(const char *path)
{
    if (m_data != nullptr)
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const FdCloser closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return false;
    const size_t size = size_t(info.st_size);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    // A file that changed its size while being read is no consistent input.
    uint8_t beyond;
    if (data == nullptr || !readFully(fd, data.get(), size) || ::read(fd, &beyond, 1) != 0)
        return false;
    m_data = std::move(data);
    m_size = size;
    return true;
}

} // namespace vxpatch

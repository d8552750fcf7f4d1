/*
 * Implements OutputFile. create uses stat to decide whether the target is replaced by rename or,
 * for a device or pipe, written into, and makes a temporary file with mkstemp; write appends to
 * it. commit syncs and closes it, then renames or copies it, and discard closes and unlinks
 * whatever temporary file remains. The temporary lies beside the resolved target, so the final
 * rename stays within one directory, while in-place targets get one under TMPDIR or /tmp. After a
 * successful commit both m_fd and m_temporaryPath are reset, so the destructor's discard then does
 * nothing.
 */
#include "outputfile.h"

#include "logmessage.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Loops because write may accept fewer bytes than asked; EINTR retries, and a zero return counts
// as failure so the loop cannot spin.
bool writeAll(int fd, const uint8_t *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

std::string temporaryDirectory()
{
    const char *dir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

} // namespace

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::create(const std::string &path)
{
    // Releases any earlier temporary file, so create may be called again on the same object.
    discard();
    m_writeInPlace = false;
    std::string renameTarget = path;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            vxpatch::LogError("could not create output file ", path, ": it is a directory");
            return false;
        }
        if (S_ISREG(info.st_mode)) {
            // Through a link the file it names is replaced, and the link stays.
            char resolved[PATH_MAX];
            // realpath follows every link, so the rename replaces the named file and the link
            // itself stays.
            if (::realpath(path.c_str(), resolved) == nullptr) {
                vxpatch::LogError("could not create output file ", path);
                return false;
            }
            renameTarget = resolved;
        } else {
            // Any other existing type, such as a character device or a FIFO, is written in place.
            m_writeInPlace = true;
        }
    } else {
        struct stat link;
        // stat failing while lstat succeeds marks a link that cannot be followed, such as one to
        // nothing.
        if (::lstat(path.c_str(), &link) == 0) {
            // Renaming over a dangling link would put a file where the link pointed nowhere.
            vxpatch::LogError("could not create output file ", path, ": it is a symbolic link to nothing");
            return false;
        }
    }
    m_path = m_writeInPlace ? path : renameTarget;
    // A device's directory is no place for a temporary file.
    if (!createTemporary((m_writeInPlace ? temporaryDirectory() + "/vxpatch" : m_path) + ".tmp-XXXXXX")) {
        vxpatch::LogError("could not create output file ", path);
        return false;
    }
    return true;
}

bool OutputFile::createTemporary(const std::string &pattern)
{
    // mkstemp rewrites the Xs in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    m_fd = mkstemp(name.data());
    if (m_fd < 0)
        return false;
    m_temporaryPath = name.data();
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(m_fd, 0666 & ~mask);
    return true;
}

bool OutputFile::write(const void *data, size_t size)
{
    if (!writeAll(m_fd, static_cast<const uint8_t *>(data), size)) {
        vxpatch::LogError("could not write output file ", m_path);
        return false;
    }
    return true;
}

bool OutputFile::commit()
{
    // m_fd is cleared even when fsync or close fails, so discard never closes it a second time.
    const bool ok = fsync(m_fd) == 0 && close(m_fd) == 0;
    m_fd = -1;
    // On any failure discard unlinks the temporary file and the target is left as it was.
    if (!ok || (m_writeInPlace ? !copyIntoTarget() : rename(m_temporaryPath.c_str(), m_path.c_str()) != 0)) {
        vxpatch::LogError("could not write output file ", m_path);
        discard();
        return false;
    }
    if (m_writeInPlace)
        unlink(m_temporaryPath.c_str());
    m_temporaryPath.clear();
    return true;
}

bool OutputFile::copyIntoTarget()
{
    const int from = ::open(m_temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Opened without O_CREAT or O_TRUNC: the existing device or pipe is written into, never
    // created.
    const int to = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = from >= 0 && to >= 0;
    std::vector<uint8_t> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file means success; a read error means failure.
            ok = n == 0;
            break;
        }
        ok = writeAll(to, buffer.data(), size_t(n));
    }
    if (from >= 0)
        ::close(from);
    if (to >= 0 && ::close(to) != 0)
        ok = false;
    return ok;
}

void OutputFile::discard()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (!m_temporaryPath.empty())
        unlink(m_temporaryPath.c_str());
    m_temporaryPath.clear();
}

#ifndef VXPATCH_TOOL_OUTPUTFILE_H
#define VXPATCH_TOOL_OUTPUTFILE_H

#include <cstddef>
#include <string>

// Output that appears under its name only when complete: the bytes go to a
// temporary file, and commit() puts them in place. A new name or a regular file
// (also one reached through a symbolic link, which stays) is replaced by renaming
// the temporary file over it. A device or a pipe, such as /dev/stdout, is never
// replaced: commit() writes the bytes into it. Until commit() the target is
// untouched; a file not committed is removed.
class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file; logs "could not create output file <path>" and
    // the reason on failure, for example when the path names a directory.
    bool create(const std::string &path);
    // Where the bytes go until commit(), for writers that want a path.
    const std::string &temporaryPath() const { return m_temporaryPath; }
    // Logs "could not write output file <path>" on failure.
    bool write(const void *data, size_t size);
    // Syncs and closes the temporary file, then renames it or copies it into the target.
    bool commit();

private:
    bool createTemporary(const std::string &pattern);
    bool copyIntoTarget();
    void discard();

    std::string m_path;
    std::string m_temporaryPath;
    // True when the target is a device or pipe that is written, not replaced.
    bool m_writeInPlace = false;
    int m_fd = -1;
};

#endif

#include "inputfile.h"

#include "logmessage.h"

#include <sys/stat.h>

bool InputFile::open(const std::string &path)
{
    if (m_bytes.Open(path.c_str()))
        return true;
    // An empty file is no input for the patcher but a valid one here.
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        return true;
    vxpatch::LogError("could not open file ", path);
    return false;
}

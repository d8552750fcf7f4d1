/*
 * Forwards each logged line whose level is at or below LOG_WARNING to standard error, for as long
 * as the object exists between Register and Unregister.
 */
#include "stderrlog.h"

#include "logmessage.h"

#include <cstdio>

StderrLog::StderrLog()
{
    Register();
}

StderrLog::~StderrLog()
{
    Unregister();
}

void StderrLog::Write(const std::string &, int level, const std::string &, uint64_t, const std::string &,
                      const std::string &line)
{
    if (level <= vxpatch::LOG_WARNING)
        std::fprintf(stderr, "%s\n", line.c_str());
}

void StderrLog::Flush()
{
    std::fflush(stderr);
}

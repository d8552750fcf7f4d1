#pragma once

#include <QtGlobal>

// A precondition that only a programming error can break. Its failure is a
// fatal log line that names the condition as written, and ends the process.
#define VX_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            qFatal("%s", #cond);                                                                             \
    } while (false)

/*
 * Holds one process-wide handler and calls it with a step's name only when set.
 */
#include "shell/killpoint.h"

namespace KillPoint {
namespace {
Handler handler = nullptr;
} // namespace

void setHandler(Handler newHandler)
{
    handler = newHandler;
}

void reach(const char *step)
{
    if (handler)
        handler(step);
}

} // namespace KillPoint

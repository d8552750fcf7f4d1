#pragma once

// Named steps of a run at which a test build of the updater can stop itself
// dead, to show that a run killed there leaves an installation the next run
// can finish. The shipped updater sets no handler, so reaching a step does
// nothing. Steps may be reached from worker threads; the handler is set once,
// before any of them start.
namespace KillPoint {

using Handler = void (*)(const char *step);

void setHandler(Handler handler);
void reach(const char *step);

} // namespace KillPoint

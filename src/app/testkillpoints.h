#pragma once

// Only in the test build of the updater: it stops itself dead, as a crash or a power
// cut would, the n-th time it reaches the step that VX_TEST_KILL_AT names as "step:n",
// so that tests can show what the next run makes of what a killed run left.
void armTestKillPoints();

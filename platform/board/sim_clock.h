// The clock the simulated sound input paces its samples by: the monotonic
// clock, or for tests a stepped clock that stands still until a reader waits
// on it and then moves at once to the time the reader waits for. A test then
// sees how long the device made its reader wait without timing anything.
#pragma once
#include <cstdint>

int64_t sim_clock_us();
// Stepped or real; switching to stepped starts from the monotonic clock's time.
void sim_clock_set_stepped(bool on);
bool sim_clock_stepped();
// A reader's wait on the stepped clock: it moves to `due` (never back).
void sim_clock_advance_to(int64_t due);

// The board's system clock (the wall clock that dates events, power-on lines
// and the overlay). On the board it is the kernel's clock. On the simulated
// board it is the host's clock plus an offset kept in <root>/sim/clock
// (seconds), so that setting it moves every process of that board and never
// the host's clock.
#pragma once
#include <ctime>

// Seconds since 1970 on the board's clock.
time_t qel_wall_time(void);
// Sets the board's clock: 0, or -1 with errno set.
int qel_set_wall_time(time_t t);

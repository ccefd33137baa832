// Uptime as "hours:minutes" (minutes without a leading zero), read from
// /proc/uptime. Used in every error line.
#pragma once

// buf must hold 16 bytes. Returns 0, or -1 (buffer unchanged) when
// /proc/uptime cannot be read or buf is null.
int qel_uptime_str(char* buf);
// The formatting alone, for a number of whole seconds.
void qel_uptime_format(long seconds, char* buf16);

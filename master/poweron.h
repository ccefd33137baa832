// The power-on counter poweron.config: a first line "poweron=N" padded to
// 44 characters, then one line "N<TAB>seconds-since-1970" per start of the
// supervisor.
#pragma once

#define POWERON_CONFIG "/mnt/apps/configFile/poweron.config"

// The count of the first line, or -1 when the file is missing.
int getPoweronNum(void);
// Counts this start: the count goes up by one (a new file starts at 1) and
// a boot line is added; the file is replaced whole. The new count, or 0
// when the file could not be written.
int incPoweronNum(void);

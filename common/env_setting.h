// Settings given in the environment: a whole decimal number within a range,
// the default otherwise (unset, empty, not a number, out of range).
#pragma once

int qel_env_int(const char* name, long lo, long hi, int def);

// Process priority and real-time threads. Where the system refuses nice -20
// or SCHED_FIFO (not privileged), a warning is printed once and the work goes
// on with the default scheduling. QEL_SCHED=default in the environment keeps
// every thread at the default policy (test runs with many encoders at once).
#pragma once
#include <pthread.h>

// nice(-20); a refusal is ignored (with a warning).
void qel_set_nice(int value);
// True when real-time scheduling should be asked for at all.
bool qel_rt_wanted(void);
// pthread_create with attr (explicit SCHED_FIFO); when that is refused for
// lack of permission, warns once and creates the thread with default
// attributes. Returns pthread_create's result.
int qel_thread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);

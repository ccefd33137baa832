/*
 * Tells the environment of each medium's creation and deletion, and supplies random numbers.
 */
#include "rtsp/medium.h"

#include "rtsp/usage_environment.h"

Medium::Medium(UsageEnvironment& env) : fEnviron(env) { env.noteMediumCreated(); }

Medium::~Medium() { fEnviron.noteMediumDeleted(); }

void Medium::close(Medium* medium) { delete medium; }

#include <sys/random.h>

#include <random>

uint32_t our_random32() {
  uint32_t v;
  // A failed or short getrandom falls back to the static random_device.
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  static std::random_device rd;
  return rd();
}

/*
 * Plays a list of encoded H.264 units from a thread of its own into a publishing object or a bare
 * ring. The thread derives its timeline from t0, and both the sleeps and the stamps follow that
 * timeline, so one slow put does not delay the units after it for good. stop() clears the flag the
 * loop tests before each put, then joins.
 */
#include "support/feeder.h"

#include "common/mono_clock.h"
#include "libsrc/frame_ring.h"
#include "libsrc/qel_mmnp.h"

namespace qeltest {

void Feeder::start(std::chrono::steady_clock::time_point t0) {
  run_ = true;
  t_ = std::thread([this, t0] {
    // The loop takes i modulo the unit count, so an empty list must end here.
    if (aus_.empty()) return;
    const long long step_us = 1000000 / opt_.fps;
    // The monotonic clock's reading at t0: the first unit's hand-off time.
    const long long base_us =
        opt_.stamps_from_zero
            ? 0
            : qel_mono_us() +
                  std::chrono::duration_cast<std::chrono::microseconds>(t0 - std::chrono::steady_clock::now()).count();
    auto next = t0;
    std::this_thread::sleep_until(next);
    for (size_t i = 0; run_ && (opt_.loop || i < aus_.size()); i++) {
      const size_t unit = i % aus_.size();
      const TestAu& au = aus_[unit];
      // i is not reset when the list repeats, so stamps keep rising: at 25 fps, i = 30 gives base
      // + 1200000 us.
      const long long us = base_us + static_cast<long long>(i) * step_us;
      Qel_Mmnp_AvData av{};
      av.size = QEL_MMNP_AVDATA_SIZE;
      av.type = au.key ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
      av.data = const_cast<unsigned char*>(au.bytes.data());
      av.len = static_cast<int>(au.bytes.size());
      av.tv_sec = static_cast<uint32_t>(us / 1000000);
      av.tv_usec = static_cast<uint32_t>(us % 1000000);
      av.width = static_cast<uint16_t>(opt_.width);
      av.height = static_cast<uint16_t>(opt_.height);
      av.framerate = opt_.fps;
      if (opt_.before_put) opt_.before_put(unit);
      const int r = obj_ ? qel_mmnp_putdata_tolib(obj_, &av) : qel_ring_buffer_putdata(ring_, &av);
      if (r > 0) bytes_ += r;
      frames_++;
      next += std::chrono::microseconds(step_us);
      std::this_thread::sleep_until(next);
    }
  });
}

void Feeder::join() {
  if (t_.joinable()) t_.join();
}

void Feeder::stop() {
  run_ = false;
  join();
}

}  // namespace qeltest

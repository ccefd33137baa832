// Simulated RTC /dev/rtc0: the hardware clock keeps its offset from the
// host's clock in <root>/sim/rtc (seconds), so it runs on between processes
// and never touches the host's clock.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "common/atomic_file.h"
#include "common/qel_path.h"
#include "platform/board/board_regs_if.h"
#include "platform/sys/sim_device.h"

namespace {
// Without a file, or with one that holds no number, the offset is 0 and the simulated clock equals
// the host's.
long long load_offset() {
  long long off = 0;
  FILE* fp = fopen(qel_path("/sim/rtc").c_str(), "re");
  if (fp) {
    if (fscanf(fp, "%lld", &off) != 1) off = 0;
    fclose(fp);
  }
  return off;
}

class SimRtc : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    auto* r = static_cast<rtc_time_rec*>(arg);
    // Checked before the request code, so an unknown request without a record gives EFAULT, not
    // ENOTTY.
    if (!r) return fail(EFAULT);
    if (request == RTC_RD_TIME_REQ) {
      time_t t = time(nullptr) + static_cast<time_t>(load_offset());
      struct tm tmv;
      // Fields are UTC here and in the timegm call below, so a time that was set reads back the
      // same whatever the local time zone.
      gmtime_r(&t, &tmv);
      *r = {tmv.tm_sec, tmv.tm_min, tmv.tm_hour, tmv.tm_mday, tmv.tm_mon, tmv.tm_year, tmv.tm_wday, tmv.tm_yday, 0};
      return 0;
    }
    if (request == RTC_SET_TIME_REQ) {
      struct tm tmv = {};
      tmv.tm_sec = r->tm_sec, tmv.tm_min = r->tm_min, tmv.tm_hour = r->tm_hour;
      tmv.tm_mday = r->tm_mday, tmv.tm_mon = r->tm_mon, tmv.tm_year = r->tm_year;
      // tm_year counts from 1900 and tm_mon from 0, so 70 means 1970, the earliest year accepted.
      if (r->tm_sec < 0 || r->tm_sec > 59 || r->tm_min < 0 || r->tm_min > 59 || r->tm_hour < 0 || r->tm_hour > 23 ||
          r->tm_mday < 1 || r->tm_mday > 31 || r->tm_mon < 0 || r->tm_mon > 11 || r->tm_year < 70)
        return fail(EINVAL);
      time_t t = timegm(&tmv);
      qel_mkdirs(qel_path("/sim"));
      char text[32];
      // Only the difference is kept: setting the clock an hour ahead stores 3600, and later reads
      // add that to the host's time.
      int n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(t - time(nullptr)));
      if (atomic_file_replace(qel_path("/sim/rtc"), text, static_cast<size_t>(n), 0644) != 0) return fail(EIO);
      return 0;
    }
    return fail(ENOTTY);
  }

};
}  // namespace

std::unique_ptr<SimDevice> sim_rtc_open(const char*, int, int*) { return std::make_unique<SimRtc>(); }

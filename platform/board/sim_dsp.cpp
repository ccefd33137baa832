// Simulated sound input (/dev/dsp, OSS): 16-bit little-endian PCM, 1 or 2
// channels, 4000..192000 Hz. A read blocks until the samples it returns have
// "arrived" at the sample rate on the monotonic clock (sim_clock); a reader that falls
// more than half a second behind loses the samples it missed, as with a
// driver overrun, and says so on stderr ("sim dsp: overrun, N sample frames
// lost"), so that a test can tell a gap of the input from one of the
// encoder's. The samples are the scenario's (<root>/sim/input, re-read
// when it changes): a WAV file named by wav= (16-bit PCM, looped, played at
// the device rate), else a tone of tone= Hz on the left channel and 1.5 x
// that on the right (tone=0: silence).
// Besides the usual open/ioctl/read rules, <root>/sim/faults may hold
// "empty /dev/dsp <errno> [count]": that many reads return 0 bytes (the
// errno field is required by the file format and not used).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/board/sim_clock.h"
#include "platform/board/sim_input.h"
#include "platform/sys/sim_device.h"
#include "platform/sys/sim_faults.h"

namespace {

const unsigned long kReset = 0x5000, kSync = 0x5001;
const unsigned long kSpeed = 0xC0045002, kStereo = 0xC0045003, kGetBlkSize = 0xC0045004;
const unsigned long kSetFmt = 0xC0045005, kChannels = 0xC0045006, kSetFragment = 0xC004500A;
const unsigned long kGetFmts = 0x8004500B;
const unsigned long kCurrentIptr = 0x80905023;
// The record of kCurrentIptr: frames recorded since the start, frames unread.
struct RecordCount {
  long long samples;
  int fifo_samples;
  int filler[32];
};
static_assert(sizeof(RecordCount) == 144, "layout");
const int kFmtS16Le = 0x10;
const int64_t kOverrunUs = 500000;
const double kAmplitude = 0.5 * 32767.0;
const size_t kMaxWavBytes = 64u << 20;

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The 16-bit PCM frames of a WAV file; false when it is none.
bool load_wav(const std::string& path, std::vector<int16_t>* samples, int* channels) {
  FILE* fp = fopen(path.c_str(), "rbe");
  if (!fp) return false;
  std::vector<uint8_t> d;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0 && d.size() <= kMaxWavBytes) d.insert(d.end(), chunk, chunk + n);
  fclose(fp);
  if (d.size() < 12 || d.size() > kMaxWavBytes || memcmp(d.data(), "RIFF", 4) || memcmp(d.data() + 8, "WAVE", 4))
    return false;
  int ch = 0, bits = 0, format = 0;
  size_t pos = 12;
  while (pos + 8 <= d.size()) {
    uint32_t len = le32(&d[pos + 4]);
    size_t body = pos + 8;
    if (len > d.size() - body) len = static_cast<uint32_t>(d.size() - body);  // cut short: take what is there
    if (!memcmp(&d[pos], "fmt ", 4) && len >= 16) {
      format = le16(&d[body]);
      ch = le16(&d[body + 2]);
      bits = le16(&d[body + 14]);
    } else if (!memcmp(&d[pos], "data", 4)) {
      if ((format != 1 && format != 0xFFFE) || bits != 16 || ch < 1 || ch > 2) return false;
      size_t frames = len / (2u * ch);
      if (frames == 0) return false;
      samples->resize(frames * ch);
      for (size_t i = 0; i < frames * ch; i++) (*samples)[i] = static_cast<int16_t>(le16(&d[body + 2 * i]));
      *channels = ch;
      return true;
    }
    pos = body + len + (len & 1);
  }
  return false;
}

class SimDsp : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(m_);
    int* v = static_cast<int*>(arg);
    switch (request) {
      case kReset:
      case kSync:
        started_ = false;
        return 0;
      default:
        break;
    }
    if (!v) return fail(EFAULT);
    if (request == kCurrentIptr) {
      // The device knows its position exactly: the frames its clock has
      // recorded, of which those past the reader's position wait unread.
      RecordCount c;
      memset(&c, 0, sizeof c);
      if (started_) {
        c.samples = (sim_clock_us() - t0_) * rate_ / 1000000;
        c.fifo_samples = static_cast<int>(std::clamp<int64_t>(c.samples - pos_, 0, INT32_MAX));
      }
      memcpy(arg, &c, sizeof c);
      return 0;
    }
    switch (request) {
      case kSpeed:
        rate_ = std::clamp(*v, 4000, 192000);
        *v = rate_;
        started_ = false;
        return 0;
      case kStereo:
        channels_ = *v ? 2 : 1;
        *v = channels_ - 1;
        started_ = false;
        return 0;
      case kChannels:
        channels_ = *v == 1 ? 1 : 2;
        *v = channels_;
        started_ = false;
        return 0;
      case kSetFmt:
      case kGetFmts:
        *v = kFmtS16Le;  // the only format this input has
        return 0;
      case kSetFragment:
        fragShift_ = std::clamp(*v & 0xFFFF, 4, 16);
        return 0;
      case kGetBlkSize:
        *v = 1 << fragShift_;
        return 0;
      default:
        return fail(EINVAL);
    }
  }

  ssize_t read(void* buf, size_t n) override {
    if ((flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
    if (sim_fault_check("empty", path.c_str(), 0)) return 0;
    std::unique_lock<std::mutex> lock(m_);
    const size_t frameBytes = 2u * channels_;
    const int64_t frames = static_cast<int64_t>(n / frameBytes);
    if (frames == 0) return 0;
    int64_t now = sim_clock_us();
    if (!started_) {
      started_ = true;
      t0_ = now;
      pos_ = 0;
    }
    if (now - due_us(pos_) > kOverrunUs) {  // overrun: what the reader missed is gone
      const int64_t at = (now - t0_) * rate_ / 1000000;
      fprintf(stderr, "sim dsp: overrun, %lld sample frames lost\n", static_cast<long long>(at - pos_));
      pos_ = at;
    }
    int64_t due = due_us(pos_ + frames);
    while (!closed_) {
      int64_t left = due - sim_clock_us();
      if (left <= 0) break;
      if (sim_clock_stepped()) {
        sim_clock_advance_to(due);
        continue;
      }
      cv_.wait_for(lock, std::chrono::microseconds(left));
    }
    if (closed_) return fail(EBADF);
    reload_scenario();
    fill(static_cast<int16_t*>(buf), frames);
    pos_ += frames;
    return static_cast<ssize_t>(frames * frameBytes);
  }

  void on_close() override {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // The first microsecond at which the frame has arrived: rounded up, so
  // that the count read at that time holds it.
  int64_t due_us(int64_t frame) const { return t0_ + (frame * 1000000 + rate_ - 1) / rate_; }

  void reload_scenario() {
    long long stamp = sim_input_stamp();
    if (loaded_ && stamp == stamp_) return;
    loaded_ = true;
    stamp_ = stamp;
    SimInput in = sim_input_load();
    tone_ = in.tone;
    wav_.clear();
    wavChannels_ = 0;
    if (!in.wav.empty() && !load_wav(in.wav, &wav_, &wavChannels_)) {
      fprintf(stderr, "sim dsp: cannot use WAV file %s; playing silence\n", in.wav.c_str());
      wav_.clear();
      wavChannels_ = 0;
      tone_ = 0;
    }
  }

  void fill(int16_t* out, int64_t frames) {
    for (int64_t i = 0; i < frames; i++) {
      int64_t n = pos_ + i;
      for (int c = 0; c < channels_; c++) out[i * channels_ + c] = sample(n, c);
    }
  }

  int16_t sample(int64_t n, int c) const {
    if (wavChannels_ > 0) {
      size_t total = wav_.size() / wavChannels_;
      size_t f = static_cast<size_t>(n % static_cast<int64_t>(total));
      if (channels_ == 1 && wavChannels_ == 2) return static_cast<int16_t>((wav_[2 * f] + wav_[2 * f + 1]) / 2);
      return wav_[f * wavChannels_ + (wavChannels_ == 2 ? c : 0)];
    }
    if (tone_ <= 0) return 0;
    double f = c == 0 ? tone_ : tone_ * 1.5;
    // The phase from the sample number alone, kept small for precision.
    double cycles = std::fmod(f * static_cast<double>(n), static_cast<double>(rate_)) / rate_;
    return static_cast<int16_t>(std::lrint(kAmplitude * std::sin(2.0 * M_PI * cycles)));
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  int rate_ = 8000;
  int channels_ = 1;
  int fragShift_ = 12;
  bool started_ = false;
  int64_t t0_ = 0;
  int64_t pos_ = 0;  // frames delivered since the clock started
  bool loaded_ = false;
  long long stamp_ = 0;
  int tone_ = 440;
  std::vector<int16_t> wav_;
  int wavChannels_ = 0;
};

}  // namespace

std::unique_ptr<SimDevice> sim_dsp_open(const char*, int, int*) { return std::make_unique<SimDsp>(); }

// Simulated sound mixer (/dev/mixer, OSS): master, PCM, line, microphone,
// input and output gain levels (0..100 a channel; left in the low byte of
// the level word, right in the next) and the recording source (line or
// microphone). The state is kept in <root>/sim/mixer, shared by every
// process of the board, one line a setting:
//   recsrc <mask>
//   <name> <left> <right>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/atomic_file.h"
#include "common/qel_path.h"
#include "platform/sys/sim_device.h"

namespace {

const unsigned long kReadBase = 0x80044D00, kWriteBase = 0xC0044D00;
const int kRecSrc = 0xFF, kDevMask = 0xFE, kRecMask = 0xFD, kCaps = 0xFC, kStereoDevs = 0xFB;
const char* const kNames[] = {"vol", "bass", "treble", "synth", "pcm", "speaker", "line",
                              "mic", "cd", "mix", "pcm2", "rec", "igain", "ogain"};
const int kSupported = (1 << 0) | (1 << 4) | (1 << 6) | (1 << 7) | (1 << 12) | (1 << 13);
const int kRecordable = (1 << 6) | (1 << 7);
const int kDefaultLevel = 75 | (75 << 8);

// One lock for the state file of this process's mixers.
std::mutex g_state_mutex;

struct MixerState {
  int recsrc = 1 << 7;  // microphone, as a driver comes up
  std::map<std::string, int> levels;
};

std::string state_path() { return qel_path("/sim/mixer"); }

MixerState load_state() {
  MixerState s;
  FILE* fp = fopen(state_path().c_str(), "re");
  if (!fp) return s;
  char line[128], name[32];
  while (fgets(line, sizeof line, fp)) {
    int l = 0, r = 0;
    int n = sscanf(line, "%31s %d %d", name, &l, &r);
    if (n >= 2 && strcmp(name, "recsrc") == 0) s.recsrc = l;
    else if (n == 3) s.levels[name] = (l & 0xFF) | ((r & 0xFF) << 8);
  }
  fclose(fp);
  return s;
}

bool store_state(const MixerState& s) {
  std::string dir = qel_path("/sim");
  if (qel_mkdirs(dir) != 0) return false;
  std::string text = "recsrc " + std::to_string(s.recsrc) + "\n";
  for (const auto& kv : s.levels)
    text += kv.first + " " + std::to_string(kv.second & 0xFF) + " " + std::to_string((kv.second >> 8) & 0xFF) + "\n";
  return atomic_file_replace(state_path(), text.data(), text.size(), 0644) == 0;
}

int clamp_level(int v) {
  int l = v & 0xFF, r = (v >> 8) & 0xFF;
  if (l > 100) l = 100;
  if (r > 100) r = 100;
  return l | (r << 8);
}

class SimMixer : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    int* v = static_cast<int*>(arg);
    if (!v) return fail(EFAULT);
    bool write = (request & ~0xFFul) == kWriteBase;
    if (!write && (request & ~0xFFul) != kReadBase) return fail(EINVAL);
    int dev = static_cast<int>(request & 0xFF);
    std::lock_guard<std::mutex> lock(g_state_mutex);
    MixerState s = load_state();
    if (!write) {
      switch (dev) {
        case kRecSrc: *v = s.recsrc; return 0;
        case kDevMask: *v = kSupported; return 0;
        case kRecMask: *v = kRecordable; return 0;
        case kStereoDevs: *v = kSupported; return 0;
        case kCaps: *v = 1; return 0;  // one recording source at a time
        default: break;
      }
      if (dev >= 14 || !(kSupported & (1 << dev))) return fail(EINVAL);
      auto it = s.levels.find(kNames[dev]);
      *v = it == s.levels.end() ? kDefaultLevel : it->second;
      return 0;
    }
    if (dev == kRecSrc) {
      int src = *v & kRecordable;
      if (src & (1 << 6)) src = 1 << 6;  // one source: line wins
      if (src) s.recsrc = src;
      *v = s.recsrc;
    } else {
      if (dev >= 14 || !(kSupported & (1 << dev))) return fail(EINVAL);
      *v = clamp_level(*v);
      s.levels[kNames[dev]] = *v;
    }
    return store_state(s) ? 0 : fail(EIO);
  }

};

}  // namespace

std::unique_ptr<SimDevice> sim_mixer_open(const char*, int, int*) { return std::make_unique<SimMixer>(); }

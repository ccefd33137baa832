// H.264 encoding speed: the Venc1 adapter on "h264enc" against
// `ffmpeg -c:v libx264` with the same x264 settings on the same pictures
// (ffmpeg's testsrc2, NV12). Reports pictures per second, bytes per picture
// and the CPU cores that 30 pictures per second would take.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encode_vga_h264/dmai/venc1.h"
#include "platform/ce/ce_runtime.h"

// Both benchmarks get their pictures from clip(), which has ffmpeg write a raw file on first use
// and then keeps it in memory, so the two encoders see identical input. The adapter runs inside
// this process and is timed around its encode loop, while ffmpeg runs as a child whose own timing
// line is read back from its log. Bit rates and the IDR interval come from shared helpers and
// constants, so a change there reaches both sides. The temporary directory made by the first
// clip() call also holds the logs and ffmpeg's output, and main removes it after the runs.
extern char** environ;

namespace {

const int kFps = 30;
const int kIdr = 30;

struct Clip {
  int w = 0, h = 0, n = 0;
  std::string path;
  std::vector<uint8_t> data;
  // NV12 takes 12 bits per pixel: 1280x720 gives 1,382,400 bytes. The cast comes first so the
  // product is computed in size_t.
  size_t pictureBytes() const { return static_cast<size_t>(w) * h * 3 / 2; }
};

// Empty until clip() makes the directory; main cleans up only when it is set.
std::string g_dir;

// Runs a program found on PATH with stdin from /dev/null and stderr in errFile, and waits for it.
// Returns its exit status, or -1 if it could not be started or was ended by a signal.
int run(const std::vector<std::string>& args, const std::string& errFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncating matters: the log then holds only the current run, so an earlier run's timing line
  // cannot be read by mistake.
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns nullptr on failure and caches only successes. The cache key is the width alone, so each
// benchmarked size needs its own width.
const Clip* clip(int w, int h) {
  static std::map<int, Clip> clips;
  auto it = clips.find(w);
  if (it != clips.end()) return &it->second;
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/bench_h264XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    g_dir = tmpl;
  }
  Clip c;
  c.w = w;
  c.h = h;
  c.n = 150;
  c.path = g_dir + "/" + std::to_string(w) + "x" + std::to_string(h) + ".nv12";
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           "testsrc2=size=" + size + ":rate=30", "-frames:v", std::to_string(c.n), "-pix_fmt", "nv12", "-f",
           "rawvideo", c.path},
          g_dir + "/gen.log") != 0)
    return nullptr;
  std::ifstream f(c.path, std::ios::binary);
  c.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // Catches a short file: 150 pictures of 1280x720 must come to 207,360,000 bytes.
  if (c.data.size() != c.pictureBytes() * c.n) return nullptr;
  // Map nodes do not move on later insertions, so pointers handed out earlier stay valid.
  return &(clips[w] = std::move(c));
}

int bit_rate(int w) { return w >= 1920 ? 6000000 : 4000000; }
// 4,000,000 gives 8,600,000 and 6,000,000 gives 12,600,000.
int max_bit_rate(int w) { return 2 * (bit_rate(w) + 300000); }

// Counts all threads of this process but not child processes, which is why the ffmpeg benchmark
// takes its CPU time from the log.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The encoder as the video thread creates it (storage rate control, 212-byte
// dynamic record with the IDR interval), fed by reference from memory.
void BM_Venc1(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Clip* c = clip(w, h);
  if (!c) {
    state.SkipWithError("cannot make the test pictures with ffmpeg");
    return;
  }
  CERuntime_init();
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  VIDENC1_Params params = Venc1_Params_DEFAULT;
  params.encodingPreset = XDM_HIGH_SPEED;
  params.rateControlPreset = IVIDEO_STORAGE;
  params.maxWidth = w;
  params.maxHeight = h;
  params.maxFrameRate = 85000;
  params.maxBitRate = max_bit_rate(w);
  params.inputChromaFormat = params.reconChromaFormat = XDM_YUV_420SP;
  IH264VENC_DynamicParams dyn = H264VENC_TI_IH264VENC_DYNAMICPARAMS;
  dyn.videncDynamicParams = Venc1_DynamicParams_DEFAULT;
  // The size covers the whole extended record, because Venc1_create receives only a pointer to its
  // base part and idrFrameInterval lies outside that part.
  dyn.videncDynamicParams.size = sizeof(dyn);
  dyn.videncDynamicParams.inputWidth = w;
  dyn.videncDynamicParams.inputHeight = h;
  // Frame rates are in thousandths, so 30 pictures per second is 30000.
  dyn.videncDynamicParams.refFrameRate = dyn.videncDynamicParams.targetFrameRate = kFps * 1000;
  dyn.videncDynamicParams.targetBitRate = bit_rate(w);
  dyn.videncDynamicParams.intraFrameInterval = 0;
  dyn.videncDynamicParams.interFrameInterval = 0;
  dyn.idrFrameInterval = kIdr;

  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  // A reference buffer owns no pixel memory; the loop points it at each picture in turn, so the
  // clip is not copied here.
  a.bAttrs.reference = TRUE;
  a.dim = {0, 0, w, h, w};
  Buffer_Handle in = Buffer_create(0, &a.bAttrs);
  Buffer_setSize(in, static_cast<Int32>(c->pictureBytes()));
  Buffer_Handle out = nullptr;
  double bytes = 0, pictures = 0, cpu = 0;
  for (auto _ : state) {
    // Each iteration encodes with a fresh encoder, so no state carries over, and its creation and
    // deletion stay out of the timing.
    state.PauseTiming();
    Venc1_Handle ve = Venc1_create(engine, "h264enc", &params, &dyn.videncDynamicParams);
    // The output size is known only once an encoder exists; the buffer is then reused by later
    // iterations.
    if (!out) out = Buffer_create(Venc1_getOutBufSize(ve), nullptr);
    state.ResumeTiming();
    double cpu0 = cpu_seconds();
    for (int i = 0; i < c->n; i++) {
      Buffer_setUserPtr(in, const_cast<Int8*>(reinterpret_cast<const Int8*>(c->data.data() + i * c->pictureBytes())));
      if (Venc1_process(ve, in, out) < 0) {
        state.SkipWithError("encode failed");
        break;
      }
      bytes += Buffer_getNumBytesUsed(out);
    }
    cpu += cpu_seconds() - cpu0;
    pictures += c->n;
    state.PauseTiming();
    Venc1_delete(ve);
    state.ResumeTiming();
  }
  state.counters["pictures_per_s"] = benchmark::Counter(pictures, benchmark::Counter::kIsRate);
  state.counters["bytes_per_picture"] = bytes / pictures;
  // CPU seconds per picture times 30: 1.5 s for 150 pictures is 0.01 s each, or 0.3 cores.
  state.counters["cores_at_30fps"] = cpu / pictures * kFps;
  Buffer_delete(out);
  Buffer_delete(in);
  Engine_close(engine);
}

// The same pictures through `ffmpeg -c:v libx264` with the same settings;
// time and CPU from ffmpeg's own -benchmark line (the encode loop only).
void BM_ffmpeg_libx264(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Clip* c = clip(w, h);
  if (!c) {
    state.SkipWithError("cannot make the test pictures with ffmpeg");
    return;
  }
  const std::string kbit = std::to_string(bit_rate(w) / 1000) + "k";
  const std::string maxKbit = std::to_string(max_bit_rate(w) / 1000) + "k";
  const std::string outFile = g_dir + "/out.h264", log = g_dir + "/ffmpeg.log";
  double bytes = 0, pictures = 0, cpu = 0;
  for (auto _ : state) {
    // The buffer size equals the maximum rate, so it holds one second at that rate.
    int r = run({"ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-y", "-f", "rawvideo", "-pix_fmt", "nv12",
                 "-s", std::to_string(w) + "x" + std::to_string(h), "-r", std::to_string(kFps), "-i", c->path,
                 "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency", "-profile:v", "high",
                 "-level", "5.1", "-threads", "1", "-b:v", kbit, "-maxrate", maxKbit, "-bufsize", maxKbit,
                 "-g", std::to_string(kIdr), "-keyint_min", std::to_string(kIdr), "-sc_threshold", "0",
                 "-x264-params", "sliced-threads=0:aud=0", "-f", "h264", outFile},
                log);
    // These stay zero if the log has no timing line, and the rtime check then reports a failure.
    double utime = 0, stime = 0, rtime = 0;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("bench: utime=", 0) == 0) sscanf(line.c_str(), "bench: utime=%lfs stime=%lfs rtime=%lfs", &utime, &stime, &rtime);
    if (r != 0 || rtime <= 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    // Needs UseManualTime at registration; the picture rate is then based on ffmpeg's rtime,
    // without process start-up.
    state.SetIterationTime(rtime);
    struct stat st;
    if (stat(outFile.c_str(), &st) == 0) bytes += st.st_size;
    cpu += utime + stime;
    pictures += c->n;
  }
  state.counters["pictures_per_s"] = benchmark::Counter(pictures, benchmark::Counter::kIsRate);
  // The guard avoids dividing by zero when the first run fails.
  state.counters["bytes_per_picture"] = pictures ? bytes / pictures : 0;
  state.counters["cores_at_30fps"] = pictures ? cpu / pictures * kFps : 0;
}

BENCHMARK(BM_Venc1)->Args({1280, 720})->Args({1920, 1080})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ffmpeg_libx264)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    // rmdir removes only an empty directory, so a new size or output file must be added to this
    // list.
    for (const char* f : {"/1280x720.nv12", "/1920x1080.nv12", "/out.h264", "/ffmpeg.log", "/gen.log"})
      unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
  }
  return 0;
}

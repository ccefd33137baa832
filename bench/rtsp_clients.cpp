// CPU cost per client of the RTSP server: a 1080p30 H.264 stream of 8 Mbit/s
// put into a publishing object (network type 7) at its frame rate and played
// by 1, 4 and 8 ffmpeg clients over UDP and over TCP-interleaved, beside
// gst-rtsp-server (shared media, the same stream remuxed to MP4) played by the
// same clients. The server's CPU is taken over a fixed wall time after the
// clients have started: getrusage(RUSAGE_SELF) for the library (the feeding
// thread included; the clients are other processes), the scheduler's run
// times of the reference server's threads (/proc/PID/task/*/schedstat). Each
// row serves the same clients from both servers, one after the other, and
// reports the ratio of their costs per client.
//
// BM_RtspPutToFirstRtp: the time from the put call of a frame to the arrival
// of the first RTP packet of that frame at a client of our own (median and
// 99th percentile over the window), UDP and TCP. A frame is recognised by its
// slice's first bytes, which the put side records with the put's time.
//
// BM_RtspStalledClient: one client that sets up a TCP-interleaved stream and
// never reads, beside 3 or 7 clients of our own that read RTP (UDP or TCP);
// it reports the readers' frame rate and their longest gap between access
// units, so a reader held up by the stalled one shows.
//
// Run it in a network namespace of its own, so no port can clash:
//   unshare --net sh -c 'ip link set lo up && build/bench/bench_rtsp_clients'
// Needs ffmpeg and, for the reference, /usr/bin/python3 with python3-gi and
// gir1.2-gst-rtsp-server-1.0 (scripts/install-deps).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_material.h"
#include "common/mono_clock.h"
#include "support/feeder.h"
#include "libsrc/qel_mmnp.h"

namespace {

constexpr int kFps = 30;
constexpr int kFileSeconds = 10;
constexpr int kWarmupMs = 2000;  // clients connected and playing before the window
constexpr int kWindowMs = 6000;  // fits in the file, which the reference plays once
constexpr int kStallWindowMs = 15000;

const char kReferenceServer[] = R"(import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(sys.argv[2])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch('( filesrc location=%s ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )' % sys.argv[1])
factory.set_shared(True)
server.get_mount_points().add_factory('/webcam', factory)
server.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
)";

// ---- test stream ----

// The stream, the same stream in MP4 for the reference server, and the
// reference server's script.
struct Material : StreamMaterial {
  std::string mp4, script;
  Material()
      : StreamMaterial("qel-rtsp-bench", kFileSeconds, "", "ffmpeg -nostdin -v error -y -r 30 -i %H -c copy %H.mp4"),
        mp4(h264 + ".mp4"),
        script(dir + "/reference_server.py") {
    if (!dir.empty()) std::ofstream(script) << kReferenceServer;
  }
};

Material& material() {
  static Material m;
  return m;
}


void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- the servers ----

// The library serving the stream: the object, and the tests' feeder putting
// the access units at 30 frames/s, the file over and over.
class LibraryServer {
 public:
  explicit LibraryServer(const Material& m) {
    fPort = free_tcp_port();  // 554 and above is used as it is
    Qel_Mmnp_Params p{};
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_RTSP;
    p.port = fPort;
    p.video_enable = 1;
    p.width = 1920;
    p.height = 1080;
    p.fps = kFps;
    p.idr_interval = 30;
    p.packet_mode = QEL_MMNP_PACK_RAW;
    fObj = qel_mmnp_create(&p);
    if (!fObj || qel_mmnp_start(fObj) != 0) return;
    char url[256] = {};
    for (int t = 0; t < 500 && strstr(url, "/webcam") == nullptr; t++) {
      qel_mmnp_getopt(fObj, QEL_MMNP_OPT_RTSPURL, url, sizeof url);
      sleep_ms(10);
    }
    fReady = strstr(url, "/webcam") != nullptr;
    qeltest::FeedOptions o;
    o.fps = kFps;
    o.width = 1920;
    o.height = 1080;
    o.before_put = [this](size_t f) {
      std::lock_guard<std::mutex> l(fPutsMutex);
      fPuts.emplace_back(qel_mono_us(), f);
    };
    fFeeder = std::make_unique<qeltest::Feeder>(fObj, m.aus, o);
    fFeeder->start();
  }
  ~LibraryServer() {
    fFeeder.reset();  // stops the feeding thread
    if (fObj) {
      qel_mmnp_stop(fObj);
      qel_mmnp_close(fObj);
    }
  }
  bool ready() const { return fReady; }
  uint16_t port() const { return fPort; }
  // (monotonic time, material frame) of every put so far.
  std::vector<std::pair<int64_t, size_t>> puts() {
    std::lock_guard<std::mutex> l(fPutsMutex);
    return fPuts;
  }

 private:
  Qel_Mmnp_Object* fObj = nullptr;
  uint16_t fPort = 0;
  bool fReady = false;
  std::mutex fPutsMutex;
  std::vector<std::pair<int64_t, size_t>> fPuts;
  std::unique_ptr<qeltest::Feeder> fFeeder;
};

// gst-rtsp-server in a python3 process of its own.
class ReferenceServer {
 public:
  explicit ReferenceServer(const Material& m) {
    fPort = free_tcp_port();
    int fds[2];
    if (pipe(fds) != 0) return;
    fPid = fork();
    if (fPid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // Debian's interpreter, the one the gi bindings are installed for.
      execl("/usr/bin/python3", "python3", m.script.c_str(), m.mp4.c_str(), std::to_string(fPort).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    pollfd pf{fds[0], POLLIN, 0};
    fReady = poll(&pf, 1, 10000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0 && strncmp(buf, "ready", 5) == 0;
    close(fds[0]);
  }
  ~ReferenceServer() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      waitpid(fPid, nullptr, 0);
    }
  }
  bool ready() const { return fReady; }
  uint16_t port() const { return fPort; }
  pid_t pid() const { return fPid; }

 private:
  pid_t fPid = -1;
  uint16_t fPort = 0;
  bool fReady = false;
};

// ---- ffmpeg clients ----

// One `ffmpeg -rtsp_transport T -i URL -c copy -f null -`, writing its
// progress (frames so far) to a file.
struct FfmpegClient {
  pid_t pid = -1;
  std::string progress;

  FfmpegClient(const std::string& url, bool tcp, const std::string& progressFile) : progress(progressFile) {
    pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-analyzeduration", "500000", "-rtsp_transport",
             tcp ? "tcp" : "udp", "-i",
             url.c_str(), "-c", "copy", "-f", "null", "-progress", progress.c_str(), "-stats_period", "0.25", "-",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~FfmpegClient() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // The last frame count written, 0 before the first.
  long frames() const {
    std::ifstream in(progress);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
      if (line.compare(0, 6, "frame=") == 0) n = atol(line.c_str() + 6);
    return n;
  }
};

struct Window {
  double wall = 0, cpu = 0, fps_min = 0, fps_mean = 0;
};

// Starts `clients` players, waits for them to play, then measures the
// server's CPU (cpu_now) and the players' frame rates over kWindowMs.
template <typename CpuNow>
Window run_clients(const std::string& url, int clients, bool tcp, const std::string& dir, CpuNow cpu_now) {
  std::vector<std::unique_ptr<FfmpegClient>> cs;
  for (int i = 0; i < clients; i++)
    cs.push_back(std::make_unique<FfmpegClient>(url, tcp, dir + "/progress" + std::to_string(i)));
  sleep_ms(kWarmupMs);
  std::vector<long> f0;
  for (auto& c : cs) f0.push_back(c->frames());
  const double c0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  sleep_ms(kWindowMs);
  const double c1 = cpu_now();
  Window w;
  w.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  w.cpu = c1 - c0;
  double sum = 0, mn = 1e9;
  for (size_t i = 0; i < cs.size(); i++) {
    const double fps = static_cast<double>(cs[i]->frames() - f0[i]) / w.wall;
    sum += fps;
    mn = std::min(mn, fps);
  }
  w.fps_mean = cs.empty() ? 0 : sum / static_cast<double>(cs.size());
  w.fps_min = cs.empty() ? 0 : mn;
  return w;
}

Window library_window(const Material& m, int clients, bool tcp, bool* ok) {
  LibraryServer server(m);
  *ok = server.ready();
  if (!*ok) return {};
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/webcam";
  return run_clients(url, clients, tcp, m.dir, [] {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
  });
}

Window reference_window(const Material& m, int clients, bool tcp, bool* ok) {
  ReferenceServer server(m);
  *ok = server.ready();
  if (!*ok) return {};
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/webcam";
  const pid_t pid = server.pid();
  return run_clients(url, clients, tcp, m.dir, [pid] { return process_run_seconds(pid); });
}

double ms_per_s_per_client(const Window& w, int clients) {
  return w.wall > 0 && clients > 0 ? 1000.0 * w.cpu / w.wall / clients : 0;
}

// Arguments: clients, transport (0 UDP, 1 TCP). Our server, then the
// reference with the same clients; the ratio is ours / the reference's.
void BM_RtspCpuPerClient(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const bool tcp = state.range(1) != 0;
  for (auto _ : state) {
    bool ok = false;
    const Window ours = library_window(m, clients, tcp, &ok);
    if (!ok) {
      state.SkipWithError("the RTSP server did not start");
      return;
    }
    const Window ref = reference_window(m, clients, tcp, &ok);
    if (!ok) {
      state.SkipWithError("gst-rtsp-server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0)");
      return;
    }
    state.SetIterationTime(ours.wall + ref.wall);
    const double o = ms_per_s_per_client(ours, clients), r = ms_per_s_per_client(ref, clients);
    state.counters["ours_ms_per_s_per_client"] = o;
    state.counters["ref_ms_per_s_per_client"] = r;
    // A reference that delivered nothing (it happens with gst-rtsp-server
    // and TCP players) gives no ratio: the row says so instead.
    if (ref.fps_min > 0 && r > 0) state.counters["ratio"] = o / r;
    else state.counters["ref_failed"] = 1;
    state.counters["ours_fps_min"] = ours.fps_min;
    state.counters["ref_fps_min"] = ref.fps_min;
  }
}
BENCHMARK(BM_RtspCpuPerClient)
    ->ArgNames({"clients", "tcp"})
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The cost of the stream alone (no client), ours.
void BM_RtspLibraryIdleCpu(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    const Window w = library_window(m, 0, false, &ok);
    if (!ok) {
      state.SkipWithError("the RTSP server did not start");
      return;
    }
    state.SetIterationTime(w.wall);
    state.counters["cpu_ms_per_s"] = 1000.0 * w.cpu / w.wall;
  }
}
BENCHMARK(BM_RtspLibraryIdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- raw RTSP clients, for the stalled-client check ----

constexpr size_t kSignatureBytes = 32;

// The first bytes after the header of a slice NAL unit starting at payload
// (a single NAL unit packet or the first FU-A fragment), or "".
std::string sliceSignature(const uint8_t* payload, size_t n) {
  const uint8_t type = payload[0] & 0x1F;
  const uint8_t* body = nullptr;
  size_t left = 0;
  if ((type == 1 || type == 5) && n > 1) {
    body = payload + 1;
    left = n - 1;
  } else if (type == 28 && n > 2 && (payload[1] & 0x80) && ((payload[1] & 0x1F) == 1 || (payload[1] & 0x1F) == 5)) {
    body = payload + 2;
    left = n - 2;
  }
  if (body == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(body), std::min(left, kSignatureBytes));
}

// The signature of the first slice of each material frame, for the frames
// whose signature is unique.
std::map<std::string, size_t> frame_signatures(const Material& m) {
  std::map<std::string, size_t> sig;
  std::map<std::string, int> seen;
  for (size_t f = 0; f < m.aus.size(); f++) {
    const auto& au = m.aus[f].bytes;
    for (size_t i = 0; i + 4 < au.size(); i++) {
      if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
      const std::string s = sliceSignature(au.data() + i + 3, au.size() - i - 3);
      if (s.empty()) continue;
      if (++seen[s] == 1) sig[s] = f;
      else sig.erase(s);
      break;
    }
  }
  return sig;
}

class RawClient {
 public:
  // Sets up the first track and plays it; a stalled client reads nothing
  // after the PLAY response (and keeps a small receive buffer).
  RawClient(uint16_t port, bool tcp, bool stalled) : fTcp(tcp), fStalled(stalled) {
    fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stalled) {
      int small = 4096;
      setsockopt(fFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/webcam";
    std::string headers, body;
    if (request("DESCRIBE " + url + " RTSP/1.0\r\nAccept: application/sdp\r\n", &headers, &body) != 200) return;
    std::string base = header(headers, "Content-Base");
    if (base.empty()) base = url;
    std::string control;
    const size_t m = body.find("m=video");
    const size_t c = body.find("a=control:", m == std::string::npos ? 0 : m);
    if (c != std::string::npos) control = body.substr(c + 10, body.find_first_of("\r\n", c) - c - 10);
    std::string setupUrl = control.compare(0, 7, "rtsp://") == 0 ? control
                           : base.back() == '/'                  ? base + control
                                                                 : base + "/" + control;
    std::string transport;
    if (tcp) {
      transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    } else {
      const uint16_t p = open_udp_pair();
      if (p == 0) return;
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    }
    if (request("SETUP " + setupUrl + " RTSP/1.0\r\nTransport: " + transport + "\r\n", &headers, &body) != 200)
      return;
    fSession = header(headers, "Session");
    fSession = fSession.substr(0, fSession.find(';'));
    if (request("PLAY " + base + " RTSP/1.0\r\nSession: " + fSession + "\r\nRange: npt=0.000-\r\n", &headers,
                &body) != 200)
      return;
    fPlaying = true;
    if (!stalled) fThread = std::thread([this] { readLoop(); });
  }
  ~RawClient() {
    stop();
    if (fFd >= 0) close(fFd);
    if (fRtp >= 0) close(fRtp);
    if (fRtcp >= 0) close(fRtcp);
  }
  bool playing() const { return fPlaying; }
  // Each access unit received: its first packet's arrival and its slice's signature.
  const std::vector<std::pair<int64_t, std::string>>& accessUnits() const { return fAus; }
  int framesBeforeResponse() const { return fFramesBeforeResponse; }
  // Ends the reading (before stats).
  void stop() {
    fStop = true;
    if (fThread.joinable()) fThread.join();
  }
  // Access units whose last packet arrived in [t0, t1), and the longest gap
  // between two of them there (from t0 to the first one counts too).
  void stats(int64_t t0, int64_t t1, long* aus, int64_t* maxGapUs) const {
    *aus = 0;
    int64_t last = t0, gap = 0;
    for (int64_t t : fMarks) {
      if (t < t0 || t >= t1) continue;
      ++*aus;
      gap = std::max(gap, t - last);
      last = t;
    }
    *maxGapUs = std::max(gap, t1 - last);
  }

 private:
  static std::string header(const std::string& headers, const std::string& name) {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        size_t v = name.size() + 1;
        while (v < line.size() && line[v] == ' ') v++;
        return line.substr(v);
      }
    }
    return "";
  }

  // Sends a request and reads its response; the status code, or -1.
  int request(const std::string& head, std::string* headers, std::string* body) {
    const std::string text = head + "CSeq: " + std::to_string(++fCSeq) + "\r\nUser-Agent: qel-bench\r\n\r\n";
    if (send(fFd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return -1;
    for (;;) {
      // Interleaved frames may come before a response (RTCP of a stream
      // another client already plays): dropped here.
      while (fIn.size() >= 4 && fIn[0] == '$') {
        const size_t len = (static_cast<uint8_t>(fIn[2]) << 8) | static_cast<uint8_t>(fIn[3]);
        if (fIn.size() < 4 + len) break;
        ++fFramesBeforeResponse;
        fIn.erase(0, 4 + len);
      }
      const size_t end = fIn[0] == '$' ? std::string::npos : fIn.find("\r\n\r\n");
      if (end != std::string::npos) {
        *headers = fIn.substr(0, end + 2);
        const size_t len = static_cast<size_t>(atol(header(*headers, "Content-Length").c_str()));
        if (fIn.size() >= end + 4 + len) {
          *body = fIn.substr(end + 4, len);
          fIn.erase(0, end + 4 + len);
          int status = -1;
          if (sscanf(headers->c_str(), "RTSP/1.0 %d", &status) != 1) return -1;
          return status;
        }
      }
      pollfd pf{fFd, POLLIN, 0};
      if (poll(&pf, 1, 5000) != 1) return -1;
      char buf[4096];
      const ssize_t n = recv(fFd, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      fIn.append(buf, static_cast<size_t>(n));
    }
  }

  uint16_t open_udp_pair() {
    for (int t = 0; t < 50; t++) {
      fRtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int big = 4 << 20;
      setsockopt(fRtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fRtp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t l = sizeof a;
      getsockname(fRtp, reinterpret_cast<sockaddr*>(&a), &l);
      const uint16_t p = ntohs(a.sin_port);
      if (p % 2 == 0 && p < 65534) {
        fRtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        a.sin_port = htons(static_cast<uint16_t>(p + 1));
        if (bind(fRtcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return p;
        close(fRtcp);
        fRtcp = -1;
      }
      close(fRtp);
      fRtp = -1;
    }
    return 0;
  }

  void mark(const uint8_t* rtp, size_t len) {
    if (len < 13) return;
    const int64_t now = qel_mono_us();
    if (fAuStart == 0) fAuStart = now;
    if (fAuSig.empty()) fAuSig = sliceSignature(rtp + 12, len - 12);
    if (rtp[1] & 0x80) {
      fMarks.push_back(now);
      if (!fAuSig.empty()) fAus.emplace_back(fAuStart, fAuSig);
      fAuStart = 0;
      fAuSig.clear();
    }
  }

  void readLoop() {
    std::vector<uint8_t> buf(65536);
    if (!fTcp) {
      while (!fStop) {
        pollfd pf{fRtp, POLLIN, 0};
        if (poll(&pf, 1, 50) != 1) continue;
        const ssize_t n = recv(fRtp, buf.data(), buf.size(), 0);
        if (n > 0) mark(buf.data(), static_cast<size_t>(n));
      }
      return;
    }
    std::string in = fIn;  // what followed the PLAY response
    while (!fStop) {
      // Interleaved frames ('$', channel, length); any RTSP text is skipped.
      size_t used = 0;
      for (;;) {
        if (in.size() - used < 4) break;
        if (in[used] != '$') {
          const size_t next = in.find('$', used);
          used = next == std::string::npos ? in.size() : next;
          continue;
        }
        const size_t len = (static_cast<uint8_t>(in[used + 2]) << 8) | static_cast<uint8_t>(in[used + 3]);
        if (in.size() - used < 4 + len) break;
        if (in[used + 1] == 0) mark(reinterpret_cast<const uint8_t*>(in.data()) + used + 4, len);
        used += 4 + len;
      }
      in.erase(0, used);
      pollfd pf{fFd, POLLIN, 0};
      if (poll(&pf, 1, 50) != 1) continue;
      const ssize_t n = recv(fFd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      in.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    }
  }

  bool fTcp, fStalled;
  int fFd = -1, fRtp = -1, fRtcp = -1;
  int fCSeq = 0;
  int fFramesBeforeResponse = 0;
  std::string fIn, fSession;
  bool fPlaying = false;
  std::atomic<bool> fStop{false};
  std::thread fThread;
  std::vector<int64_t> fMarks;  // arrival of each access unit's last packet (reader thread only)
  int64_t fAuStart = 0;         // arrival of the current access unit's first packet
  std::string fAuSig;
  std::vector<std::pair<int64_t, std::string>> fAus;  // (first packet's arrival, slice signature)
};

// Arguments: server (0 library, 1 gst-rtsp-server), readers, reader
// transport (0 UDP, 1 TCP), stalled TCP client (0 none, 1 one).
void BM_RtspStalledClient(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  const bool reference = state.range(0) != 0;
  const int readers = static_cast<int>(state.range(1));
  const bool tcp = state.range(2) != 0;
  const bool stall = state.range(3) != 0;
  for (auto _ : state) {
    std::unique_ptr<LibraryServer> lib;
    std::unique_ptr<ReferenceServer> ref;
    uint16_t port;
    if (reference) {
      ref = std::make_unique<ReferenceServer>(m);
      if (!ref->ready()) {
        state.SkipWithError("gst-rtsp-server did not start");
        return;
      }
      port = ref->port();
    } else {
      lib = std::make_unique<LibraryServer>(m);
      if (!lib->ready()) {
        state.SkipWithError("the RTSP server did not start");
        return;
      }
      port = lib->port();
    }
    // The stalled client first, so the readers join a stream it already holds.
    std::unique_ptr<RawClient> stalled;
    if (stall) stalled = std::make_unique<RawClient>(port, true, true);
    std::vector<std::unique_ptr<RawClient>> rs;
    for (int i = 0; i < readers; i++) rs.push_back(std::make_unique<RawClient>(port, tcp, false));
    int playing = 0, early = 0;
    for (auto& r : rs) {
      playing += r->playing();
      early += r->framesBeforeResponse();
    }
    // The reference plays its file once: a shorter window there.
    const int window = reference ? kWindowMs : kStallWindowMs;
    sleep_ms(kWarmupMs / 2);
    const int64_t t0 = qel_mono_us();
    sleep_ms(window);
    const int64_t t1 = qel_mono_us();
    const bool stalledPlaying = stalled && stalled->playing();
    double fpsMin = 0, fpsSum = 0;
    int64_t gapMax = 0;
    for (size_t i = 0; i < rs.size(); i++) {
      rs[i]->stop();
      long aus;
      int64_t gap;
      rs[i]->stats(t0, t1, &aus, &gap);
      const double fps = static_cast<double>(aus) * 1e6 / static_cast<double>(t1 - t0);
      fpsMin = i == 0 ? fps : std::min(fpsMin, fps);
      fpsSum += fps;
      gapMax = std::max(gapMax, gap);
    }
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e6);
    state.counters["readers_playing"] = playing;
    state.counters["stalled_playing"] = stalledPlaying;
    state.counters["frames_before_response"] = early;
    state.counters["reader_fps_mean"] = rs.empty() ? 0 : fpsSum / static_cast<double>(rs.size());
    state.counters["reader_fps_min"] = fpsMin;
    state.counters["reader_max_gap_ms"] = static_cast<double>(gapMax) / 1000.0;
  }
}
BENCHMARK(BM_RtspStalledClient)
    ->ArgNames({"ref", "readers", "tcp", "stalled"})
    ->Args({0, 3, 0, 0})
    ->Args({0, 3, 1, 0})
    ->Args({0, 3, 1, 1})
    ->Args({0, 3, 0, 1})
    ->Args({0, 7, 1, 1})
    ->Args({0, 7, 0, 1})
    ->Args({1, 3, 0, 0})
    ->Args({1, 3, 1, 0})
    ->Args({1, 3, 1, 1})
    ->Args({1, 3, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Arguments: transport (0 UDP, 1 TCP).
void BM_RtspPutToFirstRtp(benchmark::State& state) {
  Material& m = material();
  if (m.aus.empty()) {
    state.SkipWithError("no test stream (ffmpeg failed)");
    return;
  }
  const bool tcp = state.range(0) != 0;
  const std::map<std::string, size_t> sig = frame_signatures(m);
  for (auto _ : state) {
    LibraryServer server(m);
    if (!server.ready()) {
      state.SkipWithError("the RTSP server did not start");
      return;
    }
    RawClient client(server.port(), tcp, false);
    sleep_ms(kWarmupMs / 2);
    const int64_t t0 = qel_mono_us();
    sleep_ms(kStallWindowMs);
    const int64_t t1 = qel_mono_us();
    client.stop();
    const auto puts = server.puts();
    std::vector<double> lat;
    for (const auto& au : client.accessUnits()) {
      if (au.first < t0 || au.first >= t1) continue;
      auto it = sig.find(au.second);
      if (it == sig.end()) continue;
      // The latest put of that frame before the packet arrived.
      int64_t put = 0;
      for (auto p = puts.rbegin(); p != puts.rend(); ++p) {
        if (p->second == it->second && p->first <= au.first) {
          put = p->first;
          break;
        }
      }
      if (put > 0) lat.push_back(static_cast<double>(au.first - put) / 1000.0);
    }
    std::sort(lat.begin(), lat.end());
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e6);
    state.counters["frames_matched"] = static_cast<double>(lat.size());
    state.counters["latency_median_ms"] = lat.empty() ? 0 : lat[lat.size() / 2];
    state.counters["latency_p99_ms"] = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RtspPutToFirstRtp)->ArgName("tcp")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

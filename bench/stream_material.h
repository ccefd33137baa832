// The test stream the stream benchmarks send: 1080p30 H.264 at 8 Mbit/s made
// by ffmpeg into a temporary folder (removed at exit), split into access
// units; and the CPU time of this process.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ce/h264_check.h"
#include "libsrc/qel_mmnp.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

struct StreamMaterial {
  qeltest::TempDir tmp;
  std::string dir, h264;
  std::vector<std::vector<unsigned char>> aus;
  std::vector<bool> key;

  // extra_cmd runs after the H.264 file exists (e.g. a copy into another
  // container); "%H" in it stands for the H.264 file.
  StreamMaterial(const char* prefix, int seconds, const std::string& x264_opts, const std::string& extra_cmd)
      : tmp(prefix), dir(tmp.path()) {
    h264 = dir + "/s.h264";
    std::string extra = extra_cmd;
    for (size_t p; (p = extra.find("%H")) != std::string::npos;) extra.replace(p, 2, h264);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
                            std::to_string(seconds) + " -c:v libx264 " + x264_opts +
                            " -bf 0 -g 30 -b:v 8M -maxrate 8M -bufsize 4M -f h264 " + h264 +
                            (extra.empty() ? "" : " && " + extra);
    if (system(cmd.c_str()) != 0) return;
    std::ifstream in(h264, std::ios::binary);
    std::vector<unsigned char> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& au : h264check::split_access_units(s)) {
      aus.push_back(std::move(au.bytes));
      key.push_back(au.key);
    }
  }
  StreamMaterial(const StreamMaterial&) = delete;
  StreamMaterial& operator=(const StreamMaterial&) = delete;
};

// The stream, and the same stream as MPEG-TS for ffmpeg to send (file `ts`).
using qeltest::free_tcp_port;

struct TsStreamMaterial : StreamMaterial {
  std::string ts;
  TsStreamMaterial(const char* prefix, int seconds)
      : StreamMaterial(prefix, seconds, "-preset ultrafast",
                       "ffmpeg -nostdin -v error -y -r 30 -i %H -c copy -f mpegts %H.ts"),
        ts(h264 + ".ts") {}
};

inline double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Puts the stream's access units once into a publishing object at fps
// frames a second, with hand-off times from 0; the bytes stored.
inline long put_stream_paced(Qel_Mmnp_Object* o, const StreamMaterial& m, int fps) {
  auto next = std::chrono::steady_clock::now();
  long bytes = 0;
  for (size_t f = 0; f < m.aus.size(); f++) {
    Qel_Mmnp_AvData av{};
    av.type = m.key[f] ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
    av.data = const_cast<unsigned char*>(m.aus[f].data());
    av.len = static_cast<int>(m.aus[f].size());
    const long long us = static_cast<long long>(f) * 1000000 / fps;
    av.tv_sec = static_cast<uint32_t>(us / 1000000);
    av.tv_usec = static_cast<uint32_t>(us % 1000000);
    int n = qel_mmnp_putdata_tolib(o, &av);
    if (n > 0) bytes += n;
    next += std::chrono::microseconds(1000000 / fps);
    std::this_thread::sleep_until(next);
  }
  return bytes;
}

// The register service's requests (TCP 8068) against the simulated capture
// device of an HDMI board, replies read back from the connection. The first
// byte picks the board type the service acts for; the rest is the one
// receive of the request (at most 1024 bytes).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/msghead.h"
#include "encode_vga_h264/dmai/capture.h"
#include "encode_vga_h264/dynamic_thread.h"
#include "fuzz_root.h"

namespace {

Capture_Handle open_capture() {
  fuzz_root();
  fuzz_write("/proc/qelvanta/version", "Version:1.0;Boardtype:1\n");
  fuzz_write("/sim/input", "family=hdmi\nwidth=1280\nheight=720\n");
  Capture_setasHDMI(1);
  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.colorSpace = ColorSpace_YUV420PSEMI;
  a.dim = {0, 0, 1280, 720, 1280};
  BufTab_Handle tab = BufTab_create(3, 1280 * 720 * 3 / 2, &a.bAttrs);
  Capture_Attrs ca = Capture_Attrs_DM365_DEFAULT;
  ca.videoStd = VideoStd_720P_60;
  Capture_Handle h = Capture_create(tab, &ca);
  if (!h) abort();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Capture_Handle hCap = open_capture();
  if (size < 1) return 0;
  static const int boards[] = {1, 3, 7, 9, 2};
  const int board = boards[data[0] % (sizeof boards / sizeof boards[0])];
  std::vector<uint8_t> req(data + 1, data + (size > 1 + DYNAMIC_BUF_SIZE ? 1 + DYNAMIC_BUF_SIZE : size));
  if (req.size() < sizeof(msghead)) return 0;  // the service closes an empty receive unread
  // The service pauses 5 ms after each I2C write: a write list is cut to four
  // registers here so that the fuzzer stays fast.
  if (req[3] == QEL_RQ_SETI2CREG && req.size() >= 4 + 8) {
    int16_t count;
    memcpy(&count, &req[4 + 6], 2);
    if (count > 4) count = 4;
    memcpy(&req[4 + 6], &count, 2);
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  dynamic_handle(sv[0], req.data(), static_cast<int>(req.size()), board, hCap);
  unsigned char reply[2048];
  while (recv(sv[1], reply, sizeof reply, MSG_DONTWAIT) > 0) {
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}

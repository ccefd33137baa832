// The c1 server's handling of received command messages: the input is cut
// into messages as the server receives them (at most 384 bytes each, the
// first byte of each piece giving its length), all handled on one connection.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libsrc/c1_proto.h"
#include "libsrc/qmn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (qmn_set_loglevel(0), true);
  (void)quiet;
  C1Credentials cred;
  memcpy(cred.user, "orvel", 6);
  memcpy(cred.password, "807295", 7);
  std::atomic<uint32_t> bits{0};
  uint32_t next_id = 0;
  const C1SessionSource sessions = {[](void* n) { return ++*static_cast<uint32_t*>(n); }, &next_id};
  C1Command conn{};
  conn.channel_bits = &bits;
  C1Outcome out;
  unsigned char msg[C1_RECV_MAX];
  while (size > 0) {
    size_t len = 32 + data[0] % (C1_RECV_MAX - 31);
    data++, size--;
    if (len > size) len = size;
    memset(msg, 0, sizeof msg);
    memcpy(msg, data, len);
    data += len, size -= len;
    if (len < C1_HEADER) break;
    c1_handle_message(&conn, 0, msg, static_cast<int>(len), &cred, &sessions, 2, 100, &out);
    if (out.action == C1_REPLY && (out.reply_len <= 0 || out.reply_len > C1_INFO_REPLY)) __builtin_trap();
    (void)c1_channel_status(bits.load(), msg[13]);
    if (out.action == C1_END || out.end_after_reply) break;
  }
  return 0;
}

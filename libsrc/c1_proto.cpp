#include "libsrc/c1_proto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/config_line.h"
#include "common/qel_path.h"
#include "libsrc/qmn_log.h"

namespace {

// Both defaults must stay within C1_CRED_MAX characters, since c1_load_credentials copies them
// whole, terminator included, into fields of 9 bytes.
const char kDefaultUser[] = "orvel";
const char kDefaultPassword[] = "807295";

// Reads the low byte first, whatever the host's byte order: 0C 00 00 00 gives 12. The casts come
// before the shifts so that a top byte of 0x80 or more is not shifted into the sign of an int.
inline uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Takes a login value from the settings file: 1 to 8 characters.
void set_value(char* dst, const char* value, const char* what, bool secret) {
  const size_t n = strlen(value);
  if (n == 0 || n > C1_CRED_MAX) {
    if (secret)
      QMN_WARN("c1: %s in %s is empty or longer than %d characters, the default is kept\n", what, C1_LOGIN_FILE,
               C1_CRED_MAX);
    else
      QMN_WARN("c1: %s \"%.32s\" in %s is empty or longer than %d characters, the default is kept\n", what, value,
               C1_LOGIN_FILE, C1_CRED_MAX);
    return;
  }
  // The length test above leaves room for the terminator: at most 9 bytes are copied.
  memcpy(dst, value, n + 1);
}

// Compares a received field with a configured value over at most `width`
// bytes: equal when the field holds the value and then a zero byte (unless
// the value fills the width); the bytes after that zero byte are not looked at.
bool field_is(const unsigned char* field, const char* value, size_t width) {
  // A 5-character value needs a zero as the sixth byte of the field; an 8-character one fills the
  // field, which then has no terminator.
  return strncmp(reinterpret_cast<const char*>(field), value, width) == 0;
}

// The user name of a login message for the log: printable characters only,
// at most 8.
void printable_user(const unsigned char* p, char out[C1_CRED_MAX + 1]) {
  int i = 0;
  // Other bytes become '?', so a received name cannot put control characters into the log.
  for (; i < C1_CRED_MAX && p[i]; i++) out[i] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
  out[i] = 0;
}

// HeadData counts from byte 8 of the header, so HeadData[4] is h[12]. Both branches print the same
// bytes; blank only chooses the spacing before one comma.
void dump_header(int index, const unsigned char* h, bool blank) {
  if (blank)
    QMN_DEBUG("info   :index=%d :REQ CommandID=0x%02x , HeadData[0]=0x%02x %02x %02x %02x , HeadData[4]=0x%02x %02x "
              "%02x %02x , HeadData[8]=0x%02x %02x %02x %02x \n",
              index, h[0], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15], h[16], h[17], h[18], h[19]);
  else
    QMN_DEBUG("info   :index=%d :REQ CommandID=0x%02x , HeadData[0]=0x%02x %02x %02x %02x, HeadData[4]=0x%02x %02x "
              "%02x %02x , HeadData[8]=0x%02x %02x %02x %02x \n",
              index, h[0], h[8], h[9], h[10], h[11], h[12], h[13], h[14], h[15], h[16], h[17], h[18], h[19]);
}

}  // namespace

void c1_load_credentials(C1Credentials* out) {
  // The defaults go in first, so a missing file or a rejected value still leaves a usable pair.
  // When a key occurs twice, the last valid line wins.
  memcpy(out->user, kDefaultUser, sizeof kDefaultUser);
  memcpy(out->password, kDefaultPassword, sizeof kDefaultPassword);
  FILE* fp = fopen(qel_path(C1_LOGIN_FILE).c_str(), "re");
  if (!fp) return;
  char line[128];
  config_each_line(line, sizeof line, fp, [&](char* l) {
    if (strncmp(l, "user=", 5) == 0) set_value(out->user, l + 5, "user", false);
    else if (strncmp(l, "password=", 9) == 0) set_value(out->password, l + 9, "password", true);
  });
  memset(line, 0, sizeof line);
  fclose(fp);
}

// The user name is compared first, so a message with both values wrong gives 2. A zero length at
// byte 4 marks the short form, with fixed 8-byte fields at bytes 8 and 16.
int LoginCheck(const unsigned char* msg, const unsigned char* header, const C1Credentials* cred) {
  if (get_u32(header + 4) == 0) {
    if (!field_is(header + 8, cred->user, C1_CRED_MAX)) return 2;
    if (!field_is(header + 16, cred->password, C1_CRED_MAX)) return 1;
    return 0;
  }
  // The extended form: the values begin at bytes 32 and 39 of the message;
  // both lie inside the receive buffer, as each value has at most 8 characters.
  if (memcmp(msg + 32, cred->user, strlen(cred->user)) != 0) return 2;
  if (memcmp(msg + 39, cred->password, strlen(cred->password)) != 0) return 1;
  return 0;
}

void c1_login_reply(unsigned char out[C1_LOGIN_REPLY], int result, uint32_t session, int subchannels) {
  memset(out, 0, C1_LOGIN_REPLY);
  out[0] = ACK_USER_LOGIN;
  out[3] = C1_VERSION;
  // The length counts what follows the 32-byte header: 32 + 12 = 44, C1_LOGIN_REPLY.
  put_u32(out + 4, 12);
  // Results 1 and 2 both become 1, so the client is not told which value was wrong. A refusal also
  // leaves bytes 10 to 31 zero, the session number among them.
  out[8] = result ? 1 : 0;
  if (!result) {
    out[10] = static_cast<unsigned char>(subchannels <= 0 ? 1 : subchannels);
    out[11] = 9;
    out[12] = 11;
    put_u32(out + 16, session);
    out[24] = 6;
    out[26] = 0xF9;
    out[29] = 1;
    out[30] = 0x64;
    out[31] = 2;
  }
  out[32] = 1;
  out[36] = 4;
  out[40] = 0x66;
}

void c1_heartbeat_reply(unsigned char out[C1_HEADER]) {
  memset(out, 0, C1_HEADER);
  out[0] = C1_ACK_HEARTBEAT;
  out[3] = C1_VERSION;
  out[13] = 0xFF;
}

// Sent unchanged for every REQ_INFO_SYSTEM. The handler copies exactly C1_INFO_REPLY bytes, and
// that constant also sizes the outcome's reply buffer, so table and constant must change together.
const unsigned char c1_info_system_reply[C1_INFO_REPLY] = {
    0xB4, 0x00, 0x00, 0x58, 0xF8, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0xFF, 0xFF, 0xFF, 0x54, 0xFA, 0x7F, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x10, 0x00, 0x40, 0x1F, 0x00, 0x00, 0xBC, 0xC9, 0x26, 0x00, 0xBC, 0xC9, 0x26, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x6C, 0xDA, 0x29, 0x00, 0x44, 0xDA, 0x24, 0x00, 0x57, 0x00, 0x00, 0x00,
    0x6C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6C, 0xFA, 0x7F, 0xBA,
    0x7C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0xFA, 0x7F, 0xBA,
    0x28, 0xE3, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x40, 0x1F, 0x00, 0x00,
    0xBC, 0xC9, 0x26, 0x00, 0xBC, 0xC9, 0x26, 0x00, 0x04, 0x00, 0x00, 0x00, 0x6C, 0xDA, 0x29, 0x00,
    0x44, 0xDA, 0x24, 0x00, 0x57, 0x00, 0x00, 0x00, 0x6C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x6C, 0xFA, 0x7F, 0xBA, 0x7C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x7C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x7C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x08, 0x00, 0x40, 0x1F, 0x00, 0x00, 0xBC, 0xC9, 0x26, 0x00, 0xBC, 0xC9, 0x26, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x6C, 0xDA, 0x29, 0x00, 0x44, 0xDA, 0x24, 0x00, 0x57, 0x00, 0x00, 0x00,
    0x6C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6C, 0xFA, 0x7F, 0xBA,
    0x7C, 0xFA, 0x7F, 0xBA, 0x28, 0xE3, 0x24, 0x00, 0x00, 0x00,
};

// Packs the enable bytes from 8 on into bits 0 to 15 and the stream bytes from 32 on into bits 16
// to 31. If bytes 8 and 32 are both 1, the result is 0x00010001. An enable value of 2 is accepted
// but sets no bit. *bits is written only after all 17 pairs have passed.
int c1_video_start_bits(const unsigned char* msg, uint32_t* bits) {
  uint32_t b = 0;
  for (int i = 0; i < C1_CHANNELS; i++) {
    const unsigned char stream = msg[32 + i];
    const unsigned char enable = msg[8 + i];
    if (stream > 1) {
      perror("[error]:Data stream type recv from REQ_VIDEO_START");
      return -1;
    }
    // Byte 16 has no stream bit of its own (bit 32 does not exist).
    if (stream == 1 && i < 16) b |= 1u << (16 + i);
    if (enable > 2) {
      QMN_ERR("[error]:channel_server enable recv from REQ_VIDEO_START");
      return -1;
    }
    // The 17th channel byte would land on channel 1's stream bit: it is
    // checked but sets nothing.
    if (enable == 1 && i < 16) b |= 1u << i;
  }
  *bits = b;
  return 0;
}

int c1_channel_status(uint32_t bits, unsigned c) {
  // Channels count from 1; 0 or a number above 32 would shift outside the 32-bit word.
  if (c == 0 || c > 32) return 0;
  if (!(bits & (1u << (c - 1)))) return 0;
  // With bits 0x00010001 channel 1 gives 2; with 0x00000004 channel 3 gives 5. The limit of 16
  // keeps the shift by c + 15 at 31 or less.
  if (c <= 16 && (bits & (1u << (c + 15)))) return static_cast<int>(2 * c);
  return static_cast<int>(2 * c - 1);
}

bool c1_idle_expired(const C1Command* conn, int64_t now_s) {
  // Both limits must be passed, and exactly 30 is not yet enough. The idle value of -1 on a sub
  // connection can never meet the first.
  return conn->idle > 30 && now_s - conn->last_heartbeat_s > 30;
}

bool c1_random_u32(uint32_t* out) {
  for (;;) {
    const ssize_t r = getrandom(out, sizeof *out, 0);
    if (r == static_cast<ssize_t>(sizeof *out)) return true;
    if (r < 0 && errno != EINTR) {
      QMN_ERR("c1: no random bytes for a session id");
      return false;
    }
  }
}

uint32_t c1_pick_session(bool (*taken)(void* ctx, uint32_t id), void* ctx, bool (*random)(uint32_t* out)) {
  // With at most 256 ids in use a few draws always do; a source that keeps
  // giving used ids is a broken one.
  for (int tries = 0; tries < 64; tries++) {
    uint32_t id;
    if (!random(&id)) return 0;
    if (id != 0 && !taken(ctx, id)) return id;
  }
  QMN_ERR("c1: the random source gives no free session id");
  return 0;
}

void c1_handle_message(C1Command* conn, int index, const unsigned char* msg, int len, const C1Credentials* cred,
                       const C1SessionSource* sessions, int subchannels, int64_t now_s, C1Outcome* out) {
  out->action = C1_GO_ON;
  out->end_after_reply = false;
  out->reply_len = 0;
  unsigned char h[C1_HEADER];
  memcpy(h, msg, C1_HEADER);
  (void)len;
  if (h[0] != C1_CMD_HEARTBEAT)
    QMN_INFO("info   :index=%d, [CommandID=0x%02x ], TLV=0x%02x , ExtLength=%d,version=0x%02x \n", index, h[0], h[2],
             static_cast<int>(get_u32(h + 4)), h[3]);
  switch (h[0]) {
    case REQ_USER_LOGIN: {
      QMN_INFO("info   :REQ_USER_LOGIN = 0x%02x \n", REQ_USER_LOGIN);
      // Every attempt takes a new id, a refused one too.
      conn->logged_in = false;
      conn->session = sessions->reserve(sessions->ctx);
      if (conn->session == 0) {
        out->action = C1_END;
        return;
      }
      char user[C1_CRED_MAX + 1];
      printable_user(get_u32(h + 4) == 0 ? h + 8 : msg + 32, user);
      QMN_INFO("info   :Login user=%s\n", user);
      const int r = LoginCheck(msg, h, cred);
      QMN_INFO("info   :Login check = %d\n", r);
      conn->logged_in = r == 0;
      c1_login_reply(out->reply, r, conn->session, subchannels);
      out->reply_len = C1_LOGIN_REPLY;
      out->action = C1_REPLY;
      if (r) {
        QMN_ERR("warning:client login failed, ret=%d", r);
        out->end_after_reply = true;
      }
      return;
    }
    case REQ_VIDEO_START: {
      // Channels are chosen only by a connection that has logged in.
      if (!conn->logged_in) {
        QMN_WARN("c1: index=%d REQ_VIDEO_START before login ignored\n", index);
        return;
      }
      uint32_t bits;
      if (c1_video_start_bits(msg, &bits) != 0) {
        out->action = C1_END;
        return;
      }
      conn->channel_bits->store(bits);
      QMN_INFO("info   :index=%d :set channel bits=0x%x\n", index, bits);
      return;
    }
    case C1_CMD_DUMP:
      dump_header(index, h, true);
      return;
    case C1_CMD_IGNORED1:
    case C1_CMD_IGNORED2:
      return;
    case C1_CMD_HEARTBEAT:
      conn->idle = 0;
      conn->last_heartbeat_s = now_s;
      c1_heartbeat_reply(out->reply);
      out->reply_len = C1_HEADER;
      out->action = C1_REPLY;
      return;
    case REQ_INFO_SYSTEM:
      dump_header(index, h, false);
      if (h[8] != 26) QMN_WARN("warning:mismatch SubID[%d] in REQ_INFO_SYSTEM\n", h[8]);
      memcpy(out->reply, c1_info_system_reply, C1_INFO_REPLY);
      out->reply_len = C1_INFO_REPLY;
      out->action = C1_REPLY;
      return;
    case REQ_SUB_CONNECTION:
      out->sub_session = get_u32(h + 8);
      out->sub_type = h[12];
      out->sub_channel = h[13];
      conn->idle = -1;
      out->action = C1_SUB;
      return;
    default:
      perror("warning:invalid command");
      return;
  }
}

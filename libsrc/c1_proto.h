// c1 protocol messages: fixed 32-byte headers, the login check, the replies
// the server sends and the handling of one received command message. No
// sockets here: the server (c1_server) receives, sends and streams.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

enum {
  C1_HEADER = 32,
  C1_RECV_MAX = 384,  // one receive is one message
  C1_VERSION = 0x58,  // byte 3 of every reply
  C1_LOGIN_REPLY = 44,
  C1_INFO_REPLY = 282,
  C1_CRED_MAX = 8,    // the short login form's field width
  C1_CHANNELS = 17,   // REQ_VIDEO_START's channel-enable and stream-select bytes

  REQ_USER_LOGIN = 0x0A,
  REQ_VIDEO_START = 0x11,
  C1_CMD_DUMP = 0x12,
  C1_CMD_IGNORED1 = 0x68,
  C1_CMD_IGNORED2 = 0xA0,
  C1_CMD_HEARTBEAT = 0xA1,
  REQ_INFO_SYSTEM = 0xA4,
  REQ_SUB_CONNECTION = 0xF1,
  ACK_USER_LOGIN = 0xB0,
  C1_ACK_HEARTBEAT = 0xB1,
  ACK_INFO_SYSTEM = 0xB4,

  C1_SUB_DATA = 1,
  C1_SUB_OTHER = 2,
};

// The login settings: user name and password, each 1 to 8 characters.
struct C1Credentials {
  char user[C1_CRED_MAX + 1];
  char password[C1_CRED_MAX + 1];
};
// The defaults, then <root>/mnt/apps/configFile/c1login.cfg (lines
// "user=NAME", "password=WORD"; a value that is empty or longer than 8
// characters keeps the default, with a warning that never shows the password).
void c1_load_credentials(C1Credentials* out);
#define C1_LOGIN_FILE "/mnt/apps/configFile/c1login.cfg"

// 0 accepted, 2 user name wrong, 1 password wrong. msg is the whole received
// message (C1_RECV_MAX bytes, zero past what was received), header its copy.
int LoginCheck(const unsigned char* msg, const unsigned char* header, const C1Credentials* cred);

// Replies.
void c1_login_reply(unsigned char out[C1_LOGIN_REPLY], int result, uint32_t session, int subchannels);
void c1_heartbeat_reply(unsigned char out[C1_HEADER]);
extern const unsigned char c1_info_system_reply[C1_INFO_REPLY];

// The channel bits of REQ_VIDEO_START: 0 and *bits set, or -1 for a byte
// outside its values (the connection then ends).
int c1_video_start_bits(const unsigned char* msg, uint32_t* bits);

// A data connection's channel status: 0 off, 1 main stream, 2c or 2c-1 a
// sub-channel stream (see getchannelStatus).
int c1_channel_status(uint32_t bits, unsigned channel);

// Session ids cannot be guessed, since a sub connection names its session by
// the id alone: 32 bits from the system's random source (random: a source of
// the caller's, for tests; false when none can be had), never 0 (no session)
// and never one that taken(ctx, id) reports in the table. 0 when no id can be
// had.
bool c1_random_u32(uint32_t* out);
uint32_t c1_pick_session(bool (*taken)(void* ctx, uint32_t id), void* ctx,
                         bool (*random)(uint32_t* out) = c1_random_u32);

// Where a login takes its session id from: reserve(ctx) gives a new id (see
// c1_pick_session) and records it for the connection; 0 when none can be had.
struct C1SessionSource {
  uint32_t (*reserve)(void* ctx);
  void* ctx;
};

// The command-side state of one connection that the message handling reads
// and changes.
struct C1Command {
  uint32_t session;  // 0 = none
  bool logged_in;
  std::atomic<uint32_t>* channel_bits;
  int idle;                      // receive time-outs since the last heartbeat; -1 on sub connections
  int64_t last_heartbeat_s;      // monotonic seconds
};

// What the connection does after a message.
enum C1Action {
  C1_GO_ON,   // nothing to send
  C1_REPLY,   // send reply[0 .. reply_len) whole, then go on (login: see end_after_reply)
  C1_END,     // end the connection
  C1_SUB,     // become a sub connection: sub_session, sub_type, sub_channel
};
struct C1Outcome {
  C1Action action;
  bool end_after_reply;  // a refused login ends after its reply
  int reply_len;
  unsigned char reply[C1_INFO_REPLY];
  uint32_t sub_session;
  int sub_type;
  unsigned sub_channel;
};

// Handles one received message of len bytes (32 to C1_RECV_MAX) in msg
// (C1_RECV_MAX bytes, zero past len). now_s is the monotonic second.
void c1_handle_message(C1Command* conn, int index, const unsigned char* msg, int len, const C1Credentials* cred,
                       const C1SessionSource* sessions, int subchannels, int64_t now_s, C1Outcome* out);

// The idle rule: more than 30 receive time-outs and more than 30 seconds
// since the last heartbeat.
bool c1_idle_expired(const C1Command* conn, int64_t now_s);

// The RTMP publisher's transport, beside librtmp: librtmp parses the URL,
// holds the session's fields, and its AMF0 encoders and packet send carry
// the command messages (connect, createStream, publish, and the close);
// this layer adds a TCP connect bounded by a time-out, socket send and
// receive time-outs, the handshake and the reading of everything the server
// sends (a bounded reader of our own: librtmp's reader would allocate and
// wait on the server's word), its own chunked packet send with a count of
// the bytes sent and a failure count (the fourth failed send in a row closes
// the socket), the chunk-size announcement, one close path that logs its
// line, and librtmp's log lines printed with the stream key masked. A server
// that does not speak RTMP, or not within the bounds, is dropped with one
// log line.
#pragma once
#include <librtmp/rtmp.h>

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "libsrc/rtmp_reader.h"

struct RtmpLink {
  RTMP* rtmp = nullptr;           // made by the owner with RTMP_Alloc/RTMP_Init
  int connect_timeout_s = 3;      // TCP connect
  int link_timeout_s = 2;         // socket send and receive time-outs
  uint32_t bytes_sent = 0;        // every byte sent since the link was made (wraps)
  int failures = 0;               // failed sends in a row
  uint32_t last_ts = 0;           // time stamp of the last media packet sent
  bool media_started = false;     // a media packet went out since the connect
  RtmpChunkReader reader;         // what the server sends
  std::vector<unsigned char> out;  // the chunks of the message being sent; kept for the next
};

// Resolves the session's host, connects within connect_timeout_s, sets the
// socket options and opens the session on the socket (rtmp_link_open).
// On failure the socket is closed. 1 connected, 0 failed.
int rtmp_link_connect(RtmpLink* link);
// Opens an RTMP session on a connected socket: the handshake (the server's
// version must be 3) and the connect command. Every wait for the server
// ends after link_timeout_s. On failure the socket is closed and one line
// says why. 1 done, 0 failed.
int rtmp_link_open(RtmpLink* link, int fd);
// Reads the server's answers and makes the next request until publishing
// of the URL's stream starts: the connect result is followed by
// releaseStream, FCPublish and createStream, its result by publish, and
// the server's NetStream.Publish.Start ends it. Each answer is waited for
// at most link_timeout_s. A refusal, a close or a stream that is not RTMP
// gives 0 with one line that says why (the caller closes the session).
int rtmp_link_publish(RtmpLink* link);
// While publishing: reads what the server has sent (at most 64 KiB a call,
// without waiting) and passes over what a publisher has no use for. A
// server that closed the connection or sent what is not RTMP is dropped
// (one line): 0, the session is closed. 1 still connected.
int rtmp_link_poll(RtmpLink* link);
// After the publish exchange: counts what was written on the socket.
void rtmp_link_connected(RtmpLink* link);
bool rtmp_link_is_connected(const RtmpLink* link);
// The session's socket, or -1 when not connected.
int rtmp_link_socket(const RtmpLink* link);

// Sends len bytes in as many calls as it takes. A call that sends nothing
// counts as a failure; the fourth in a row closes the socket. Gives the
// bytes sent (len) or -1.
int rtmp_link_send(RtmpLink* link, const unsigned char* data, size_t len, const char* who);
// Sends one RTMP message as chunks of the session's outgoing chunk size.
// LARGE header type: absolute time stamp and the packet's stream id
// (m_nInfoField2); any other: a time delta from the previous media packet.
// 1 sent, 0 failed (the session stays open unless the socket was closed).
int rtmp_link_send_packet(RtmpLink* link, const RTMPPacket* packet);
// The same with the message's body given as `pieces` parts in order (the
// packet's body fields are not used): each chunk is laid out once, straight
// from the parts, in the link's buffer, and the message goes out in one send.
int rtmp_link_send_message(RtmpLink* link, const RTMPPacket* packet, const struct iovec* body, int pieces);
// Announces a new outgoing chunk size to the server and uses it.
int rtmp_link_send_chunk_size(RtmpLink* link, int size);
// Sets the socket's send and receive time-outs (when connected) and the
// time-out librtmp uses.
void rtmp_link_set_timeout(RtmpLink* link, int seconds);

// Closes the session: logs "rtmp close processing", counts, closes the
// socket and lets librtmp release its session state. When `orderly` and the
// socket is still open, librtmp first ends the stream with the server.
void rtmp_link_close(RtmpLink* link, bool orderly);

// librtmp's log: printed on standard error like librtmp prints it, with
// every secret part of the registered URLs replaced by "****". Installs
// itself on the first call; safe to call from any thread.
void rtmp_log_install();
// Registers the secrets of a URL (and the stream name librtmp derived from
// it) to be masked in librtmp's lines.
void rtmp_log_add_secrets(const char* url, const AVal* playpath);
// The masked form of one log text (what the installed callback prints).
void rtmp_log_mask(char* text, size_t cap);

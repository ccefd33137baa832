// The RTMP publisher's transport: librtmp does the handshake and the connect
// and publish exchanges; this layer adds what the publisher needs beside it:
// a TCP connect bounded by a time-out, socket send and receive time-outs,
// its own chunked packet send with a count of the bytes sent and a failure
// count (the fourth failed send in a row closes the socket), the chunk-size
// announcement, one close path that logs its line, and librtmp's log lines
// printed with the stream key masked.
#pragma once
#include <librtmp/rtmp.h>

#include <cstdint>

struct RtmpLink {
  RTMP* rtmp = nullptr;           // made by the owner with RTMP_Alloc/RTMP_Init
  int connect_timeout_s = 3;      // TCP connect
  int link_timeout_s = 2;         // socket send and receive time-outs
  uint32_t bytes_sent = 0;        // every byte sent since the link was made (wraps)
  int failures = 0;               // failed sends in a row
  uint32_t last_ts = 0;           // time stamp of the last media packet sent
  bool media_started = false;     // a media packet went out since the connect
};

// Resolves the session's host, connects within connect_timeout_s, sets the
// socket options and runs librtmp's handshake and connect command. On
// failure the socket is closed. 1 connected, 0 failed.
int rtmp_link_connect(RtmpLink* link);
// After librtmp's publish exchange: counts what librtmp wrote on the socket.
void rtmp_link_connected(RtmpLink* link);
bool rtmp_link_is_connected(const RtmpLink* link);

// Sends len bytes of iov-described data in as many calls as it takes. A call
// that sends nothing counts as a failure; the fourth in a row closes the
// socket. Gives the bytes sent (len) or -1.
int rtmp_link_send(RtmpLink* link, const struct iovec* iov, int iovcnt, const char* who);
// Sends one RTMP message as chunks of the session's outgoing chunk size.
// LARGE header type: absolute time stamp and the packet's stream id
// (m_nInfoField2); any other: a time delta from the previous media packet.
// 1 sent, 0 failed (the session stays open unless the socket was closed).
int rtmp_link_send_packet(RtmpLink* link, const RTMPPacket* packet);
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

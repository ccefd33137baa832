/*
 * Takes one ring record per call, connects first if there is no session, fixes the record's time
 * stamp, splits video into NAL units and builds and sends FLV tags from them. The path is
 * rtmpsender_write, Rtmp_Set_handle, then video_record or audio_record, which call the Rtmp_*_WS*
 * steps; those build a tag in the one shared buffer and pass it on through write_rtmp_sendframe.
 * The steps share the handle's current record, stamps and pending flags, so they work only in that
 * order. A failed send closes the session, and the next record opens a new one with both sequence
 * headers pending again.
 */
#include "libsrc/rtmp_sender.h"

#include <librtmp/log.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/mono_clock.h"
#include "common/url_mask.h"
#include "libsrc/frame_pack.h"

const char* const kRtmpPageUrl = "http://localhost/";

namespace {

bool valid(const RtmpSender* h) { return h && memcmp(h->magic, "rtmp", 4) == 0; }

// The next 4-byte start code at or after `from`, or len.
int find_start_code(const unsigned char* p, int from, int len) {
  // A start code is found by its last byte, the 1, which can stand no earlier than from + 3. In 00
  // 00 00 01 67 searched from 0, memchr stops at index 3, the three bytes before it are zero, and
  // the result is 0. Starting at from + 3 also keeps the look back from reaching before `from`. A
  // 1 with only two zeros before it does not match.
  int i = from + 3;
  while (i < len) {
    const void* one = memchr(p + i, 1, static_cast<size_t>(len - i));
    if (!one) return len;
    i = static_cast<int>(static_cast<const unsigned char*>(one) - p);
    if (p[i - 1] == 0 && p[i - 2] == 0 && p[i - 3] == 0) return i - 3;
    i++;
  }
  return len;
}

// The copy keeps its start code, which is why users of sps, pps and sei skip 4 bytes and take a
// size above 4 as "something is stored".
bool store(std::vector<unsigned char>& copy, const unsigned char* nal_with_start, int len) {
  try {
    copy.assign(nal_with_start, nal_with_start + len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Appends a NAL unit (without start code) preceded by its 32-bit length.
int append_nal(FlvBuffer* b, const unsigned char* nal, uint32_t len) {
  // The length takes the place of the start code, as AVC data in FLV requires.
  if (put_be32(b, len) < 0) return -1;
  return flv_append_data(b, nal, len);
}

void close_session(RtmpSender* h, bool orderly) { rtmp_link_close(&h->link, orderly); }

// The video tag for one NAL unit (key: with the stored parameter sets and
// SEI in front). Gives 0 or -1.
int build_video_tag(RtmpSender* h, const unsigned char* nal, int nal_len, bool key) {
  FlvBuffer* b = h->flv;
  RTMP_Log(RTMP_LOGDEBUG, "offset=%d   vdts=%u   vcts=%u  \n", static_cast<int>(nal - h->data), h->vdts, h->vcts);
  if (flv_tag_begin(b, FLV_TAG_VIDEO, h->vcts) < 0) return -1;
  // No B-frames: presentation and decoding times are equal, so the
  // composition time is 0.
  const unsigned char head[5] = {static_cast<unsigned char>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
  // The first byte is frame type and codec: 0x17 is a key frame in AVC, 0x27 an inter frame in
  // AVC. The 0x01 says that NAL units follow, not a sequence header.
  if (flv_append_data(b, head, sizeof head) < 0) return -1;
  if (key) {
    // The key path reads nal[0] below, so an empty unit has to be turned away first.
    if (nal_len <= 0) {
      RTMP_Log(RTMP_LOGDEBUG, "PRE nalu-ipyload low=%d \n", nal_len + 4);
      return -1;
    }
    if (append_nal(b, h->sps.data() + 4, static_cast<uint32_t>(h->sps.size() - 4)) < 0 ||
        append_nal(b, h->pps.data() + 4, static_cast<uint32_t>(h->pps.size() - 4)) < 0)
      return -1;
    // The test is on the stored bytes, not on sei_seen, so the last SEI goes in front of each key
    // frame until another replaces it.
    if (h->sei.size() > 4 && append_nal(b, h->sei.data() + 4, static_cast<uint32_t>(h->sei.size() - 4)) < 0)
      return -1;
    if (h->i2idr && (nal[0] & 0x1F) != 5) {
      // A key slice that is not an IDR slice is rewritten into one when it
      // has the shape the rewrite needs; otherwise it goes as it is.
      std::vector<unsigned char> ps(h->sps);
      // The check gets both parameter sets as one run of bytes, start codes included.
      ps.insert(ps.end(), h->pps.begin(), h->pps.end());
      if (qel_pack_params_fit_idr(ps.data(), static_cast<int>(ps.size())) &&
          flv_reserve(b, static_cast<uint32_t>(nal_len) + 6) == 0) {
        // The rewrite works on a copy of the counter, so idr_pic_id moves on only when a rewritten
        // slice is really used.
        uint32_t counter = h->idr_pic_id;
        // The slice is written 4 bytes past the end of the tag because its length is known only
        // afterwards. Until b->len is moved nothing counts as appended, so a failed rewrite leaves
        // the tag as it was and the plain path below can still be taken.
        unsigned char* dst = b->data + b->len + 4;
        const int out = ConvertIToIDR(nal, dst, nal_len, &counter);
        if (out > 0) {
          h->idr_pic_id = counter;
          // For out = 1000 (0x3E8) the four bytes are 00 00 03 E8, and len and total each grow by
          // 1004. They are moved by hand since the bytes went in without flv_append_data.
          b->data[b->len] = static_cast<unsigned char>(out >> 24);
          b->data[b->len + 1] = static_cast<unsigned char>(out >> 16);
          b->data[b->len + 2] = static_cast<unsigned char>(out >> 8);
          b->data[b->len + 3] = static_cast<unsigned char>(out);
          b->len += 4 + static_cast<uint32_t>(out);
          b->total += 4 + static_cast<uint32_t>(out);
          return flv_tag_end(b);
        }
      }
    }
  }
  // The slice goes from the record straight into the message; the tag
  // holds its length.
  if (put_be32(b, static_cast<uint32_t>(nal_len)) < 0 || flv_tag_end_before(b, static_cast<uint32_t>(nal_len)) < 0)
    return -1;
  // This points into the caller's record, so the tag has to be sent before that record goes away;
  // Rtmp_h264_WSaFrame does so straight after the build.
  h->tail = nal;
  h->tail_len = static_cast<uint32_t>(nal_len);
  return 0;
}

// The AudioSpecificConfig of the current audio: from the frame's ADTS header
// when it has one, else from the record's description.
int current_aac_config(RtmpSender* h, unsigned char* out, int* rate, int* channels) {
  AdtsInfo ai{};
  *rate = h->samplerate;
  *channels = h->channels;
  // A rate or channel count of 0 from the header leaves the record's value in place. audio_record
  // compares this result and Rtmp_aac_WSHeader sends it, so both see the same configuration for
  // one record.
  if (adts_parse(h->data, h->len, &ai)) {
    if (ai.samplerate) *rate = ai.samplerate;
    if (ai.channels) *channels = ai.channels;
  }
  return flv_aac_config(out, *rate, *channels);
}

// The stamp of a record of one stream, counted from the time base: never
// behind the other stream's current stamp (then that + lead), and always
// ahead of this stream's previous stamp (else that + 10).
uint32_t stream_stamp(const RtmpSender* h, uint32_t raw, uint32_t other, int other_valid, uint32_t prev, uint32_t lead,
                      const char* behind_line) {
  // Without a base the raw time is returned; the first sequence header of the session then takes
  // it as the base and sets the stamp to 0.
  if (!h->base_set) return raw;
  uint32_t t = raw - h->base;
  // With other = 45 and lead = 2, a video stamp of 40 becomes 47. An audio record at 46 that
  // follows is then behind 47 and, with lead 1, becomes 48.
  if (t < other && other_valid && t != 0) {
    RTMP_Log(RTMP_LOGDEBUG, behind_line, t, other);
    t = other + lead;
  }
  // The signed difference keeps the order right when the 32-bit stamp wraps: prev = 4294967290 and
  // t = 5 differ by +11, so 5 stands. With prev = 50 and t = 50 the result is 60.
  if (static_cast<int32_t>(t - prev) <= 0) t = prev + 10;
  return t;
}

int video_record(RtmpSender* h) {
  const unsigned char* p = h->data;
  const int len = h->len;
  // Bytes in front of the first start code are skipped.
  int pos = find_start_code(p, 0, len);
  if (pos >= len) {
    RTMP_Log(RTMP_LOGWARNING, "param.bufsize=%d readlen=%d !\n", len, 0);
    return RTMPSENDER_ENOSTART;
  }
  while (pos < len) {
    // A start code with no byte behind it has no NAL header to read. Units found earlier in the
    // same record have already been handled by then.
    if (pos + 4 >= len) {
      RTMP_Log(RTMP_LOGWARNING, "param.bufsize=%d readlen=%d !\n", len, pos);
      return RTMPSENDER_ENOSTART;
    }
    const unsigned char* nal = p + pos + 4;
    const int type = nal[0] & 0x1F;
    // A slice whose next start code does not follow within the window runs
    // to the end of the record (the encoder makes one slice a picture), so
    // the large slices are not scanned. Any other NAL unit is scanned to its
    // end, however long it is: an SEI that swallowed the slice behind it
    // would lose the picture and be repeated in every later key frame.
    int next;
    if (type >= 1 && type <= 5) {
      const int window_end = len - pos > RTMP_NAL_WINDOW ? pos + RTMP_NAL_WINDOW : len;
      next = find_start_code(p, pos + 4, window_end);
      if (next >= window_end) next = len;
    } else {
      next = find_start_code(p, pos + 4, len);
    }
    const int nal_len = next - pos - 4;
    // Until the session's AVC sequence header is out, only an SPS and then a PPS are taken; slices
    // and SEI units are dropped, since a player could not decode them. The PPS completes the pair
    // and sends the header at once. An SPS stored before the reconnect also counts.
    if (h->video_header_pending) {
      if (type == 7) {
        if (!store(h->sps, p + pos, nal_len + 4)) return RTMPSENDER_ETAG;
        h->sps_seen = 1;
      } else if (type == 8 && h->sps.size() > 4) {
        if (!store(h->pps, p + pos, nal_len + 4)) return RTMPSENDER_ETAG;
        // Whichever stream gets to its header first sets the zero point for both. If audio did,
        // vcts is already relative to it and only the previous stamp needs to be set.
        if (!h->base_set) {
          h->base = h->vcts;
          h->base_set = 1;
          h->vcts = 0;
          h->vdts = 0;
        } else {
          h->vdts = h->vcts;
        }
        h->video_header_pending = 0;
        h->pps_seen = 1;
        RTMP_Log(RTMP_LOGDEBUG, "rtmp_send h264 header !\n");
        const int r = Rtmp_h264_WSHeader(h);
        if (r) return r;
      }
    } else if (type == 7) {
      // A new SPS makes the earlier PPS stale, so pps_seen is cleared and the next slice is not a
      // key frame until a PPS follows as well.
      if (!store(h->sps, p + pos, nal_len + 4)) return RTMPSENDER_ETAG;
      h->sps_seen = 1;
      h->pps_seen = 0;
      h->sei_seen = 0;
    } else if (type == 8) {
      if (!store(h->pps, p + pos, nal_len + 4)) return RTMPSENDER_ETAG;
      h->pps_seen = 1;
    } else if (type == 6) {
      if (!store(h->sei, p + pos, nal_len + 4)) return RTMPSENDER_ENOMEM;
      h->sei_seen = 1;
    } else {
      // A slice is a key frame when an SPS and a PPS came since the last one, whatever its own
      // type. For SPS, PPS, SEI, slice, the slice goes out as key and the flags are cleared; a
      // lone slice in the next record goes out as an inter frame. Other unit types that reach this
      // branch get a non-key tag of their own.
      const bool key = type >= 1 && type <= 5 && h->sps_seen && h->pps_seen;
      const int r = Rtmp_h264_WSaFrame(h, nal, nal_len, key);
      if (r) return r;
      if (key) h->sps_seen = h->pps_seen = h->sei_seen = 0;
    }
    pos = next;
  }
  return RTMPSENDER_OK;
}

int audio_record(RtmpSender* h) {
  unsigned char config[8];
  int rate, channels;
  const int config_len = current_aac_config(h, config, &rate, &channels);
  // The lengths are compared first, so memcmp looks only at bytes that both configurations have.
  if (!h->audio_header_pending &&
      (config_len != h->aac_config_len || memcmp(config, h->aac_config, static_cast<size_t>(config_len)) != 0)) {
    // The encoder was rebuilt for another rate: players need the new configuration.
    h->audio_header_pending = 1;
  }
  if (h->audio_header_pending) {
    if (!h->base_set) {
      h->base = h->acts;
      h->base_set = 1;
      h->acts = 0;
    }
    // The header and the frame behind it carry the same stamp, the value of acts.
    h->adts = h->acts;
    const int r = Rtmp_aac_WSHeader(h);
    if (r) return r;
    // Cleared only after the header was sent, so after a failure the next audio record tries the
    // header again.
    h->audio_header_pending = 0;
  }
  return Rtmp_aac_WSaFrame(h);
}

}  // namespace

// The value wraps after 2^32 ms, about 49.7 days; the unsigned subtraction in rtmpsender_getparam
// stays right across one wrap.
uint32_t _rtmp_gettimer() {
  static const int64_t base = qel_mono_ms();
  return static_cast<uint32_t>(qel_mono_ms() - base);
}

RtmpSender* rtmpsender_create(const char* url, int connect_timeout, int link_timeout) {
  // The parentheses zero the plain members, so stamps, tail, sink and the seen flags start as 0 or
  // null.
  RtmpSender* h = new (std::nothrow) RtmpSender();
  if (!h) return nullptr;
  memcpy(h->magic, "rtmp", 4);
  h->video_header_pending = 1;
  h->audio_header_pending = 1;
  // A null URL or one of 512 characters or more leaves h->url empty. The handle is still made, and
  // RtmpSender_Connect reports the URL as invalid.
  if (url && strlen(url) < RTMP_URL_MAX) strcpy(h->url, url);
  h->flv = static_cast<FlvBuffer*>(calloc(1, sizeof(FlvBuffer)));
  rtmp_log_install();
  RTMP_LogSetLevel(RTMP_LOGERROR);
  // If the tag buffer could not be allocated, rtmp stays null too, so the one test below covers
  // both failures.
  h->rtmp = h->flv ? RTMP_Alloc() : nullptr;
  if (!h->rtmp) {
    free(h->flv);
    delete h;
    return nullptr;
  }
  RTMP_Init(h->rtmp);
  h->link.rtmp = h->rtmp;
  setrtmptimeout(h, link_timeout >= 1 ? link_timeout : RTMP_LINK_TIMEOUT);
  h->link.connect_timeout_s = connect_timeout >= 1 ? connect_timeout : RTMP_CONNECT_TIMEOUT;
  RTMPPacket_Reset(&h->packet);
  rtmp_log_add_secrets(h->url, nullptr);
  RTMP_Log(RTMP_LOGDEBUG, "rtmp initate\n");
  h->i2idr = 1;
  return h;
}

int setrtmptimeout(RtmpSender* h, int seconds) {
  if (h && h->rtmp && seconds >= 1) rtmp_link_set_timeout(&h->link, seconds);
  return 1;
}

int RtmpSender_Connect(RtmpSender* h) {
  if (!h->rtmp) return -1;
  RTMP* r = h->rtmp;
  // The handle outlives its sessions, and RTMP starts each connection at 128-byte chunks, so the
  // size is put back before the handshake.
  r->m_outChunkSize = RTMP_CHUNK_CONNECT;
  // RTMP_SetupURL works on the string in place, so each attempt gets a new copy and h->url stays
  // whole for the next one.
  memcpy(h->url_work, h->url, sizeof h->url_work);
  if (!h->url_work[0] || !RTMP_SetupURL(r, h->url_work)) {
    // Reported once; the caller keeps retrying quietly.
    if (!h->url_reported) {
      RTMP_Log(RTMP_LOGERROR, "rtmp url invalid, nothing is published: [%s]\n", qel_mask_url(h->url).c_str());
      h->url_reported = true;
    }
    return -1;
  }
  rtmp_log_add_secrets(nullptr, &r->Link.playpath);
  r->Link.pageUrl.av_val = const_cast<char*>(kRtmpPageUrl);
  r->Link.pageUrl.av_len = static_cast<int>(strlen(kRtmpPageUrl));
  // This marks the session as a publishing one, so it has to come before the connect.
  RTMP_EnableWrite(r);
  if (!rtmp_link_connect(&h->link)) {
    RTMP_Log(RTMP_LOGDEBUG, "connect err\n");
    return -1;
  }
  if (!rtmp_link_publish(&h->link)) {
    RTMP_Log(RTMP_LOGDEBUG, "ConnectStream error\n");
    close_session(h, false);
    return -1;
  }
  rtmp_link_connected(&h->link);
  // The larger chunk size is announced before any media is sent, because the server cuts the
  // stream by the size it was last told.
  if (!rtmp_link_send_chunk_size(&h->link, RTMP_CHUNK_MEDIA)) {
    close_session(h, false);
    return -1;
  }
  h->packet.m_nChannel = RTMP_MEDIA_CHANNEL;
  h->packet.m_hasAbsTimestamp = 0;
  h->first_packet_sent = 0;
  RTMP_Log(RTMP_LOGDEBUG, "rtmpurl:%s\n send data now ...\n", h->url);
  return 1;
}

int Rtmp_Set_handle(RtmpSender* h, const RtmpFrameParam* param) {
  if (!h) return RTMPSENDER_EHANDLE;
  if (!param || param->bufsize <= 0 || !param->data) return RTMPSENDER_EPARAM;
  // Only the pointer is kept, so the caller's bytes have to stay in place until rtmpsender_write
  // returns.
  h->data = param->data;
  h->len = param->bufsize;
  if (param->kind == RTMP_KIND_AUDIO) {
    // Each stream is held against the other's current stamp and its own last sent one. Audio moves
    // 1 ms past video and video 2 ms past audio.
    h->acts = stream_stamp(h, param->ats_valid ? param->ats : RTMP_GetTime(), h->vcts, param->vts_valid, h->adts, 1,
                           "acts<vcts!  acts=%u vcts=%u\n");
    h->bits = param->bits;
    h->samplerate = param->samplerate;
    h->channels = param->channels;
  } else {
    h->vcts = stream_stamp(h, param->vts_valid ? param->vts : RTMP_GetTime(), h->acts, param->ats_valid, h->vdts, 2,
                           "vcts<acts!  vcts=%u acts=%u\n");
  }
  return RTMPSENDER_OK;
}

int write_rtmp_sendframe(RtmpSender* h) {
  FlvBuffer* b = h->flv;
  uint32_t pos = 0, type, size, ts, sid;
  // The 11-byte FLV tag header is read back: type 1, size 3, time 4, stream id 3. That leaves pos
  // at the first byte of the body.
  Read8(b->data, &pos, &type);
  Read24(b->data, &pos, &size);
  ReadTime(b->data, &pos, &ts);
  Read24(b->data, &pos, &sid);
  // The packet's body is the tag's body (and the record's bytes that follow
  // it): it stays in place until the next tag is built, after the send.
  b->len = 0;
  // The tag's size counts the tail as well. An inter frame with a 5000-byte slice has size 5 + 4 +
  // 5000 = 5009, so 9 bytes come from the buffer and 5000 from the record.
  const iovec body[2] = {{b->data + pos, size - h->tail_len}, {const_cast<unsigned char*>(h->tail), h->tail_len}};
  const int pieces = h->tail_len ? 2 : 1;
  // Cleared before any return, so that a later tag without a tail, such as audio, does not pick up
  // this slice.
  h->tail = nullptr;
  h->tail_len = 0;
  RTMPPacket& p = h->packet;
  p.m_body = reinterpret_cast<char*>(b->data + pos);
  p.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
  p.m_packetType = static_cast<uint8_t>(type);
  p.m_nTimeStamp = ts;
  p.m_nBodySize = size;
  // A medium chunk header has no message stream id and relies on an earlier one of its channel, so
  // the first media message of a session goes out with the large header that carries it.
  if (!h->first_packet_sent && p.m_nChannel == RTMP_MEDIA_CHANNEL) {
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_nInfoField2 = h->rtmp->m_stream_id;
    h->first_packet_sent = 1;
  }
  // The callers turn any failure here into RTMPSENDER_ESEND, this code included.
  if (!h->sink && !rtmp_link_is_connected(&h->link)) {
    RTMP_Log(RTMP_LOGERROR, "rtmp is not connect\n");
    return RTMPSENDER_ECONNECT;
  }
  RTMP_Log(RTMP_LOGDEBUG, "before send rtmp packet \n");
  int ok;
  if (h->sink) {
    // A sink gets the body through one pointer, so the two pieces are joined first.
    if (pieces > 1) {
      h->sink_body.assign(static_cast<unsigned char*>(body[0].iov_base),
                          static_cast<unsigned char*>(body[0].iov_base) + body[0].iov_len);
      const auto* tail = static_cast<const unsigned char*>(body[1].iov_base);
      h->sink_body.insert(h->sink_body.end(), tail, tail + body[1].iov_len);
      p.m_body = reinterpret_cast<char*>(h->sink_body.data());
    }
    ok = h->sink(h, &p, h->sink_ctx);
  } else {
    ok = rtmp_link_send_message(&h->link, &p, body, pieces);
  }
  if (ok) {
    RTMP_Log(RTMP_LOGDEBUG, "after send rtmp packet \n");
    return RTMPSENDER_OK;
  }
  RTMP_Log(RTMP_LOGERROR, "send err\n");
  // With the session closed, the next rtmpsender_write sees no link and connects again.
  close_session(h, false);
  RTMP_Log(RTMP_LOGERROR, "RTMP_close over\n");
  return RTMPSENDER_ESEND;
}

int Rtmp_h264_WSHeader(RtmpSender* h) {
  FlvBuffer* b = h->flv;
  h->header_sent = 1;
  if (flv_tag_begin(b, FLV_TAG_VIDEO, h->vcts) < 0 ||
      flv_avc_sequence_header(b, h->sps.data() + 4, static_cast<uint32_t>(h->sps.size() - 4), h->pps.data() + 4,
                              static_cast<uint32_t>(h->pps.size() - 4)) < 0 ||
      flv_tag_end(b) < 0) {
    RTMP_Log(RTMP_LOGDEBUG, "write_h264_header err\n");
    // Drops the half-built tag, so none of it stays in the shared buffer.
    b->len = 0;
    return RTMPSENDER_ETAG;
  }
  if (write_rtmp_sendframe(h)) {
    RTMP_Log(RTMP_LOGDEBUG, "send_h264_header err\n");
    return RTMPSENDER_ESEND;
  }
  return RTMPSENDER_OK;
}

int Rtmp_h264_WSaFrame(RtmpSender* h, const unsigned char* nal, int nal_len, bool key) {
  if (build_video_tag(h, nal, nal_len, key) < 0) {
    RTMP_Log(RTMP_LOGDEBUG, "write_h264_frame err\n");
    h->flv->len = 0;
    return RTMPSENDER_ETAG;
  }
  if (write_rtmp_sendframe(h)) {
    RTMP_Log(RTMP_LOGDEBUG, "send_h264_frame err\n");
    return RTMPSENDER_ESEND;
  }
  // Moved only after a successful send. All units of one record go out with the same vcts.
  h->vdts = h->vcts;
  return RTMPSENDER_OK;
}

int Rtmp_aac_WSHeader(RtmpSender* h) {
  FlvBuffer* b = h->flv;
  int rate, channels;
  unsigned char config[8];
  const int config_len = current_aac_config(h, config, &rate, &channels);
  h->header_sent = 1;
  // The byte after the sound format is the AAC packet type: 0 for the configuration, 1 for a raw
  // frame as in Rtmp_aac_WSaFrame.
  if (flv_tag_begin(b, FLV_TAG_AUDIO, h->acts) < 0 || put_byte(b, flv_aac_sound_format(rate, h->bits, channels)) < 0 ||
      put_byte(b, 0) < 0 || flv_append_data(b, config, static_cast<uint32_t>(config_len)) < 0 || flv_tag_end(b) < 0) {
    RTMP_Log(RTMP_LOGDEBUG, "write_aac_header err\n");
    b->len = 0;
    return RTMPSENDER_ETAG;
  }
  if (write_rtmp_sendframe(h)) {
    RTMP_Log(RTMP_LOGDEBUG, "send_aac_header err\n");
    return RTMPSENDER_ESEND;
  }
  // Remembered only once it was sent, since audio_record takes this as what the players have.
  memcpy(h->aac_config, config, sizeof config);
  h->aac_config_len = config_len;
  return RTMPSENDER_OK;
}

int Rtmp_aac_WSaFrame(RtmpSender* h) {
  FlvBuffer* b = h->flv;
  AdtsInfo ai{};
  int rate = h->samplerate, channels = h->channels;
  int header = 7;  // what an ADTS header takes
  if (adts_parse(h->data, h->len, &ai)) {
    header = ai.header_len;
    if (ai.samplerate) rate = ai.samplerate;
    if (ai.channels) channels = ai.channels;
  }
  // A record with no payload is a success without a tag, and adts stays where it was.
  if (h->len <= header) return RTMPSENDER_OK;  // nothing to play
  RTMP_Log(RTMP_LOGDEBUG, "offset=%d   adts=%u  acts=%u  \n", 0, h->adts, h->acts);
  // The ADTS header is left out, because the sequence header already gives the rate and channels.
  // Unlike a slice, the payload is copied into the tag buffer.
  if (flv_tag_begin(b, FLV_TAG_AUDIO, h->acts) < 0 || put_byte(b, flv_aac_sound_format(rate, h->bits, channels)) < 0 ||
      put_byte(b, 1) < 0 || flv_append_data(b, h->data + header, static_cast<uint32_t>(h->len - header)) < 0 ||
      flv_tag_end(b) < 0) {
    RTMP_Log(RTMP_LOGDEBUG, "write_aac_frame err\n");
    b->len = 0;
    return RTMPSENDER_ETAG;
  }
  if (write_rtmp_sendframe(h)) {
    RTMP_Log(RTMP_LOGDEBUG, "send_aac_frame err\n");
    return RTMPSENDER_ESEND;
  }
  h->adts = h->acts;
  return RTMPSENDER_OK;
}

int rtmpsender_write(RtmpSender* h, RtmpFrameParam* param) {
  if (!valid(h)) return RTMPSENDER_EHANDLE;
  if (!param || param->bufsize <= 0 || !param->data) return RTMPSENDER_EPARAM;
  // With a sink set no connect is tried, so the resets below do not run either.
  if (!h->sink && !rtmp_link_is_connected(&h->link)) {
    if (RtmpSender_Connect(h) != 1) {
      RTMP_Log(RTMP_LOGDEBUG, "rtmp_connect err!\n");
      return RTMPSENDER_ECONNECT;
    }
    h->video_header_pending = 1;
    h->audio_header_pending = 1;
    h->base_set = 0;
    h->base = 0;
    // The stamps of the last session would bend the new session's first
    // stamps towards them (the catch-up rules compare with them).
    h->vdts = h->vcts = h->adts = h->acts = 0;
    h->connect_time = _rtmp_gettimer();
    RTMP_Log(RTMP_LOGDEBUG, "rtmp_connect OK!!!!!!\n");
  }
  // This has to follow the resets above: the stamp of the record that caused the connect must be
  // taken without the old session's base.
  const int r = Rtmp_Set_handle(h, param);
  if (r) return r;
  return param->kind == RTMP_KIND_AUDIO ? audio_record(h) : video_record(h);
}

int rtmpsender_getparam(RtmpSender* h, int fill, void* buf, int* len) {
  if (!valid(h)) return RTMPSENDER_EHANDLE;
  if (!buf || !len) return RTMPSENDER_EPARAM;
  if (*len != RTMP_STATUS_SIZE) return RTMPSENDER_ESTATUS;
  // A non-zero fill returns success with buf untouched, but only after the length check.
  if (fill) return RTMPSENDER_OK;
  RtmpSenderStatus st{};
  st.size = RTMP_STATUS_SIZE;
  st.connected = rtmp_link_is_connected(&h->link) ? 1 : 0;
  st.bytes_sent = h->link.bytes_sent;
  st.ms_connected = st.connected ? _rtmp_gettimer() - h->connect_time : 0;
  memcpy(buf, &st, sizeof st);
  return RTMPSENDER_OK;
}

int rtmpsender_close(RtmpSender* h) {
  if (!valid(h)) return RTMPSENDER_EHANDLE;
  RTMP_Log(RTMP_LOGDEBUG, "send data over\n");
  if (h->rtmp) {
    // The session is closed while the RTMP object still exists, since the link holds a pointer to
    // it.
    close_session(h, true);
    RTMP_Free(h->rtmp);
  }
  if (h->flv) flv_free(h->flv);
  free(h->flv);
  memset(h->magic, 0, sizeof h->magic);
  delete h;
  return RTMPSENDER_OK;
}

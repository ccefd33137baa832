/*
 * Implements the publishing library's calls: building an object from caller parameters, running
 * its monitor thread, accepting encoded frames, changing options and tearing it all down. Frames
 * go straight into ring buffers: the object's main ring, a sub-channel ring made on first use, or
 * for RTSP the rings of a channel record. The encoder's threads and the monitor share the object,
 * so its mutex guards the channel table, while the stop flag, the monitor state and the live rates
 * are atomics. The expected order is create, start, puts and options, stop, close; close stops a
 * run that is still going.
 */
#include "common/scoped_lock.h"
#include "libsrc/qel_mmnp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_log.h"
#include "libsrc/qmn_monitor.h"

Qmn_Rtsp_Hooks qmn_rtsp_hooks;

namespace {

// A positive packet_mode from the caller wins; otherwise the network type decides. With
// packet_mode 0, type 4 (UDP) gives TS, type 6 gives C1, and type 7 (RTSP), type 8 (RTMP) or a
// negative type gives RAW.
int choose_mode(const Qel_Mmnp_Params* p) {
  if (p->packet_mode > 0) return p->packet_mode;
  if (p->network_type < 0) return QEL_MMNP_PACK_RAW;
  if (p->network_type <= QEL_MMNP_NET_TCP) return QEL_MMNP_PACK_TS;
  if (p->network_type == QEL_MMNP_NET_C1) return QEL_MMNP_PACK_C1;
  return QEL_MMNP_PACK_RAW;
}

// Blocks until the monitor thread returns and narrows its pointer result to an int. Clearing
// monitor_joinable matters because a thread may be joined only once; start, stop and close test
// that flag before they call this.
int join_monitor(Qel_Mmnp_Object* o) {
  void* ret = nullptr;
  pthread_join(o->monitor, &ret);
  o->monitor_joinable = false;
  return static_cast<int>(reinterpret_cast<intptr_t>(ret));
}

// Empties each slot under the mutex but frees the record outside it. The put calls hold the mutex
// for the whole put, so once a slot is null no put is still using that record, and later ones find
// no channel.
void free_rtsp_channels(Qel_Mmnp_Object* o) {
  for (int i = 0; i < QEL_MMNP_RTSP_CHANNELS; i++) {
    RtspChannel* ch;
    {
      ScopedLock lock(&o->mutex);
      ch = o->prtspchannel[i];
      o->prtspchannel[i] = nullptr;
    }
    if (ch) _mmnp_rtspchannel_free(ch);
  }
}

// Reads an int option value of 2 or 4 bytes.
int read_small_int(const void* buf, int len) {
  // The 2-byte form is signed, so the bytes FF FF read as -1, not 65535. Any other length is read
  // as 4 bytes, so callers must have checked that len is 2 or 4.
  if (len == 2) {
    int16_t v;
    memcpy(&v, buf, 2);
    return v;
  }
  int v;
  memcpy(&v, buf, 4);
  return v;
}

// Runs wholly under the object mutex, so the search for a free slot and its filling are one step
// for other threads. The new record owns its rings and its own copy of the parameters; rec stays
// the caller's.
int add_rtsp_channel(Qel_Mmnp_Object* o, Qel_Mmnp_RtspChannelParams* rec) {
  ScopedLock lock(&o->mutex);
  int idx = rec->channel;
  if (idx == -1) {
    // Automatic choice starts at 1 because slot 0 belongs to the channel made by qel_mmnp_create.
    // With slots 1 and 2 taken it picks 3; with 1 to 31 all taken the call ends with NOFREE.
    for (int i = 1; i < QEL_MMNP_RTSP_CHANNELS && idx == -1; i++)
      if (!o->prtspchannel[i]) idx = i;
    if (idx == -1) return QEL_MMNP_RET_ERROR_NOFREE;
  }
  if (idx < 0 || idx >= QEL_MMNP_RTSP_CHANNELS) return QEL_MMNP_RET_ERROR_INDEX;
  if (o->prtspchannel[idx]) return QEL_MMNP_RET_ERROR_INUSE;
  // All channels share one server, so a request for another port is refused. With the server on
  // 8554, udp_port 0 or 8554 passes and 9000 gives ERROR_PORT.
  if (rec->params.udp_port != 0 && o->rtspenv && o->rtspenv->port != rec->params.udp_port)
    return QEL_MMNP_RET_ERROR_PORT;
  RtspChannel* ch = new (std::nothrow) RtspChannel{};
  if (!ch) return QEL_MMNP_RET_ERROR_MEMCREATE;
  ch->params = rec->params;
  // The strings came from the caller and may fill their arrays, so the last byte is forced to
  // zero. long_url is dropped so that the record keeps no pointer into caller memory.
  ch->params.url[sizeof ch->params.url - 1] = '\0';
  ch->params.ip[sizeof ch->params.ip - 1] = '\0';
  ch->params.long_url = nullptr;
  RtspEnv& e = ch->env;
  if (ch->params.video_enable) {
    ch->video_ring = qel_ring_buffer_send_init(0, QEL_MMNP_PACK_RAW, nullptr);
    if (!ch->video_ring) {
      _mmnp_rtspchannel_free(ch);
      return QEL_MMNP_RET_ERROR_MEMCREATE;
    }
    e.video_enable = 1;
    e.fps = ch->params.fps ? ch->params.fps : 25;
    e.framerate = &ch->params.fps;
  }
  if (ch->params.audio_enable) {
    ch->audio_ring = qel_ring_buffer_send_init(QEL_RING_AUDIO_SIZE, QEL_MMNP_PACK_RAW, nullptr);
    if (!ch->audio_ring) {
      _mmnp_rtspchannel_free(ch);
      return QEL_MMNP_RET_ERROR_MEMCREATE;
    }
    e.audio_enable = 1;
    e.channels = ch->params.channels ? ch->params.channels : 2;
    // Points into the record's own copy, not the caller's, so option 15 can change the rate later
    // and the server sees it through this pointer.
    e.samplerate = &ch->params.samplerate;
  }
  // Joins the server that channel 0 already uses by copying its port and handles. With slot 0
  // empty these fields stay zero.
  if (RtspChannel* c0 = o->prtspchannel[0]) {
    e.maxConnNum = c0->env.maxConnNum;
    e.port = c0->env.port;
    e.rtsp_server = c0->env.rtsp_server;
    e.usage_env = c0->env.usage_env;
  }
  e.url = ch->params.url;
  e.reserved_dest = ch->params.reserved_dest;
  // The stop flag and the mutex are the object's, so one stop ends every channel; the connection
  // counter is the channel's own.
  e.quit_flag = &o->stop_flag;
  e.conn_counter = &ch->conn_counter;
  e.mutex = &o->mutex;
  e.video_ring = ch->video_ring;
  e.audio_ring = ch->audio_ring;
  e.url_out = ch->url;
  o->prtspchannel[idx] = ch;
  // The server writes the URL under the object mutex, which this call holds.
  const auto add = qmn_rtsp_hooks.addmoreurl.load();
  if (!add || add(&e) != 0) return QEL_MMNP_RET_ERROR_ADDURL;
  // The index and URL are written back only on success; a failed call leaves the caller's record
  // untouched.
  rec->channel = idx;
  memcpy(rec->url, ch->url, sizeof rec->url);
  rec->url[sizeof rec->url - 1] = '\0';
  return QEL_MMNP_RET_OK;
}

}  // namespace

// Takes ownership of ch. The record must already be out of the channel table, or its object must
// be unreachable to other threads, because nothing is locked here.
int _mmnp_rtspchannel_free(RtspChannel* ch) {
  if (!ch) return -1;
  qel_ring_buffer_close(ch->video_ring);
  qel_ring_buffer_close(ch->audio_ring);
  const auto free_extra = qmn_rtsp_hooks.free_extra.load();
  if (ch->env.extra && free_extra) free_extra(ch->env.extra);
  *ch = RtspChannel{};
  delete ch;
  return 0;
}

// Gives a new object owned by the caller, or null with everything built so far released. No thread
// is started here. The object keeps its own copy of the parameters, so the caller's record may go
// once the call returns.
Qel_Mmnp_Object* qel_mmnp_create(const Qel_Mmnp_Params* params) {
  printf("MMNP lib builded @ %s %s . Default log level=%d \n", __DATE__, __TIME__, 2);
  qmn_set_loglevel(2);
  if (!params) {
    QMN_WARN("invalid params");
    return nullptr;
  }
  Qel_Mmnp_Object* o = new (std::nothrow) Qel_Mmnp_Object{};
  if (!o) {
    QMN_ERR("alloc memery for Qel_Mmnp_Object failed");
    return nullptr;
  }
  const int mode = choose_mode(params);
  Qel_Ring_Buffer* ring = qel_ring_buffer_send_init(0, mode, params->packet_callback, params->audio_enable != 0);
  if (!ring) {
    QMN_ERR("init Ringbuffer failed");
    delete o;
    return nullptr;
  }
  if (params->network_type == QEL_MMNP_NET_RTSP) {
    RtspChannel* ch = new (std::nothrow) RtspChannel{};
    if (!ch) {
      QMN_ERR("init pchanel  failed QEL_MMNP_RET_ERROR_MEMCREATE");
      qel_ring_buffer_close(ring);
      delete o;
      return nullptr;
    }
    // From here the channel owns the ring, so the failure paths free the channel and must not
    // close the ring separately. For RTSP o->ring stays null for the same reason.
    ch->video_ring = ring;
    if (params->audio_enable) {
      ch->audio_ring = qel_ring_buffer_send_init(QEL_RING_AUDIO_SIZE, params->packet_mode, params->packet_callback);
      if (!ch->audio_ring) {
        QMN_ERR("init Ringbuffer Resize failed");
        _mmnp_rtspchannel_free(ch);
        delete o;
        return nullptr;
      }
    }
    o->prtspchannel[0] = ch;
  } else {
    o->ring = ring;
  }
  o->conn_counter = 0;
  // The mutex exists only after this succeeds: failures from here on must destroy it, earlier ones
  // must not.
  if (pthread_mutex_init(&o->mutex, nullptr) != 0) {
    QMN_ERR("init hQmn.mutex error");
    if (o->prtspchannel[0]) _mmnp_rtspchannel_free(o->prtspchannel[0]);
    qel_ring_buffer_close(o->ring);
    delete o;
    return nullptr;
  }
  o->params = *params;
  // Stores the resolved mode rather than the caller's value, because qel_mmnp_putdata_tolib2
  // builds sub-channel rings from it later.
  o->params.packet_mode = mode;
  o->params.url[sizeof o->params.url - 1] = '\0';
  o->params.ip[sizeof o->params.ip - 1] = '\0';
  o->params.long_url = nullptr;
  // long_url counts only when url is empty, and then as a private copy that close frees. In every
  // other case the stored pointer stays null.
  if (params->long_url && o->params.url[0] == '\0' && params->long_url[0] != '\0') {
    o->long_url_copy = strdup(params->long_url);
    if (!o->long_url_copy) {
      QMN_ERR("alloc memery for Qel_Mmnp_Object failed");
      if (o->prtspchannel[0]) _mmnp_rtspchannel_free(o->prtspchannel[0]);
      qel_ring_buffer_close(o->ring);
      pthread_mutex_destroy(&o->mutex);
      delete o;
      return nullptr;
    }
    o->params.long_url = o->long_url_copy;
  }
  return o;
}

// Gives 0 on success, -2 for null, -3 while a monitor is still active, or the pthread_create error
// code. A stopped object can be started again.
int qel_mmnp_start(Qel_Mmnp_Object* o) {
  if (!o) return -2;
  if (o->monitor_joinable && o->monitor_state.load() != 2) return -3;
  // The finished thread must be reclaimed before o->monitor is overwritten below, or it could
  // never be joined.
  if (o->monitor_joinable) join_monitor(o);  // a monitor that ended by itself
  // Both values are reset before the thread exists; otherwise the new monitor could see the last
  // run's stop request.
  o->stop_flag.store(0);
  o->monitor_state.store(0);
  int rc = pthread_create(&o->monitor, nullptr, qmn_monitor, o);
  if (rc != 0) return rc;
  o->monitor_joinable = true;
  const timespec pause = {0, 10 * 1000 * 1000};
  // Waits for the monitor to leave state 0, at most 200 pauses of 10 ms, about 2 seconds. The
  // result is 0 even if it is still starting by then.
  for (int i = 0; i < 200 && o->monitor_state.load() == 0; i++) nanosleep(&pause, nullptr);
  return 0;
}

// Gives the monitor's own result only when this call ended a running monitor (state 1). A null
// object, a stop flag already set, or a monitor in state 0 or 2 gives 1. In each case a joinable
// monitor is joined before returning.
int qel_mmnp_stop(Qel_Mmnp_Object* o) {
  if (!o) return 1;
  if (o->stop_flag.load() != 0) {
    // A sender ended the run: the monitor ends by itself; reclaim it.
    if (o->monitor_joinable) join_monitor(o);
    return 1;
  }
  qmn_set_loglevel(6);
  // The monitor's state as the stop finds it, taken before the flag goes up:
  // once it is up (and the RTSP loop is woken) the run can end and the
  // monitor reach state 2 before this thread reads on, and a monitor the
  // stop itself ended would then count as one that had ended by itself.
  const int state = o->monitor_state.load();
  o->stop_flag.store(1);
  if (const auto stopping = qmn_rtsp_hooks.stopping.load()) stopping();
  QMN_DEBUG("1.Stop Qmn, Listen Thread tid=%d,flag=%d\n", static_cast<int>(o->monitor), state);
  if (state == 1 && o->monitor_joinable) {
    int ret = join_monitor(o);
    QMN_DEBUG("2.Stop Qmn, Listen Thread return %d\n", ret);
    return ret;
  }
  if (o->monitor_joinable) join_monitor(o);
  return 1;
}

// The lock covers only the lookup. The ring still belongs to the object or to channel 0, so the
// caller must not close it or use it after its owner is gone.
Qel_Ring_Buffer* qel_mmnp_video_ring(Qel_Mmnp_Object* o) {
  if (!o) return nullptr;
  ScopedLock lock(&o->mutex);
  if (o->ring) return o->ring;
  return o->prtspchannel[0] ? o->prtspchannel[0]->video_ring : nullptr;
}

// Ends the monitor first, since it works on the same object, then frees channels, rings and the
// object. The result is that of qel_mmnp_stop, or 0 if the run had already been stopped. The
// handle is invalid afterwards, so no other thread may still be in a call on it.
int qel_mmnp_close(Qel_Mmnp_Object* o) {
  if (!o) return 0;
  int ret = 0;
  if (o->stop_flag.load() == 0)
    ret = qel_mmnp_stop(o);
  else if (o->monitor_joinable)
    join_monitor(o);
  free_rtsp_channels(o);
  qel_ring_buffer_close(o->ring);
  for (auto& pair : o->subring)
    for (auto*& r : pair) {
      qel_ring_buffer_close(r);
      r = nullptr;
    }
  // Comes after free_rtsp_channels, which still locks this mutex.
  pthread_mutex_destroy(&o->mutex);
  free(o->long_url_copy);
  delete o;
  return ret;
}

// The log level is global, so its option is answered before the handle is checked and works with a
// null object. An unknown option gives OK and leaves buf as it was.
int qel_mmnp_getopt(Qel_Mmnp_Object* o, int option, void* buf, unsigned len) {
  if (option == QEL_MMNP_OPT_GETLOGLEVEL) {
    if (!buf || len != 4) return QEL_MMNP_RET_ERROR_PARAM;
    int level = qmn_get_loglevel();
    memcpy(buf, &level, 4);
    return QEL_MMNP_RET_OK;
  }
  if (!o) return QEL_MMNP_RET_ERROR_HANDLE;
  if (!buf || len == 0) return QEL_MMNP_RET_ERROR_PARAM;
  switch (option) {
    case QEL_MMNP_OPT_RTSPURL: {
      ScopedLock lock(&o->mutex);
      RtspChannel* ch = o->prtspchannel[0];
      if (!ch) return QEL_MMNP_RET_ERROR_PARAM;
      const size_t n = strnlen(ch->url, sizeof ch->url - 1);
      // The terminator needs a byte too: a URL of 30 characters needs len 31 or more, and nothing
      // is written if it does not fit.
      if (n >= len) return QEL_MMNP_RET_ERROR_BUFSIZE;
      memcpy(buf, ch->url, n);
      static_cast<char*>(buf)[n] = '\0';
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_STATUS: {
      if (len != sizeof(Qel_Mmnp_Status)) return QEL_MMNP_RET_ERROR_PARAM;
      Qel_Mmnp_Status st{};
      st.size = sizeof st;
      // The counters belong to RTMP; for other network types the call succeeds with everything but
      // size at zero.
      if (qmn_live_load(&o->params.network_type) == QEL_MMNP_NET_RTMP) {
        st.connected = o->rtmp_connected.load();
        st.bytes_sent = o->rtmp_bytes_sent.load();
        st.ms_connected = o->rtmp_ms_connected.load();
      }
      memcpy(buf, &st, sizeof st);
      return QEL_MMNP_RET_OK;
    }
    default:
      return QEL_MMNP_RET_OK;
  }
}

// Some options here read values out, so buf can be an output as well. A wrong length is quietly
// ignored with OK for options 3 and 5 to 8, but gives ERROR_PARAM for options 10 to 15.
int qel_mmnp_setopt(Qel_Mmnp_Object* o, int option, void* buf, int len) {
  if (!o && option != QEL_MMNP_OPT_LOGLEVEL) return QEL_MMNP_RET_ERROR_HANDLE;
  if (!buf || len == 0) return QEL_MMNP_RET_ERROR_PARAM;
  switch (option) {
    case QEL_MMNP_OPT_LOGLEVEL: {
      if (len != 4) return QEL_MMNP_RET_OK;
      int level;
      memcpy(&level, buf, 4);
      qmn_set_loglevel(level);
      QMN_DEBUG("mask=%04x\n", qmngbl.mask.load());
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_UDPDEST: {
      if (len != static_cast<int>(sizeof(Qel_Mmnp_UdpDest))) return QEL_MMNP_RET_OK;
      Qel_Mmnp_UdpDest d;
      memcpy(&d, buf, sizeof d);
      ScopedLock lock(&o->mutex);
      const int type = qmn_live_load(&o->params.network_type);
      // Only types 0 to 4 have a destination to change; for others the request is accepted and
      // ignored.
      if (type < 0 || type > QEL_MMNP_NET_UDP) return QEL_MMNP_RET_OK;
      if (memcmp(d.ip, o->params.ip, sizeof d.ip) == 0 && d.port == o->params.udp_port)
        return QEL_MMNP_RET_OK;
      char ip[16] = {};
      memcpy(ip, d.ip, strnlen(d.ip, 15));
      QMN_DEBUG("Change UDP dynamic params:[%s:%hu] to [%s:%hu]\n", o->params.ip, o->params.udp_port, ip, d.port);
      memcpy(o->params.ip, ip, sizeof ip);
      o->params.udp_port = d.port;
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_GETSAMPLERATE:
      if (len == 4) {
        int v = qmn_live_load(&o->params.samplerate);
        memcpy(buf, &v, 4);
      }
      return QEL_MMNP_RET_OK;
    case QEL_MMNP_OPT_CONNNUM:
      if (len == 4) {
        ScopedLock lock(&o->mutex);
        memcpy(buf, &o->conn_counter, 4);
      }
      return QEL_MMNP_RET_OK;
    case QEL_MMNP_OPT_SAMPLERATE:
      if (len == 4) {
        int v;
        memcpy(&v, buf, 4);
        qmn_live_store(&o->params.samplerate, static_cast<int32_t>(v));
      }
      return QEL_MMNP_RET_OK;
    case QEL_MMNP_OPT_GETFRAMERATE: {
      if (len != 2 && len != 4) return QEL_MMNP_RET_ERROR_PARAM;
      int v = qmn_live_load(&o->params.fps);
      memcpy(buf, &v, len);
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_FRAMERATE: {
      if (len != 2 && len != 4) return QEL_MMNP_RET_ERROR_PARAM;
      const int v = read_small_int(buf, len);
      // The upper limit keeps the cast to 16 bits exact: without it a 4-byte 70000 would be stored
      // as 4464.
      if (v <= 0 || v > 0xFFFF) return QEL_MMNP_RET_ERROR_PARAM;
      qmn_live_store(&o->params.fps, static_cast<uint16_t>(v));
      ScopedLock lock(&o->mutex);
      const auto change = qmn_rtsp_hooks.changeFramerate.load();
      if (o->rtspenv && change) change(o->rtspenv->video_subsession, v);
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_SUBCHANNELS: {
      if (len != 2 && len != 4) return QEL_MMNP_RET_ERROR_PARAM;
      const int v = read_small_int(buf, len);
      if (v > QEL_MMNP_SUBCHANNELS) return QEL_MMNP_RET_ERROR_RANGE;
      // Zero or a negative count changes nothing and still gives OK.
      if (v > 0) {
        ScopedLock lock(&o->mutex);
        o->subchannels = v;
      }
      return QEL_MMNP_RET_OK;
    }
    case QEL_MMNP_OPT_ADDRTSPCHANNEL:
      if (len != static_cast<int>(sizeof(Qel_Mmnp_RtspChannelParams))) return QEL_MMNP_RET_ERROR_PARAM;
      return add_rtsp_channel(o, static_cast<Qel_Mmnp_RtspChannelParams*>(buf));
    case QEL_MMNP_OPT_CHANNELFRAMERATE:
    case QEL_MMNP_OPT_CHANNELSAMPLERATE: {
      auto* rec = static_cast<Qel_Mmnp_RtspChannelParams*>(buf);
      // Both the passed length and the record's own size field must match before any other field
      // is used.
      if (len != static_cast<int>(sizeof *rec) || rec->size != static_cast<int>(sizeof *rec))
        return QEL_MMNP_RET_ERROR_PARAM;
      const int idx = rec->channel;
      const bool fr = option == QEL_MMNP_OPT_CHANNELFRAMERATE;
      const int rate = fr ? rec->params.fps : rec->params.samplerate;
      if (rate <= 0 || idx < 0 || idx >= QEL_MMNP_RTSP_CHANNELS) return QEL_MMNP_RET_ERROR_PARAM;
      ScopedLock lock(&o->mutex);
      // Channel 0's sample rate lives in the object's parameters, so this succeeds even with no
      // record in slot 0. The other channels keep theirs in their own record.
      if (!fr && idx == 0) {
        qmn_live_store(&o->params.samplerate, static_cast<int32_t>(rate));
        return QEL_MMNP_RET_OK;
      }
      if (fr && idx == 0) qmn_live_store(&o->params.fps, static_cast<uint16_t>(rate));
      RtspChannel* ch = o->prtspchannel[idx];
      if (!ch) return QEL_MMNP_RET_ERROR_INDEX;
      if (fr) {
        ch->env.fps = static_cast<uint16_t>(rate);
        if (const auto change = qmn_rtsp_hooks.changeFramerate.load()) change(ch->env.video_subsession, rate);
      } else {
        qmn_live_store(&ch->params.samplerate, static_cast<int32_t>(rate));
      }
      return QEL_MMNP_RET_OK;
    }
    default:
      return QEL_MMNP_RET_OK;
  }
}

// Gives -1 for a null object, -3 for a null frame and -12 when RTSP has no channel 0; otherwise
// the ring's result. For RTSP the frame type picks the ring: 6 goes to video, 256 to audio.
int qel_mmnp_putdata_tolib(Qel_Mmnp_Object* o, Qel_Mmnp_AvData* av) {
  if (!o) return -1;
  if (!av) return -3;
  if (qmn_live_load(&o->params.network_type) == QEL_MMNP_NET_RTSP) {
    // The monitor frees the channels after an RTSP run; holding the object
    // mutex keeps channel 0 alive for the whole put.
    ScopedLock lock(&o->mutex);
    RtspChannel* ch = o->prtspchannel[0];
    if (!ch) return -QEL_MMNP_RET_ERROR_NOCHANNEL;
    return qel_ring_buffer_putdata(av->type <= 255 ? ch->video_ring : ch->audio_ring, av);
  }
  return qel_ring_buffer_putdata(o->ring, av);
}

// Like qel_mmnp_putdata_tolib but for a chosen channel; its own errors are the result codes
// negated, such as -7 for a bad index. Network types other than C1 and RTSP accept only channel 0,
// subchannel 0.
int qel_mmnp_putdata_tolib2(Qel_Mmnp_Object* o, Qel_Mmnp_AvData* av, Qel_Mmnp_Channel* chn) {
  if (!o) return -QEL_MMNP_RET_ERROR_HANDLE;
  if (!chn || chn->channel < 0 || chn->subchannel < 0) return -QEL_MMNP_RET_ERROR_PARAM;
  const int type = qmn_live_load(&o->params.network_type);
  if ((chn->channel || chn->subchannel) && type != QEL_MMNP_NET_C1 && type != QEL_MMNP_NET_RTSP)
    return -QEL_MMNP_RET_ERROR_NETTYPE;
  ScopedLock lock(&o->mutex);
  Qel_Ring_Buffer* ring = nullptr;
  if (type == QEL_MMNP_NET_RTSP) {
    if (chn->channel >= QEL_MMNP_RTSP_CHANNELS || chn->subchannel > 0) return -QEL_MMNP_RET_ERROR_INDEX;
    RtspChannel* ch = o->prtspchannel[chn->channel];
    if (!ch) return -QEL_MMNP_RET_ERROR_NOCHANNEL;
    ring = av && av->type <= 255 ? ch->video_ring : ch->audio_ring;
  } else if (chn->channel == 0 && chn->subchannel == 0) {
    ring = o->ring;
  } else {
    // Channel 0 is exempt from the configured count, so 0/1 works before option 12 is set. Channel
    // 1 needs a count of at least 2, and the fixed limits keep the indexes inside subring[4][2].
    if ((chn->channel != 0 && chn->channel >= o->subchannels) || chn->channel >= QEL_MMNP_SUBCHANNELS ||
        chn->subchannel > 1)
      return -QEL_MMNP_RET_ERROR_INDEX;
    // A reference, so the ring made on first use is stored in the object and found by later puts;
    // close releases it. The mutex keeps two threads from both creating it. If creation fails the
    // slot stays null and the next put tries again.
    Qel_Ring_Buffer*& slot = o->subring[chn->channel][chn->subchannel];
    if (!slot)
      slot = qel_ring_buffer_send_init(0, o->params.packet_mode, o->params.packet_callback, o->params.audio_enable != 0);
    ring = slot;
  }
  if (!ring) return -QEL_MMNP_RET_ERROR_INDEX;
  return qel_ring_buffer_putdata(ring, av);
}

#include "libsrc/qmn_monitor.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "libsrc/mmnp_object.h"
#include "libsrc/qmn_log.h"
#include "libsrc/rtsp_glue/rtsp_glue.h"
#include "libsrc/udp_sender.h"

// Setting the flag under the mutex closes the gap between the waiter's test of it and its sleep,
// so the broadcast cannot be lost.
void qmn_handshake_signal(pthread_mutex_t* mutex, pthread_cond_t* cond, int* ready) {
  pthread_mutex_lock(mutex);
  *ready = 1;
  pthread_cond_broadcast(cond);
  pthread_mutex_unlock(mutex);
}

namespace {

// Widening through intptr_t keeps the sign: -1 becomes (void*)-1, and join narrows it back to -1.
void* as_ret(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

int join(pthread_t t) {
  void* r = nullptr;
  pthread_join(t, &r);
  return static_cast<int>(reinterpret_cast<intptr_t>(r));
}

// The monitor's own state for one object.
struct Monitor {
  Qel_Mmnp_Object* hQmn;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  // Start handshake predicate, guarded by mutex and reset before every start.
  int ready = 0;
  // Once -1 it ends the main loop; it is also the thread's return value.
  int result = 0;
  // Starts at 1 so that the first round runs; after that a round has to ask for the next one.
  int restart = 1;

  // Starts a sender and waits until it reports ready (or failed); the
  // predicate keeps a spurious wake-up from releasing the wait early.
  int start_with_handshake(pthread_t* t, void* (*fxn)(void*), void* env) {
    // Held across pthread_create, so the new thread cannot signal before the wait has begun.
    // Resetting ready matters in a UDP round, which starts two threads in turn: the first one's
    // signal must not satisfy the second one's wait.
    pthread_mutex_lock(&mutex);
    ready = 0;
    int rc = pthread_create(t, nullptr, fxn, env);
    // After a failed creation nobody would ever set ready, so the wait is skipped.
    if (rc == 0)
      while (!ready) pthread_cond_wait(&cond, &mutex);
    pthread_mutex_unlock(&mutex);
    return rc;
  }

  bool stopped() const { return hQmn->stop_flag.load(std::memory_order_relaxed) != 0; }

  void run_udp();
  void run_tcp();
  void run_c1();
  void run_rtsp();
  void run_rtmp();
};

// Destination table of one UDP run; frees whatever was made.
struct ConnTable {
  conn_client* c = nullptr;
  // Keeps the destructor from destroying a mutex that was never initialised.
  bool mutex_made = false;

  // Copes with a table that make left half built: the record starts out zeroed, so arrays not yet
  // allocated are null and free ignores them.
  ~ConnTable() {
    if (!c) return;
    QMN_DEBUG("monitor: udp_cleanup_flag = %d\n", (c->time_table ? 6 : 0));
    free(c->time_table);
    QMN_DEBUG("monitor:free 1");
    free(c->flag_table);
    QMN_DEBUG("monitor:free 2");
    free(c->dstaddr_table);
    QMN_DEBUG("monitor:free 3");
    free(c->port_table);
    QMN_DEBUG("monitor:free 4");
    if (mutex_made) pthread_mutex_destroy(&c->mutex);
    QMN_DEBUG("monitor:free 5");
    delete c;
    QMN_DEBUG("monitor:free 6");
  }

  bool make(Qel_Mmnp_Object* o) {
    c = new (std::nothrow) conn_client{};
    if (!c) {
      QMN_ERR("alloc memery for conn_client failed");
      return false;
    }
    // 0 or a value above QMN_UDP_MAX_CONN selects the maximum, so the four tables have at least
    // one entry and share the size stored in c->size.
    int n = o->params.maxConnNum;
    if (n == 0 || n > QMN_UDP_MAX_CONN) n = QMN_UDP_MAX_CONN;
    QMN_DEBUG("maxConnNum = %hu\n", static_cast<unsigned short>(n));
    c->size = n;
    // These are pointers into the object, not copies: the threads see later changes to the fields,
    // and the object has to outlive them.
    c->network_type = &o->params.network_type;
    c->conn_counter = &o->conn_counter;
    c->url = o->params.url;
    c->reserved_dest = o->params.reserved_dest;
    c->port = &o->params.port;
    c->ip = o->params.ip;
    c->udp_port = &o->params.udp_port;
    c->obj_mutex = &o->mutex;
    if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
      QMN_ERR("init conn_client.mutex failed");
      return false;
    }
    mutex_made = true;
    if (!(c->port_table = static_cast<uint16_t*>(calloc(n, sizeof(uint16_t))))) {
      QMN_ERR("alloc memery for conn_client->port_table failed");
      return false;
    }
    if (!(c->dstaddr_table = static_cast<sockaddr_in*>(calloc(n, sizeof(sockaddr_in))))) {
      QMN_ERR("alloc memery for conn_client->dstaddr_table failed");
      return false;
    }
    if (!(c->flag_table = static_cast<unsigned char*>(calloc(n, 1)))) {
      QMN_ERR("alloc memery for conn_client->flag_table failed");
      return false;
    }
    if (!(c->time_table = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t))))) {
      QMN_ERR("alloc memery for conn_client->time_table failed");
      return false;
    }
    return true;
  }
};

void Monitor::run_udp() {
  // Declared first so that it outlives both threads: every path that has started a thread joins it
  // before this frame, and with it the table, is released.
  ConnTable table;
  if (!table.make(hQmn)) {
    result = -1;
    return;
  }
  DemandEnv denv = {&mutex, &cond, &hQmn->stop_flag, table.c, &ready};
  pthread_t demand;
  QMN_DEBUG("Before create Demand Thread, quit_flag[@%p]=%d.\n", static_cast<void*>(&hQmn->stop_flag),
            hQmn->stop_flag.load());
  if (start_with_handshake(&demand, qmn_demandThrFxn, &denv) != 0) {
    QMN_ERR("Create Demand Thread Failed");
    result = -1;
    return;
  }
  UdpEnv uenv = {&mutex, &cond, &hQmn->stop_flag, table.c, &ready, hQmn->ring, &hQmn->mutex};
  pthread_t udp;
  QMN_DEBUG("Before create UDP Thread, quit_flag[@%p]=%d.\n", static_cast<void*>(&hQmn->stop_flag),
            hQmn->stop_flag.load());
  if (start_with_handshake(&udp, qmn_udpThrFxn, &uenv) != 0) {
    QMN_ERR("Create UDP Thread Failed");
    result = -1;
    // The demand thread is already running and watches the same stop flag, so raising it is what
    // tells that thread to end and lets the join return.
    const int saved = hQmn->stop_flag.exchange(1);
    const int ret = join(demand);
    QMN_DEBUG("Join Demand Thread when monitor init udp moduel failed - Success, ret=%d\n", ret);
    hQmn->stop_flag.store(saved);
    return;
  }
  const int rd = join(demand);
  const int ru = join(udp);
  // Both threads have ended here; a -1 from either one is enough to ask for another round.
  restart = rd == -1 || ru == -1;
}

void Monitor::run_tcp() {
  Qel_Mmnp_Object* o = hQmn;
  // Filled by position, so the order must follow TcpEnv. The port is the one value copied; the
  // other members are pointers.
  TcpEnv env = {o->params.url, o->params.reserved_dest, o->params.port, &mutex, &cond,
                &o->stop_flag, &o->conn_counter, &o->mutex, o->ring, &ready};
  pthread_t t;
  QMN_DEBUG("Before create TCP Thread.");
  if (start_with_handshake(&t, qmn_tcpThrFxn, &env) != 0) {
    QMN_ERR("Create TCP Thread Failed");
    result = -1;
    return;
  }
  restart = join(t) == -1;
  QMN_DEBUG("After join tcp thread, restart_thread_flag=%d\n", restart);
}

void Monitor::run_c1() {
  Qel_Mmnp_Object* o = hQmn;
  C1Env env = {};
  env.url = o->params.url;
  env.reserved_dest = o->params.reserved_dest;
  env.port = o->params.port;
  env.mutex = &mutex;
  env.cond = &cond;
  env.quit_flag = &o->stop_flag;
  env.conn_counter = &o->conn_counter;
  env.obj_mutex = &o->mutex;
  env.ring = o->ring;
  // Passes the address of each ring slot, not the ring itself, so the server reads the pointer
  // held there at the time. Channel 2, sub 1 lands at index 2 * 2 + 1 = 5.
  for (int ch = 0; ch < QEL_MMNP_SUBCHANNELS; ch++)
    for (int sub = 0; sub < 2; sub++) env.subring[ch * 2 + sub] = &o->subring[ch][sub];
  // The count is copied once under the object mutex; a later change does not reach this record.
  pthread_mutex_lock(&o->mutex);
  env.subchannels = o->subchannels;
  pthread_mutex_unlock(&o->mutex);
  env.ready = &ready;
  pthread_t t;
  if (start_with_handshake(&t, qmn_c1ThrFxn, &env) != 0) {
    QMN_ERR("Create C1 Thread Failed");
    result = -1;
    return;
  }
  restart = join(t) == -1;
}

void Monitor::run_rtsp() {
  Qel_Mmnp_Object* o = hQmn;
  qmn_rtsp_set_hooks();
  pthread_mutex_lock(&o->mutex);
  RtspChannel* ch = o->prtspchannel[0];
  RtspEnv* env = nullptr;
  if (ch) {
    env = &ch->env;
    *env = RtspEnv{};
    env->video_enable = o->params.video_enable;
    env->audio_enable = o->params.audio_enable;
    env->fps = o->params.fps;
    env->channels = o->params.channels;
    env->samplerate = &o->params.samplerate;
    env->framerate = &o->params.fps;
    env->url = o->params.url;
    env->reserved_dest = o->params.reserved_dest;
    env->port = o->params.port;
    env->maxConnNum = o->params.maxConnNum;
    env->quit_flag = &o->stop_flag;
    env->conn_counter = &o->conn_counter;
    env->mutex = &o->mutex;
    env->video_ring = ch->video_ring;
    env->audio_ring = ch->audio_ring;
    env->url_out = ch->url;
    o->rtspenv = env;
  }
  pthread_mutex_unlock(&o->mutex);
  if (!ch) {
    QMN_ERR("Monitor RTSP hQmn->prtspchannel[0]==0 ");
    result = -1;
    return;
  }
  pthread_t t;
  bool started = pthread_create(&t, nullptr, qmn_rtspThrFxn, env) == 0;
  if (!started) {
    QMN_ERR("Create RTSP Thread Failed");
    result = -1;
  } else {
    restart = join(t) == -1;
  }
  // The channels go only after the server has ended. Each is taken out of
  // the object under the object mutex, which a put call holds while it uses
  // channel 0, so no put can still be inside a ring that is being closed.
  pthread_mutex_lock(&o->mutex);
  o->rtspenv = nullptr;
  pthread_mutex_unlock(&o->mutex);
  if (!started) return;
  for (int i = 0; i < QEL_MMNP_RTSP_CHANNELS; i++) {
    pthread_mutex_lock(&o->mutex);
    RtspChannel* c = o->prtspchannel[i];
    o->prtspchannel[i] = nullptr;
    pthread_mutex_unlock(&o->mutex);
    if (!c) continue;
    QMN_INFO("%s() free rtsp channel[%d] \n", "qmn_monitor", i);
    _mmnp_rtspchannel_free(c);
  }
}

void Monitor::run_rtmp() {
  Qel_Mmnp_Object* o = hQmn;
  RtmpEnv env = {};
  // The separate copy wins when there is one, since it is not bound to the 256 bytes of
  // params.url.
  env.url = o->long_url_copy ? o->long_url_copy : o->params.url;
  env.width = o->params.width;
  env.height = o->params.height;
  env.video_compress = o->params.video_compress;
  env.frame_type = 0;
  env.bits = o->params.bits;
  env.samplerate = &o->params.samplerate;
  env.channels = o->params.channels;
  env.audio_compress = o->params.audio_compress;
  env.quit_flag = &o->stop_flag;
  env.ring = o->ring;
  env.hQmn = o;
  // The publisher copies the record before it does anything else, but it is
  // joined before this frame ends anyway.
  pthread_t t;
  if (pthread_create(&t, nullptr, qmn_rtmpThrFxn, &env) != 0) {
    QMN_ERR("Create RTMP Thread Failed");
    result = -1;
    return;
  }
  restart = join(t) == -1;
}

}  // namespace

void* qmn_monitor(void* arg) {
  auto* hQmn = static_cast<Qel_Mmnp_Object*>(arg);
  if (!hQmn) return as_ret(-1);
  // 1 while the monitor runs; 2 is stored as the last step, after the mutex and condition are
  // gone.
  hQmn->monitor_state.store(1);
  // A send on a connection the peer has closed must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);

  Monitor m;
  m.hQmn = hQmn;
  // Record how far the setup got, so that the cleanup destroys only what was initialised.
  bool mutex_made = false, cond_made = false;
  if (pthread_mutex_init(&m.mutex, nullptr) != 0) {
    QMN_ERR("init mutex for monitor");
    m.result = -1;
  } else {
    mutex_made = true;
    if (pthread_cond_init(&m.cond, nullptr) != 0) {
      QMN_ERR("init cond for monitor");
      m.result = -1;
    } else {
      cond_made = true;
    }
  }
  QMN_DEBUG("monitor:before main loop, loop_flag=%d\n", m.restart);

  while (m.restart && m.result != -1 && !m.stopped()) {
    // Read afresh each round, so a changed network type selects another sender on the next one.
    const int type = qmn_live_load(&hQmn->params.network_type);
    QMN_DEBUG("in monitor network_type = %d\n", type);
    // Cleared before the round, so the loop ends unless the sender's return value sets it again.
    m.restart = 0;
    switch (type) {
      case QEL_MMNP_NET_BROADCAST:
      case QEL_MMNP_NET_MULTICAST:
      case QEL_MMNP_NET_UNICAST:
      case QEL_MMNP_NET_NOCAST:
      case QEL_MMNP_NET_UDP:
        m.run_udp();
        break;
      case QEL_MMNP_NET_TCP:
        m.run_tcp();
        break;
      case QEL_MMNP_NET_C1:
        m.run_c1();
        break;
      case QEL_MMNP_NET_RTSP:
        m.run_rtsp();
        break;
      case QEL_MMNP_NET_RTMP:
        m.run_rtmp();
        break;
      default:
        m.result = -1;
        break;
    }
    if (m.stopped()) break;
    // A pause before the next round; a stop ends it early.
    for (int i = 0; i < 100 && !m.stopped(); i++) {
      // 100 steps of 10 ms make a pause of about one second, in which a stop is noticed after
      // about 10 ms.
      const timespec ten_ms = {0, 10 * 1000 * 1000};
      nanosleep(&ten_ms, nullptr);
    }
  }

  QMN_DEBUG("Monitor Thread(%d) Cleanup\n", static_cast<int>(getpid()));
  if (cond_made) pthread_cond_destroy(&m.cond);
  QMN_DEBUG("Monitor Thread(%d) before pthread_mutex_destroy()\n", static_cast<int>(getpid()));
  if (mutex_made) pthread_mutex_destroy(&m.mutex);
  QMN_DEBUG("Monitor Thread(%d) Return\n", static_cast<int>(getpid()));
  hQmn->monitor_state.store(2);
  return as_ret(m.result);
}

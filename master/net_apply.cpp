#include "master/net_apply.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/time.h>

#include "common/err_line.h"
#include "common/scoped_lock.h"
#include "master/identity.h"
#include "master/lifecycle.h"
#include "master/settings.h"
#include "platform/sys/rt_sched.h"

namespace {

void print_mac(const char* fmt, const uint8_t* m) { printf(fmt, m[0], m[1], m[2], m[3], m[4], m[5]); }

std::mutex g_apply_mutex;  // one apply of eth0 at a time

// The worker's queue: a pending flag, so that a burst of requests costs one
// apply of the latest settings.
std::mutex g_queue_mutex;
std::condition_variable g_queue_cv;
bool g_pending = false;
bool g_worker_started = false;

void apply_and_restart() {
  if (net_apply_now() != 0) QEL_ERR("refresh:net_modify() failed\n");
  printf("refresh: after net_modify()\n");
  fflush(stdout);
  // The encoder starts again on the new settings.
  lifecycle_request_restart();
}

void* apply_worker(void*) {
  pthread_detach(pthread_self());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_queue_mutex);
      g_queue_cv.wait(lock, [] { return g_pending; });
      g_pending = false;
    }
    apply_and_restart();
  }
  return nullptr;
}

}  // namespace

int net_apply_bdinfo(const struct bdinfo* b, net_cfg_rec* cfg, int boardtype) {
  uint32_t ip = b->IPAddr, mask = b->IPMask, gw = b->GateIP;
  bool dhcp = ip == 0 && mask == 0 && gw == 0;
  bool stat = mask != 0 && ip != 0 && gw != 0 && ((ip ^ gw) & mask) == 0;
  net_cfg_rec next = *cfg;
  if (stat) {
    next.isdhcp = 0;
    next.ipaddr = ip;
    next.netmask = mask;
    next.gateway = gw;
    memcpy(next.mac, b->mac, 6);
    if (next.mac[0] & 1) next.mac[0] = 0x30;
    // The board's own identity, chosen by the board's own type (never by
    // the request's bytes), holds the MAC address where it has one.
    uint8_t mac[6];
    if (get_unique_info(nullptr, mac, 6, nullptr, 0, boardtype) > 0) memcpy(next.mac, mac, 6);
    // Settings the start-up would refuse next time (a broadcast address, a
    // mask of 255.0.0.0, ...) are refused now, before they reach eth0.
    stat = net_cfg_valid(&next) == 1;
  }
  if (!dhcp && !stat) {
    printf("<w>:master:board info network params invalid\n");
    fflush(stdout);
    return -1;
  }
  if (dhcp) {
    printf("[master]: dhcp mode !!!\n");
    // The client is started again with the new MAC address.
    if (cfg->isdhcp == 1 && killname("udhcpc") == -1) printf("[master]: kill udhcpc failed\n");
    printf("master:dhcp\n");
    memcpy(next.mac, b->mac, 6);
    next.mac[0] = 0x32;
    timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) next.mac[1] = static_cast<uint8_t>(tv.tv_usec & 0xFF);
    else printf("<w>master: set mac from time error:%s\n", strerror(errno));
    next.isdhcp = 1;
    print_mac("master: net_cfg.mac=%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx\n", next.mac);
  } else if (cfg->isdhcp == 1 && killname("udhcpc") == -1) {
    printf("<w>master: kill udhcpc failed\n");
  }
  memcpy(next.name, b->name, sizeof next.name);
  *cfg = next;
  fflush(stdout);
  return 0;
}

int net_apply_now(void) {
  std::lock_guard<std::mutex> apply(g_apply_mutex);
  net_cfg_rec copy;
  {
    ScopedLock lock(&g_settings_lock);
    if (net_cfg.isdhcp == 1) net_cfg.ipaddr = net_cfg.netmask = net_cfg.gateway = 0;
    copy = net_cfg;
  }
  return net_modify(&copy, 1);
}

void net_apply_async(void) {
  bool here = false;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    if (!g_worker_started) {
      pthread_t t;
      if (qel_thread_create(&t, nullptr, apply_worker, nullptr) == 0) g_worker_started = true;
      else here = true;
    }
    if (!here) {
      g_pending = true;
      g_queue_cv.notify_one();
    }
  }
  if (here) {
    // Without a worker the apply is done in the caller's thread.
    QEL_ERR("create network apply thread failed");
    apply_and_restart();
  }
}

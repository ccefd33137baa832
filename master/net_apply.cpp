#include "master/net_apply.h"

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

void print_invalid() { printf("<w>:master:board info network params invalid\n"); }

}  // namespace

int net_cfg_from_bdinfo(const struct bdinfo* b, const net_cfg_rec* cur, int boardtype, net_cfg_rec* out) {
  if (!b || !cur || !out) return -1;
  net_cfg_rec n = *cur;
  if (b->IPMask == 0) {
    if (b->IPAddr != 0 || b->GateIP != 0) {
      print_invalid();
      return -1;
    }
    printf("master:dhcp\n");
    memcpy(n.mac, b->mac, 6);
    n.mac[0] = 0x32;
    timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) n.mac[1] = static_cast<uint8_t>(tv.tv_usec & 0xFF);
    else perror("<w>master: set mac from time error");
    n.isdhcp = 1;
    n.ipaddr = n.netmask = n.gateway = 0;
    printf("master: net_cfg.mac=%02hhx %02hhx %02hhx %02hhx %02hhx %02hhx\n", n.mac[0], n.mac[1], n.mac[2], n.mac[3],
           n.mac[4], n.mac[5]);
  } else {
    n.isdhcp = 0;
    n.ipaddr = b->IPAddr;
    n.netmask = b->IPMask;
    n.gateway = b->GateIP;
    memcpy(n.mac, b->mac, 6);
    if (n.mac[0] & 1) n.mac[0] = 0x30;
    // The board's own EEPROM: the type in the body is the sender's word.
    uint8_t eeprom_mac[6];
    if (get_unique_info(nullptr, eeprom_mac, sizeof eeprom_mac, nullptr, 0, boardtype) > 0)
      memcpy(n.mac, eeprom_mac, 6);
  }
  memcpy(n.name, b->name, sizeof n.name);
  if (!net_cfg_valid(&n)) {
    print_invalid();
    return -1;
  }
  *out = n;
  return 0;
}

int net_apply_now(void) {
  std::lock_guard<std::mutex> apply(g_apply_mutex);
  net_cfg_rec copy;
  {
    ScopedLock lock(&g_settings_lock);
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

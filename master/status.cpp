#include "master/status.h"

struct qelstatus qelstatus;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t peripheral_type = 0;

void getqelstatus(const net_config* cfg, struct qelstatus* st) {
  (void)cfg;
  (void)st;
}

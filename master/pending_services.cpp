// Minimal bodies of the service threads declared in pending_services.h:
// each detaches itself and ends.
#include "master/pending_services.h"

#include <pthread.h>

struct slavestatus slavestatus;
struct devstatus devstatus;
std::int32_t g_file_count = 0;
pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;

void monitor_copy_devstatus(struct devstatus* out) {
  pthread_mutex_lock(&record_lock);
  *out = devstatus;
  pthread_mutex_unlock(&record_lock);
}

void monitor_copy_slavestatus(struct slavestatus* out) {
  pthread_mutex_lock(&record_lock);
  *out = slavestatus;
  pthread_mutex_unlock(&record_lock);
}

void* refreshThrFxn(void*) {
  pthread_detach(pthread_self());
  return nullptr;
}

void* monitorThrFxn(void*) {
  pthread_detach(pthread_self());
  return nullptr;
}

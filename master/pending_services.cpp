// Minimal bodies of the service threads declared in pending_services.h:
// each detaches itself and ends.
#include "master/pending_services.h"

#include <pthread.h>

struct slavestatus slavestatus;
struct devstatus devstatus;

void* refreshThrFxn(void*) {
  pthread_detach(pthread_self());
  return nullptr;
}

void* monitorThrFxn(void*) {
  pthread_detach(pthread_self());
  return nullptr;
}

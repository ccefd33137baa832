// Stand-in for the publishing library until it lands: an object that
// accepts every call and publishes nothing.
#include <cstring>
#include <new>

#include "libsrc/qel_mmnp.h"

// Checks handles and little else: beyond a copy of the parameters an object holds no state, so
// start, stop and setting options succeed with a non-null handle and change nothing, and both put
// calls return the frame's len as though it had been stored.
struct Qel_Mmnp_Object {
  Qel_Mmnp_Params params;
};

Qel_Mmnp_Object* qel_mmnp_create(const Qel_Mmnp_Params* params) {
  if (!params) return nullptr;
  auto* o = new (std::nothrow) Qel_Mmnp_Object;
  if (o) o->params = *params;
  return o;
}
int qel_mmnp_start(Qel_Mmnp_Object* h) { return h ? 0 : 1; }
int qel_mmnp_stop(Qel_Mmnp_Object* h) { return h ? 0 : 1; }
int qel_mmnp_close(Qel_Mmnp_Object* h) {
  delete h;
  return 0;
}
int qel_mmnp_getopt(Qel_Mmnp_Object* h, int, void* buf, unsigned len) {
  if (!h) return 1;
  // Clearing the buffer makes each option read as zero.
  if (buf && len) memset(buf, 0, len);
  return 0;
}
int qel_mmnp_setopt(Qel_Mmnp_Object* h, int, void*, int) { return h ? 0 : 1; }
int qel_mmnp_putdata_tolib(Qel_Mmnp_Object* h, Qel_Mmnp_AvData* av) { return h && av ? av->len : -1; }
int qel_mmnp_putdata_tolib2(Qel_Mmnp_Object* h, Qel_Mmnp_AvData* av, Qel_Mmnp_Channel*) {
  return h && av ? av->len : -1;
}

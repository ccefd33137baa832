#include "platform/ce/audenc1.h"

#include <new>

#include "platform/ce/ce_codec.h"

struct AUDENC1_Obj {
  const IAUDENC1_Fxns* fxns;
  void* alg;
};

AUDENC1_Handle AUDENC1_create(Engine_Handle engine, const char* name, const AUDENC1_Params* params) {
  if (!engine) return nullptr;
  if (!name || !params) {
    Engine_setLastError(engine, Engine_EINVAL);
    return nullptr;
  }
  const auto* fxns = static_cast<const IAUDENC1_Fxns*>(Engine_findCodec(engine, name, "IAUDENC1"));
  if (!fxns) return nullptr;
  auto* h = new (std::nothrow) AUDENC1_Obj{fxns, nullptr};
  if (!h) {
    Engine_setLastError(engine, Engine_ENOMEM);
    return nullptr;
  }
  h->alg = fxns->create(params);
  if (!h->alg) {
    delete h;
    Engine_setLastError(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  return h;
}

XDAS_Int32 AUDENC1_control(AUDENC1_Handle handle, AUDENC1_Cmd id, const AUDENC1_DynamicParams* params,
                           AUDENC1_Status* status) {
  if (!handle) return XDM_EFAIL;
  return handle->fxns->control(handle->alg, id, params, status);
}

XDAS_Int32 AUDENC1_process(AUDENC1_Handle handle, const XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs,
                           const AUDENC1_InArgs* inArgs, AUDENC1_OutArgs* outArgs) {
  if (!handle) return XDM_EFAIL;
  return handle->fxns->process(handle->alg, inBufs, outBufs, inArgs, outArgs);
}

void AUDENC1_delete(AUDENC1_Handle handle) {
  if (!handle) return;
  handle->fxns->destroy(handle->alg);
  delete handle;
}

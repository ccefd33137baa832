#include "platform/ce/videnc1.h"

#include <new>

#include "platform/ce/ce_codec.h"

struct VIDENC1_Obj {
  const IVIDENC1_Fxns* fxns;
  void* alg;
};

VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const VIDENC1_Params* params) {
  if (!engine) return nullptr;
  if (!name || !params) {
    Engine_setLastError(engine, Engine_EINVAL);
    return nullptr;
  }
  const auto* fxns = static_cast<const IVIDENC1_Fxns*>(Engine_findCodec(engine, name, "IVIDENC1"));
  if (!fxns) return nullptr;
  auto* h = new (std::nothrow) VIDENC1_Obj{fxns, nullptr};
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

XDAS_Int32 VIDENC1_control(VIDENC1_Handle handle, VIDENC1_Cmd id, const VIDENC1_DynamicParams* params,
                           VIDENC1_Status* status) {
  if (!handle) return XDM_EFAIL;
  return handle->fxns->control(handle->alg, id, params, status);
}

XDAS_Int32 VIDENC1_process(VIDENC1_Handle handle, const IVIDEO1_BufDescIn* inBufs, XDM_BufDesc* outBufs,
                           const VIDENC1_InArgs* inArgs, VIDENC1_OutArgs* outArgs) {
  if (!handle) return XDM_EFAIL;
  return handle->fxns->process(handle->alg, inBufs, outBufs, inArgs, outArgs);
}

void VIDENC1_delete(VIDENC1_Handle handle) {
  if (!handle) return;
  handle->fxns->destroy(handle->alg);
  delete handle;
}

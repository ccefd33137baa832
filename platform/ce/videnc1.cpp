/*
 * Runs video codecs by forwarding each call to the codec's own function table, with the codec
 * state from creation as first argument; only a null handle is rejected here, so other argument
 * checks are left to the codec.
 */
#include "platform/ce/videnc1.h"

#include "platform/ce/ce_codec.h"

struct VIDENC1_Obj : CE_Instance<IVIDENC1_Fxns> {};

VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const VIDENC1_Params* params) {
  return CE_createInstance<VIDENC1_Obj, IVIDENC1_Fxns>(engine, name, "IVIDENC1", params);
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

// Destroys the codec's state before freeing the handle; a null handle is ignored.
void VIDENC1_delete(VIDENC1_Handle handle) { CE_deleteInstance(handle); }

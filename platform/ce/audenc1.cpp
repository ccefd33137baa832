/*
 * Runs audio codecs through the function table that creation stores in the handle: past a
 * null-handle check, control and process pass their arguments to the codec unchanged and return
 * its result.
 */
#include "platform/ce/audenc1.h"

#include "platform/ce/ce_codec.h"

struct AUDENC1_Obj : CE_Instance<IAUDENC1_Fxns> {};

AUDENC1_Handle AUDENC1_create(Engine_Handle engine, const char* name, const AUDENC1_Params* params) {
  // The interface string must agree with the table type, because the lookup returns an untyped
  // pointer that is cast to it.
  return CE_createInstance<AUDENC1_Obj, IAUDENC1_Fxns>(engine, name, "IAUDENC1", params);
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

void AUDENC1_delete(AUDENC1_Handle handle) { CE_deleteInstance(handle); }

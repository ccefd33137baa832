/*
 * Resolves engine and codec names against constant tables built from one macro list. Engine_open
 * ties a heap-allocated handle to an engine entry, and Engine_findCodec searches that entry's
 * codecs for the function table the create calls need. The handle also carries the last error,
 * which a failed lookup sets and a later successful one does not clear.
 */
#include "platform/ce/engine.h"

#include <cstring>
#include <new>

#include "platform/ce/ce_codec.h"

// The codecs of the engine "encode": one line per codec,
// X(name, interface, function table defined by the codec's source).
#define CE_ENCODE_CODECS(X)                    \
  X("h264enc", IVIDENC1, H264ENC_X264_FXNS)    \
  X("aacenc", IAUDENC1, AACENC_LAVC_FXNS)      \
  /* end of the list */

#define CE_DECLARE_FXNS(name, iface, fxns) extern const struct iface##_Fxns fxns;
// Declares each codec's table; its struct type may stay incomplete here because only the address
// is taken.
CE_ENCODE_CODECS(CE_DECLARE_FXNS)
#undef CE_DECLARE_FXNS

namespace {

#define CE_CODEC_ENTRY(name, iface, fxns) {name, #iface, &fxns},
const CE_CodecDesc encodeCodecs[] = {CE_ENCODE_CODECS(CE_CODEC_ENTRY)};
#undef CE_CODEC_ENTRY

struct EngineDesc {
  const char* name;
  const CE_CodecDesc* codecs;
  size_t numCodecs;
};

const EngineDesc engines[] = {
    {"encode", encodeCodecs, sizeof(encodeCodecs) / sizeof(encodeCodecs[0])},
};

}  // namespace

struct Engine_Obj {
  const EngineDesc* desc;
  Engine_Error lastError;
};

const Engine_Attrs Engine_ATTRS = {nullptr};

Engine_Handle Engine_open(const char* name, const Engine_Attrs* attrs, Engine_Error* ec) {
  // This result stands when the name matches no engine.
  Engine_Error err = Engine_EEXIST;
  const EngineDesc* found = nullptr;
  if (!name) {
    err = Engine_EINVAL;
  } else {
    for (const EngineDesc& e : engines)
      if (strcmp(e.name, name) == 0) found = &e;
  }
  Engine_Obj* h = nullptr;
  if (found) {
    h = new (std::nothrow) Engine_Obj{found, Engine_EOK};
    err = h ? Engine_EOK : Engine_ENOMEM;
  }
  // Without a handle there is no last error to query, so ec alone carries the reason for a failed
  // open.
  if (ec) *ec = err;
  return h;
}

void Engine_close(Engine_Handle engine) { delete engine; }

Engine_Error Engine_getLastError(Engine_Handle engine) {
  return engine ? engine->lastError : Engine_EINVAL;
}

void Engine_setLastError(Engine_Handle engine, Engine_Error ec) {
  if (engine) engine->lastError = ec;
}

const void* Engine_findCodec(Engine_Handle engine, const char* name, const char* iface) {
  if (!engine) return nullptr;
  if (name && iface) {
    for (size_t i = 0; i < engine->desc->numCodecs; i++) {
      const CE_CodecDesc& c = engine->desc->codecs[i];
      // Both strings must match: "aacenc" requested as "IVIDENC1" ends in Engine_ENOTFOUND instead
      // of yielding a table of the wrong type.
      if (strcmp(c.name, name) == 0 && strcmp(c.iface, iface) == 0) return c.fxns;
    }
  }
  engine->lastError = Engine_ENOTFOUND;
  return nullptr;
}

// How the codec-kind layers (VIDENC1_*, AUDENC1_*) find a codec in an open
// engine. A codec is a name, the interface it implements ("IVIDENC1",
// "IAUDENC1") and that interface's function table; engine.cpp lists them.
#pragma once
#include "platform/ce/engine.h"

struct CE_CodecDesc {
  const char* name;
  const char* iface;
  const void* fxns;
};

// The function table of codec `name` implementing `iface`, or nullptr (the
// handle's last error is then Engine_ENOTFOUND).
const void* Engine_findCodec(Engine_Handle engine, const char* name, const char* iface);
void Engine_setLastError(Engine_Handle engine, Engine_Error ec);

#include <new>

// One codec instance of a codec kind: the codec's function table and the
// state its create call returned. The kinds' handles (VIDENC1_Obj,
// AUDENC1_Obj) derive from it.
template <class Fxns>
struct CE_Instance {
  const Fxns* fxns = nullptr;
  void* alg = nullptr;
};

// Finds codec `name` of interface `iface` in the engine and creates an
// instance of it; nullptr with the engine's last error set on failure.
template <class Obj, class Fxns, class Params>
Obj* CE_createInstance(Engine_Handle engine, const char* name, const char* iface, const Params* params) {
  if (!engine) return nullptr;
  if (!name || !params) {
    Engine_setLastError(engine, Engine_EINVAL);
    return nullptr;
  }
  const auto* fxns = static_cast<const Fxns*>(Engine_findCodec(engine, name, iface));
  if (!fxns) return nullptr;
  Obj* h = new (std::nothrow) Obj;
  if (!h) {
    Engine_setLastError(engine, Engine_ENOMEM);
    return nullptr;
  }
  h->fxns = fxns;
  h->alg = fxns->create(params);
  if (!h->alg) {
    delete h;
    Engine_setLastError(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  return h;
}

template <class Obj>
void CE_deleteInstance(Obj* h) {
  if (!h) return;
  h->fxns->destroy(h->alg);
  delete h;
}

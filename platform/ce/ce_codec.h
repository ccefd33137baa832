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

// Codec Engine: named engines that hold codecs. Each encoding thread opens
// its own handle on the engine "encode" and creates codec instances on it
// by name (VIDENC1_create, AUDENC1_create).
#pragma once

typedef struct Engine_Obj* Engine_Handle;

typedef int Engine_Error;
enum {
  Engine_EOK = 0,
  Engine_EEXIST = 1,        // no engine of that name
  Engine_ENOMEM = 2,
  Engine_ERUNTIME = 7,
  Engine_ECODECCREATE = 8,  // the codec refused to be created
  Engine_EINVAL = 10,
  Engine_ENOTFOUND = 15,    // no codec of that name and kind in the engine
};

struct Engine_Attrs {
  const char* procId;
};
extern const Engine_Attrs Engine_ATTRS;

// A handle on the engine name, or nullptr with *ec set (ec may be nullptr).
Engine_Handle Engine_open(const char* name, const Engine_Attrs* attrs, Engine_Error* ec);
void Engine_close(Engine_Handle engine);
// The error of the last failed operation on the handle (Engine_EOK if none).
Engine_Error Engine_getLastError(Engine_Handle engine);

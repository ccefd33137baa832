// Our own version of the TI DMAI core: result codes, Dmai_init and the trace
// facility. Module traces ("[Capture]", "[Venc1]", ...) appear only when the
// trace mask enables their class; the mask comes from the environment
// variable DMAI_DEBUG as on the board: 0 (default) nothing, 1 errors,
// 2 errors and information.
#pragma once
#include <cstdint>

typedef void* Ptr;
typedef char* String;
typedef int Int;
typedef unsigned int Uns;
typedef int32_t Int32;
typedef uint32_t UInt32;
typedef int8_t Int8;
typedef uint8_t UInt8;
typedef int16_t Int16;
typedef uint16_t UInt16;
typedef char Char;
typedef char* Char_ptr;
typedef unsigned char Bool;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

enum {
  Dmai_EOK = 0,
  Dmai_EFLUSH = 1,     // a queue read found the queue flushed
  Dmai_EFAIL = -1,
  Dmai_ENOMEM = -2,
  Dmai_EIO = -3,
  Dmai_ENOSPC = -4,
  Dmai_EINVAL = -5,
  Dmai_EEOF = -6,
  Dmai_EBUSY = -7,
  Dmai_EINTERRUPT = -8,
};

void Dmai_init(void);

// Trace classes: errors on GT_7CLASS, information on GT_1CLASS..GT_5CLASS.
enum GT_Class { GT_ENTER = 0x01, GT_1CLASS = 0x02, GT_2CLASS = 0x04, GT_3CLASS = 0x08,
                GT_4CLASS = 0x10, GT_5CLASS = 0x20, GT_6CLASS = 0x40, GT_7CLASS = 0x80 };
struct GT_Mask { const char* modName; unsigned char* flags; };
extern GT_Mask ti_sdo_dmai_GTMask;

void GT_trace(GT_Mask mask, int cls, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// True when the class would be printed.
bool GT_enabled(GT_Mask mask, int cls);

#define Dmai_err(...) GT_trace(ti_sdo_dmai_GTMask, GT_7CLASS, __VA_ARGS__)
#define Dmai_dbg(...) GT_trace(ti_sdo_dmai_GTMask, GT_2CLASS, __VA_ARGS__)

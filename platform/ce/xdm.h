// Base types, buffer descriptors, control commands and result codes of the
// codec interfaces (XDM) that every codec of the Codec Engine facade shares.
// Video and audio codecs add their own records on top (videnc1.h, audenc1.h).
#pragma once
#include <cstddef>
#include <cstdint>

typedef void XDAS_Void;
typedef uint8_t XDAS_Bool;
typedef int8_t XDAS_Int8;
typedef uint8_t XDAS_UInt8;
typedef int16_t XDAS_Int16;
typedef uint16_t XDAS_UInt16;
typedef int32_t XDAS_Int32;
typedef uint32_t XDAS_UInt32;

// Result codes of create, control and process calls.
#define IALG_EOK 0
#define IALG_EFAIL (-1)
#define XDM_EOK IALG_EOK
#define XDM_EFAIL IALG_EFAIL
#define XDM_ERUNTIME (-2)
#define XDM_EUNSUPPORTED (-3)

// Bits of an extendedError word: why a call failed.
#define XDM_PARAMSCHANGE 8
#define XDM_APPLIEDCONCEALMENT 9
#define XDM_INSUFFICIENTDATA 10
#define XDM_CORRUPTEDDATA 11
#define XDM_CORRUPTEDHEADER 12
#define XDM_UNSUPPORTEDINPUT 13
#define XDM_UNSUPPORTEDPARAM 14
#define XDM_FATALERROR 15
#define XDM_ERRBIT(bit) (static_cast<XDAS_Int32>(1) << (bit))

#define XDM_MAX_IO_BUFFERS 16

// Control commands.
typedef XDAS_Int32 XDM_CmdId;
enum {
  XDM_GETSTATUS = 0,
  XDM_SETPARAMS = 1,
  XDM_RESET = 2,
  XDM_SETDEFAULT = 3,
  XDM_FLUSH = 4,
  XDM_GETBUFINFO = 5,
  XDM_GETVERSION = 6,
};

// Published enumerations used by the parameter records.
enum { XDM_DEFAULT = 0, XDM_HIGH_QUALITY = 1, XDM_HIGH_SPEED = 2, XDM_USER_DEFINED = 3 };
enum { XDM_BYTE = 1, XDM_LE_16 = 2, XDM_LE_32 = 3 };
enum { XDM_CHROMA_NA = -1, XDM_YUV_420P = 1, XDM_YUV_422P = 2, XDM_YUV_422IBE = 3,
       XDM_YUV_422ILE = 4, XDM_YUV_444P = 5, XDM_YUV_411P = 6, XDM_GRAY = 7, XDM_RGB = 8,
       XDM_YUV_420SP = 9 };
enum { XDM_ENCODE_AU = 0, XDM_GENERATE_HEADER = 1 };

// Buffer lists of process calls (they hold pointers: natural layout).
struct XDM_BufDesc {
  XDAS_Int8** bufs;
  XDAS_Int32 numBufs;
  XDAS_Int32* bufSizes;
};

struct XDM1_SingleBufDesc {
  XDAS_Int8* buf;
  XDAS_Int32 bufSize;
  XDAS_Int32 accessMask;
};

struct XDM1_BufDesc {
  XDAS_Int32 numBufs;
  XDM1_SingleBufDesc descs[XDM_MAX_IO_BUFFERS];
};

// Buffer needs a codec reports with XDM_GETBUFINFO (no pointers: exact).
struct XDM_AlgBufInfo {
  XDAS_Int32 minNumInBufs;
  XDAS_Int32 minNumOutBufs;
  XDAS_Int32 minInBufSize[XDM_MAX_IO_BUFFERS];
  XDAS_Int32 minOutBufSize[XDM_MAX_IO_BUFFERS];
};
static_assert(sizeof(XDM_AlgBufInfo) == 136, "XDM_AlgBufInfo layout");
static_assert(offsetof(XDM_AlgBufInfo, minOutBufSize) == 72, "XDM_AlgBufInfo layout");

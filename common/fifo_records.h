// Records the supervisor writes to the encoder over the FIFOs in /dev/shm:
// Fifo_M2S_Msg headers (followed by DynamicParam for live video changes on
// fifo_m2s_video; alone for an overlay reload on fifo_m2s_capture) and
// dynamic_params (a new UDP destination on fifo_m2s_dynamicset). Each record
// goes in one write; a reader applies a record only when it has it whole.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "FIFO records are little-endian images");

// Magic words of Fifo_M2S_Msg (four bytes, no terminator on the FIFO).
inline constexpr char FIFO_M2S_MAGIC_QELF[] = "qelf";
inline constexpr char FIFO_M2S_MAGIC_QELH[] = "qelh";
// Message types.
inline constexpr std::int32_t FIFO_M2S_OSD_RELOAD = 256;      // reload the overlay, no body
inline constexpr std::int32_t FIFO_M2S_DYNAMIC_PARAMS = 512;  // DynamicParam follows

struct Fifo_M2S_Msg {
  char magic[4];
  std::int32_t type;
};
static_assert(sizeof(Fifo_M2S_Msg) == 8);
static_assert(offsetof(Fifo_M2S_Msg, type) == 4);

// Live video parameters; a value is applied only when above 0.
struct DynamicParam {
  std::int32_t size;              // 36
  std::int32_t videobitrate;      // kbit/s
  std::int32_t videofps;          // frames/s
  std::int32_t videoidrinterval;  // pictures
  std::int32_t reserved[5];
};
static_assert(sizeof(DynamicParam) == 36);
static_assert(offsetof(DynamicParam, videobitrate) == 4 && offsetof(DynamicParam, videofps) == 8);
static_assert(offsetof(DynamicParam, videoidrinterval) == 12 && offsetof(DynamicParam, reserved) == 16);

// A whole live-video message: header and parameters.
inline constexpr std::size_t FIFO_M2S_VIDEO_LEN = sizeof(Fifo_M2S_Msg) + sizeof(DynamicParam);
static_assert(FIFO_M2S_VIDEO_LEN == 44);

// New UDP destination for the running encoder.
struct dynamic_params {
  std::int32_t port;  // DYNAMIC_PARAMS_NO_PORT: no destination change
  char ip[16];        // IPv4 address text
  std::int32_t iframe;
};
inline constexpr std::int32_t DYNAMIC_PARAMS_NO_PORT = -1;
static_assert(sizeof(dynamic_params) == 24);
static_assert(offsetof(dynamic_params, ip) == 4 && offsetof(dynamic_params, iframe) == 20);

// {36, kbps, fps, idr, zeros}.
DynamicParam dynamicparam_make(std::int32_t kbps, std::int32_t fps, std::int32_t idr);

// Writes the whole message into out: the header with the four bytes of magic
// and type, then *param for FIFO_M2S_DYNAMIC_PARAMS. Returns its length (8 or
// 44), or 0 when cap is too small or type 512 comes without parameters.
std::size_t fifo_m2s_encode(void* out, std::size_t cap, const char* magic, std::int32_t type,
                            const DynamicParam* param);

// Length of the message that starts at buf: 44 for type 512, 8 for any other
// type; 0 while fewer bytes than that are there.
std::size_t fifo_m2s_record_len(const void* buf, std::size_t len);

// Decodes the message at the start of buf. Returns its length, or 0 when it
// is not whole (nothing is filled then). param (may be null) is filled for
// type 512 only. The magic is not judged here: compare it with
// fifo_m2s_magic_is where the reader cares.
std::size_t fifo_m2s_decode(const void* buf, std::size_t len, Fifo_M2S_Msg* head,
                            DynamicParam* param);

bool fifo_m2s_magic_is(const Fifo_M2S_Msg& head, const char* magic);

// {port, ip cut to 15 characters and zero-filled, iframe}.
dynamic_params dynamic_params_make(std::int32_t port, const char* ip, std::int32_t iframe);

// Decodes the record at the start of buf. Returns 24, or 0 when fewer bytes
// are there. The address text comes out zero-terminated even when the sender
// filled all 16 bytes.
std::size_t dynamic_params_decode(const void* buf, std::size_t len, dynamic_params* out);

// Reads and throws away whatever is queued on the non-blocking descriptor
// (a record that cannot be framed takes what follows it along); the bytes
// dropped.
long fifo_drain(int fd);

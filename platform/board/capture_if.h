// Requests and records of the capture driver behind /dev/video0: the V4L2
// requests the capture module makes and the driver's private requests
// (receiver registers, capture window, custom standard, luminance). Shared by
// the capture module and the simulated driver, so that both use one layout.
// Records that are stored in files or cross processes are exact; the V4L2
// records follow the 64-bit kernel layout of this machine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

// Request numbers of the form the kernel builds them, used only to check the
// literal numbers below against the record sizes.
constexpr unsigned long cap_ioc(unsigned dir, unsigned type, unsigned nr, size_t size) {
  // The direction goes into bits 30-31 (1 write, 2 read, 3 both), the record size into bits 16-29,
  // the type letter into bits 8-15 and the number below. For QUERYCAP, 2, 'V' (0x56), 0 and 104
  // bytes (0x68) give 0x80685600. A size of 16384 or more would spill into the direction bits.
  return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) | (type << 8) | nr;
}

// ---- V4L2 records ----
struct v4l2_capability {
  uint8_t driver[16];
  uint8_t card[32];
  uint8_t bus_info[32];
  uint32_t version;
  uint32_t capabilities;
  uint32_t device_caps;
  uint32_t reserved[3];
};
static_assert(sizeof(v4l2_capability) == 104, "v4l2_capability");

// The groups share values: 1 is a capability, a buffer type, a memory kind and a field order, so
// the compiler cannot catch a mix-up. The CAP and FLAG values are bits to test with &, the others
// plain numbers to compare.
enum : uint32_t {
  V4L2_CAP_VIDEO_CAPTURE = 0x00000001,
  V4L2_CAP_STREAMING = 0x04000000,
  V4L2_BUF_TYPE_VIDEO_CAPTURE = 1,
  V4L2_MEMORY_MMAP = 1,
  V4L2_MEMORY_USERPTR = 2,
  V4L2_FIELD_NONE = 1,
  V4L2_FIELD_INTERLACED = 4,
  V4L2_INPUT_TYPE_CAMERA = 2,
  V4L2_BUF_FLAG_QUEUED = 0x2,
  V4L2_BUF_FLAG_DONE = 0x4,
};

// The first character lands in the lowest byte, so 'N', 'V', '1', '2' gives 0x3231564E and reads
// NV12 in little-endian memory. Pass ASCII only: where char is signed, a negative one would fill
// the higher bytes with ones.
constexpr uint32_t v4l2_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) |
         (static_cast<uint32_t>(d) << 24);
}
constexpr uint32_t V4L2_PIX_FMT_NV12 = v4l2_fourcc('N', 'V', '1', '2');
constexpr uint32_t V4L2_PIX_FMT_UYVY = v4l2_fourcc('U', 'Y', 'V', 'Y');

struct v4l2_rect {
  int32_t left, top;
  uint32_t width, height;
};
struct v4l2_fract {
  uint32_t numerator, denominator;
};
// All members are 32 bits wide, so there is no padding: 4 + 16 + 16 + 8 = 44 bytes, the 0x2C in
// VIDIOC_CROPCAP.
struct v4l2_cropcap {
  uint32_t type;
  v4l2_rect bounds, defrect;
  v4l2_fract pixelaspect;
};
static_assert(sizeof(v4l2_cropcap) == 44, "v4l2_cropcap");
struct v4l2_crop {
  uint32_t type;
  v4l2_rect c;
};
static_assert(sizeof(v4l2_crop) == 20, "v4l2_crop");

struct v4l2_pix_format {
  uint32_t width, height, pixelformat, field, bytesperline, sizeimage, colorspace, priv, flags;
  uint32_t ycbcr_enc, quantization, xfer_func;
};
// alignas(8) moves the union from offset 4 to 8, which makes 4 + 4 + 200 = 208 bytes, the 0xD0 in
// the three format requests. Without it the record would be 204 bytes and the numbers would no
// longer match.
struct v4l2_format {
  uint32_t type;
  union alignas(8) {
    v4l2_pix_format pix;
    uint8_t raw_data[200];
  } fmt;
};
static_assert(sizeof(v4l2_format) == 208, "v4l2_format");

typedef uint64_t v4l2_std_id;
// The 8-byte id forces four bytes of padding after index and four more at the end, so the 68 bytes
// up to the end of reserved become 72.
struct v4l2_standard {
  uint32_t index;
  v4l2_std_id id;
  uint8_t name[24];
  v4l2_fract frameperiod;
  uint32_t framelines;
  uint32_t reserved[4];
};
static_assert(sizeof(v4l2_standard) == 72 && offsetof(v4l2_standard, id) == 8, "v4l2_standard");

struct v4l2_captureparm {
  uint32_t capability, capturemode;
  v4l2_fract timeperframe;
  uint32_t extendedmode, readbuffers;
  uint32_t reserved[4];
};
// Unlike v4l2_format, this union is only 4-byte aligned and starts at offset 4. An 8-byte member
// in it would move it and change the size that the requests carry.
struct v4l2_streamparm {
  uint32_t type;
  union {
    v4l2_captureparm capture;
    uint8_t raw_data[200];
  } parm;
};
static_assert(sizeof(v4l2_streamparm) == 204, "v4l2_streamparm");

struct v4l2_input {
  uint32_t index;
  uint8_t name[32];
  uint32_t type, audioset, tuner;
  v4l2_std_id std;
  uint32_t status, capabilities;
  uint32_t reserved[3];
};
static_assert(sizeof(v4l2_input) == 80 && offsetof(v4l2_input, std) == 48, "v4l2_input");

struct v4l2_requestbuffers {
  uint32_t count, type, memory, capabilities;
  uint8_t flags;
  uint8_t reserved[3];
};
static_assert(sizeof(v4l2_requestbuffers) == 20, "v4l2_requestbuffers");

struct v4l2_timecode {
  uint32_t type, flags;
  uint8_t frames, seconds, minutes, hours;
  uint8_t userbits[4];
};
struct v4l2_buffer {
  uint32_t index, type, bytesused, flags, field;
  struct timeval timestamp;
  v4l2_timecode timecode;
  uint32_t sequence, memory;
  // The memory field tells which member counts: offset for V4L2_MEMORY_MMAP, userptr for
  // V4L2_MEMORY_USERPTR. The pointer-wide members make the union 8 bytes, so a 32-bit build fails
  // the size check below.
  union {
    uint32_t offset;
    unsigned long userptr;
    void* planes;
    int32_t fd;
  } m;
  uint32_t length;
  uint32_t reserved2;
  uint32_t request_fd;
};
static_assert(sizeof(v4l2_buffer) == 88 && offsetof(v4l2_buffer, m) == 64, "v4l2_buffer");

// ---- V4L2 requests ----
constexpr unsigned long VIDIOC_QUERYCAP = 0x80685600;
constexpr unsigned long VIDIOC_G_FMT = 0xC0D05604;
constexpr unsigned long VIDIOC_S_FMT = 0xC0D05605;
constexpr unsigned long VIDIOC_REQBUFS = 0xC0145608;
constexpr unsigned long VIDIOC_QUERYBUF = 0xC0585609;
constexpr unsigned long VIDIOC_QBUF = 0xC058560F;
constexpr unsigned long VIDIOC_DQBUF = 0xC0585611;
// The argument is a pointer to the 4-byte buffer type, not the type itself; the same holds for
// STREAMOFF.
constexpr unsigned long VIDIOC_STREAMON = 0x40045612;
constexpr unsigned long VIDIOC_STREAMOFF = 0x40045613;
constexpr unsigned long VIDIOC_G_PARM = 0xC0CC5615;
constexpr unsigned long VIDIOC_S_PARM = 0xC0CC5616;
// The size here is 8 because the argument is a bare v4l2_std_id; only ENUMSTD carries the 72-byte
// v4l2_standard.
constexpr unsigned long VIDIOC_G_STD = 0x80085617;
constexpr unsigned long VIDIOC_S_STD = 0x40085618;
constexpr unsigned long VIDIOC_ENUMSTD = 0xC0485619;
constexpr unsigned long VIDIOC_ENUMINPUT = 0xC050561A;
constexpr unsigned long VIDIOC_G_INPUT = 0x80045626;
constexpr unsigned long VIDIOC_S_INPUT = 0xC0045627;
constexpr unsigned long VIDIOC_CROPCAP = 0xC02C563A;
constexpr unsigned long VIDIOC_S_CROP = 0x4014563C;
constexpr unsigned long VIDIOC_QUERYSTD = 0x8008563F;
constexpr unsigned long VIDIOC_TRY_FMT = 0xC0D05640;
// The general non-blocking request, which takes a pointer to an int (nonzero turns it on). It
// predates the size encoding, so cap_ioc cannot check it.
constexpr unsigned long CAP_FIONBIO = 0x5421;

// A field added to a record changes its size and stops the build here, before a wrong number
// reaches the driver. S_FMT also stands for G_FMT and TRY_FMT, which carry the same record.
static_assert(VIDIOC_QUERYCAP == cap_ioc(2, 'V', 0, sizeof(v4l2_capability)), "QUERYCAP");
static_assert(VIDIOC_S_FMT == cap_ioc(3, 'V', 5, sizeof(v4l2_format)), "S_FMT");
static_assert(VIDIOC_DQBUF == cap_ioc(3, 'V', 17, sizeof(v4l2_buffer)), "DQBUF");
static_assert(VIDIOC_S_PARM == cap_ioc(3, 'V', 22, sizeof(v4l2_streamparm)), "S_PARM");
static_assert(VIDIOC_ENUMSTD == cap_ioc(3, 'V', 25, sizeof(v4l2_standard)), "ENUMSTD");
static_assert(VIDIOC_ENUMINPUT == cap_ioc(3, 'V', 26, sizeof(v4l2_input)), "ENUMINPUT");
static_assert(VIDIOC_CROPCAP == cap_ioc(3, 'V', 58, sizeof(v4l2_cropcap)), "CROPCAP");
static_assert(VIDIOC_REQBUFS == cap_ioc(3, 'V', 8, sizeof(v4l2_requestbuffers)), "REQBUFS");

// ---- The driver's private requests ----
constexpr unsigned long VIDIOC_G_REG = 0xC0045664;
constexpr unsigned long VIDIOC_S_REG = 0x40045665;
constexpr unsigned long VIDIOC_G_I2CREG = 0xC0045666;
constexpr unsigned long VIDIOC_S_I2CREG = 0x40045667;
constexpr unsigned long VIDIOC_G_CAPWIN = 0xC0145668;
constexpr unsigned long VIDIOC_S_CAPWIN = 0x40145669;
// The size field 0x348 is 840, the whole adv7441_params with its full table.
constexpr unsigned long VIDIOC_G_CUSTOMSTD = 0xC348566A;
constexpr unsigned long VIDIOC_S_CUSTOMSTD = 0x4348566B;
// The type byte is 0x57 ('W') here, not the 'V' of the other private requests.
constexpr unsigned long VIDIOC_S_LUM = 0x40045700;

// Crop record of the capture-window requests.
struct capture_window_rec {
  uint32_t type;  // 1: video capture
  // The offsets equal those of v4l2_crop, but width and height are signed here.
  int32_t left, top, width, height;
};
static_assert(sizeof(capture_window_rec) == 20, "capture_window_rec");
static_assert(VIDIOC_S_CAPWIN == cap_ioc(1, 'V', 0x69, sizeof(capture_window_rec)), "S_CAPWIN");

#pragma pack(push, 1)
// Three bytes without padding keep the table at 256 x 3 = 768 bytes, which puts blocklength at 64
// + 768 = 832 in adv7441_params.
struct adv7441_table_entry {
  uint8_t map, addr, data;
};
#pragma pack(pop)
static_assert(sizeof(adv7441_table_entry) == 3, "adv7441_table_entry");

// Keep the order and widths of the members. The offsets asserted below count from the start of
// adv7441_params, 16 bytes before this record: framerate is at 22 here and at 38 there.
struct adv7441_format_params {
  int32_t size;
  int32_t inputidx;
  uint64_t stdid;
  int32_t formatID;
  int16_t inputtype;
  int16_t framerate;
  int16_t width;
  int16_t height;
  int32_t setitauto;
  uint32_t pixelClock;
  uint16_t lineClock;
  uint16_t lineCounter;
  int16_t offset_horizontal;
  int16_t offset_vertical;
  int32_t tablelen;
  // The array has its full size whatever tablelen holds, so the fields behind it keep their
  // offsets.
  adv7441_table_entry table[256];
  uint16_t blocklength;
  uint16_t lines_vs;
  uint16_t lines_field;
  uint16_t fieldlength;
};

// Custom standard record of the get/set custom-standard requests.
struct adv7441_params {
  int32_t size;
  int32_t inputidx;
  uint64_t std;
  adv7441_format_params format;
};
static_assert(sizeof(adv7441_params) == 840, "adv7441_params");
static_assert(offsetof(adv7441_params, format) == 16, "format");
static_assert(offsetof(adv7441_params, format.framerate) == 38, "framerate");
static_assert(offsetof(adv7441_params, format.pixelClock) == 48, "pixelClock");
static_assert(offsetof(adv7441_params, format.tablelen) == 60, "tablelen");
static_assert(offsetof(adv7441_params, format.table) == 64, "table");
static_assert(offsetof(adv7441_params, format.blocklength) == 832, "blocklength");
static_assert(offsetof(adv7441_params, format.fieldlength) == 838, "fieldlength");
static_assert(VIDIOC_S_CUSTOMSTD == cap_ioc(1, 'V', 0x6B, sizeof(adv7441_params)), "S_CUSTOMSTD");

// Driver standard numbers with a meaning of their own.
constexpr uint64_t ADV7441_STD_VGA_AUTO = 7;
// These are plain numbers in a 64-bit id, so compare them with == and do not test bits: 79 (0x4F)
// and 80 (0x50) share bit 0x40.
constexpr uint64_t ADV7441_NONSTD_VGA_CUSTOMER = 55;
constexpr uint64_t ADV7441_NONSTD_HDMI_CUSTOMER = 79;
constexpr uint64_t ADV7441_NONSTD_HDMI_AUTO = 80;
constexpr uint64_t GV7601_NONSTD_CUSTOMER = 16;
constexpr uint64_t GV7601_NONSTD_AUTO = 17;

// Requests and records of the DM365 image pipe drivers behind
// /dev/davinci_resizer and /dev/davinci_previewer. These records stay inside
// one process (the channel record points at the configuration), so they use
// the natural layout; the configuration records keep the sizes the drivers
// check in `len`.
#pragma once
#include <cstdint>

enum : uint32_t { IMP_MODE_CONTINUOUS = 0, IMP_MODE_SINGLE_SHOT = 1 };
// Driver pixel formats.
enum : uint32_t { IPIPE_UYVY = 5, IPIPE_YUV420SP = 9, IPIPE_420SP_Y = 10, IPIPE_420SP_C = 11 };

struct rsz_channel_config {
  uint32_t oper_mode;
  uint8_t chain;
  uint16_t len;
  void* config;
};
struct prev_channel_config {
  uint32_t oper_mode;
  uint16_t len;
  void* config;
};

struct rsz_cont_output1 {
  uint8_t enable, h_flip, v_flip;
  uint8_t v_typ_y, v_typ_c, v_lpf_int_y, v_lpf_int_c;
  uint8_t h_typ_y, h_typ_c, h_lpf_int_y, h_lpf_int_c;
  uint8_t en_down_scale, h_dscale_ave_sz, v_dscale_ave_sz;
  uint8_t reserved[2];
};
struct rsz_cont_output2 {
  uint8_t enable, h_flip, v_flip, reserved0;
  uint32_t pix_fmt;
  uint32_t width, height;
  uint32_t vst_y, vst_c;
  uint8_t v_typ_y, v_typ_c, v_lpf_int_y, v_lpf_int_c;
  uint8_t h_typ_y, h_typ_c, h_lpf_int_y, h_lpf_int_c;
  uint8_t en_down_scale, h_dscale_ave_sz, v_dscale_ave_sz, reserved1;
};
struct rsz_continuous_config {
  rsz_cont_output1 output1;
  rsz_cont_output2 output2;
  uint32_t chroma_sample_even;
  uint32_t yuv_y_min, yuv_y_max, yuv_c_min, yuv_c_max;
  uint32_t out_chr_pos;
  uint8_t reserved[32];
};
static_assert(sizeof(rsz_continuous_config) == 108, "rsz_continuous_config");

struct prev_cont_input {
  uint32_t image_width, image_height, vst, hst, ppln, lpfr;
  uint32_t pix_fmt, data_shift, colp, gain, avg_filter_en, reserved;
};
struct prev_continuous_config {
  uint8_t bypass;
  uint8_t reserved[3];
  prev_cont_input input;
};
static_assert(sizeof(prev_continuous_config) == 52, "prev_continuous_config");

struct rsz_ss_input {
  uint32_t image_width, image_height, vst, hst, ppln, lpfr, clk_div, dec_en, rsz;
  uint32_t frame_div_mode_en, avg_filter_en, align_sync, rsz_start, pix_fmt;
};
struct rsz_ss_output {
  uint8_t enable, h_flip, v_flip, reserved0;
  uint32_t pix_fmt;
  uint32_t width, height;
  uint32_t vst_y, vst_c;
  uint8_t filters[12];
};
struct rsz_single_shot_config {
  rsz_ss_input input;
  rsz_ss_output output1, output2;
  uint32_t chroma_sample_even;
  uint32_t yuv_y_min, yuv_y_max, yuv_c_min, yuv_c_max;
  uint32_t out_chr_pos;
  uint8_t reserved[24];
};
static_assert(sizeof(rsz_single_shot_config) == 176, "rsz_single_shot_config");

// One buffer of a one-shot resize; `offset` holds the buffer's address
// (the address of this machine's memory, hence pointer-wide).
struct imp_buffer {
  int32_t index;  // -1: the address is given directly
  int32_t buf_type;  // 0 input, 1 first output
  unsigned long offset;
  int32_t size;
};
struct imp_convert {
  imp_buffer in_buff, out_buff1, out_buff2;
};

constexpr unsigned long RSZ_S_OPER_MODE = 0x40045206;
constexpr unsigned long RSZ_G_OPER_MODE = 0x80045207;
constexpr unsigned long RSZ_S_CONFIG = 0xC00C5204;
constexpr unsigned long RSZ_G_CONFIG = 0xC00C5205;
constexpr unsigned long RSZ_RESIZE = 0xC0305203;
constexpr unsigned long PREV_S_OPER_MODE = 0x40045009;
constexpr unsigned long PREV_G_OPER_MODE = 0x8004500A;
constexpr unsigned long PREV_S_CONFIG = 0xC00C5007;
constexpr unsigned long PREV_G_CONFIG = 0xC00C5008;

// "h264enc" on libx264. The x264 encoder is opened at the first accepted
// XDM_SETPARAMS (that record gives the picture size); later XDM_SETPARAMS
// calls change bit rate, frame rate and key-picture interval on the running
// encoder without a new sequence header:
// - x264 runs without B pictures, look-ahead or frame threads, so each
//   process call returns the access unit of its own picture;
// - x264 places no key pictures of its own (infinite keyint, no scene cut);
//   this codec asks for an IDR picture whenever the interval is reached;
// - rate control has VBV from the start with the VBV rate at the target:
//   x264 keeps the average bit rate it was opened with and follows a new
//   target only through the VBV, and it lets the VBV push the rate up as
//   well as hold it down only when it was opened with the VBV rate at the
//   average. The presets differ in the VBV buffer: half a second at the
//   target for low delay, one second at the peak (maxBitRate, at most twice
//   the target) for the others, which lets the picture sizes vary more;
// - a frame-rate change scales the rates x264 sees by (opening frame rate /
//   new frame rate), since x264 cannot change its frame rate;
// - the H.264 level is fixed from the creation maxima.
// Output: 4-byte start codes on every NAL unit, slices only; the first
// output is preceded by SPS, PPS and a filler SEI padding them to exactly
// H264ENC_HEADER_BYTES bytes.
#include "platform/ce/h264enc_x264.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <x264.h>
}

H264ENC_X264_Config H264ENC_X264_config = {1920, 1200};

// The published default record: the standard part with this codec's usual
// values, the codec's own fields zero, no separate IDR interval.
const IH264VENC_DynamicParams H264VENC_TI_IH264VENC_DYNAMICPARAMS = {
    {static_cast<XDAS_Int32>(sizeof(IH264VENC_DynamicParams)), 720, 1280, 30000, 30000, 6000000, 30,
     XDM_ENCODE_AU, 0, IVIDEO1_NA_FRAME, 1, 0},
    {},
    0,
    {},
};

namespace {

const char* const kPreset = "superfast";  // real time for 1080p30 on one core
const int kCrf = 23;                      // quality when there is no rate control
const int kNalSlice = 1, kNalSliceIdr = 5, kNalSps = 7, kNalPps = 8;

struct Level {
  int idc;
  long maxMbps;  // macroblocks per second
  long maxFs;    // macroblocks per picture
  long maxBr;    // kbit/s for Baseline/Main; High allows 1.25 x
};
const Level kLevels[] = {
    {10, 1485, 99, 64},        {11, 3000, 396, 192},      {12, 6000, 396, 384},
    {13, 11880, 396, 768},     {20, 11880, 396, 2000},    {21, 19800, 792, 4000},
    {22, 20250, 1620, 4000},   {30, 40500, 1620, 10000},  {31, 108000, 3600, 14000},
    {32, 216000, 5120, 20000}, {40, 245760, 8192, 20000}, {41, 245760, 8192, 50000},
    {42, 522240, 8704, 50000}, {50, 589824, 22080, 135000}, {51, 983040, 36864, 240000},
    {52, 2073600, 36864, 240000},
};

// The lowest level that carries the creation maxima, or 0.
int pick_level(const IVIDENC1_Params& p) {
  long wMb = (p.maxWidth + 15) / 16, hMb = (p.maxHeight + 15) / 16;
  long fs = wMb * hMb;
  double mbps = static_cast<double>(fs) * p.maxFrameRate / 1000.0;
  for (const Level& l : kLevels) {
    if (fs > l.maxFs || wMb * wMb > 8 * l.maxFs || hMb * hMb > 8 * l.maxFs) continue;
    if (mbps > l.maxMbps) continue;
    if (p.maxBitRate > 0 && p.maxBitRate / 1000.0 > l.maxBr * 1.25) continue;
    return l.idc;
  }
  return 0;
}

struct H264Enc {
  IVIDENC1_Params params;
  int level = 0;
  x264_t* x = nullptr;
  x264_param_t xp;
  IVIDENC1_DynamicParams dyn;  // applied values
  XDAS_Int32 idrInterval = 0;  // from the extended record; 0 = use intraFrameInterval
  XDAS_Int32 openFrameRate = 0;
  int64_t pts = 0;
  int sinceKey = 0;
  bool forceKey = true;
  bool headerPending = true;
  uint8_t header[H264ENC_HEADER_BYTES];

  int keyInterval() const { return idrInterval > 0 ? idrInterval : dyn.intraFrameInterval; }
};

// Rate control for the given run-time values; see the file comment.
void set_rate(const H264Enc& e, const IVIDENC1_DynamicParams& d, XDAS_Int32 openFps, x264_param_t* p) {
  if (e.params.rateControlPreset == IVIDEO_NONE) {
    p->rc.i_rc_method = X264_RC_CRF;
    p->rc.f_rf_constant = kCrf;
    p->rc.i_vbv_max_bitrate = 0;
    p->rc.i_vbv_buffer_size = 0;
    return;
  }
  double scale = static_cast<double>(openFps) / d.targetFrameRate;
  double target = d.targetBitRate;
  bool lowDelay = e.params.rateControlPreset == IVIDEO_LOW_DELAY || e.params.rateControlPreset == 0;
  double peak = e.params.maxBitRate > 0 ? std::min<double>(e.params.maxBitRate, 2 * target) : 2 * target;
  double buffer = lowDelay ? target / 2 : peak;  // bits: half a second at the target, or a second at the peak
  auto kbit = [](double v) { return static_cast<int>(std::max<long long>(1, std::llround(v / 1000.0))); };
  p->rc.i_rc_method = X264_RC_ABR;
  p->rc.i_bitrate = kbit(target * scale);
  p->rc.i_vbv_max_bitrate = p->rc.i_bitrate;
  p->rc.i_vbv_buffer_size = kbit(buffer);
  p->rc.f_vbv_buffer_init = 0.9f;
}

// Checks a run-time record against the creation values and the running
// encoder; true when the codec can take it.
bool dyn_acceptable(const H264Enc& e, const IVIDENC1_DynamicParams* d) {
  if (d->size != static_cast<XDAS_Int32>(sizeof(IVIDENC1_DynamicParams)) &&
      d->size != static_cast<XDAS_Int32>(sizeof(IH264VENC_DynamicParams)))
    return false;
  const IVIDENC1_Params& p = e.params;
  if (d->inputWidth <= 0 || d->inputHeight <= 0 || (d->inputWidth & 1) || (d->inputHeight & 1) ||
      d->inputWidth > p.maxWidth || d->inputHeight > p.maxHeight)
    return false;
  // The picture size is in the sequence header: it cannot change.
  if (e.x && (d->inputWidth != e.dyn.inputWidth || d->inputHeight != e.dyn.inputHeight)) return false;
  if (d->refFrameRate <= 0 || d->targetFrameRate <= 0 || d->targetFrameRate > p.maxFrameRate) return false;
  if (p.rateControlPreset != IVIDEO_NONE &&
      (d->targetBitRate <= 0 || (p.maxBitRate > 0 && d->targetBitRate > p.maxBitRate)))
    return false;
  if (d->targetBitRate < 0 || d->intraFrameInterval < 0) return false;
  if (d->generateHeader != XDM_ENCODE_AU || d->forceFrame != IVIDEO1_NA_FRAME || d->mbDataFlag != 0)
    return false;
  if (d->interFrameInterval < 0 || d->interFrameInterval > 1 || d->captureWidth < 0) return false;
  if (d->size == static_cast<XDAS_Int32>(sizeof(IH264VENC_DynamicParams)) &&
      reinterpret_cast<const IH264VENC_DynamicParams*>(d)->idrFrameInterval < 0)
    return false;
  return true;
}

// SPS, PPS and the padding SEI, exactly H264ENC_HEADER_BYTES bytes.
bool build_header(H264Enc& e) {
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(e.x, &nals, &n) < 0) return false;
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    if (nals[i].i_type != kNalSps && nals[i].i_type != kNalPps) continue;  // x264's own SEI is left out
    size_t body = static_cast<size_t>(nals[i].i_payload) - 4;
    if (pos + 4 + body + 8 > sizeof(e.header)) return false;
    static const uint8_t sc[4] = {0, 0, 0, 1};
    memcpy(e.header + pos, sc, 4);
    memcpy(e.header + pos + 4, nals[i].p_payload + 4, body);
    pos += 4 + body;
  }
  // Filler-payload SEI: start code, NAL header, payload type 3, size, 0xFF
  // bytes (never a start-code pattern), RBSP stop bit.
  size_t fill = sizeof(e.header) - pos - 8;
  const uint8_t sei[6] = {0, 0, 0, 1, 0x06, 0x03};
  memcpy(e.header + pos, sei, sizeof(sei));
  e.header[pos + 6] = static_cast<uint8_t>(fill);
  memset(e.header + pos + 7, 0xFF, fill);
  e.header[sizeof(e.header) - 1] = 0x80;
  return true;
}

bool open_x264(H264Enc& e, const IVIDENC1_DynamicParams& d) {
  x264_param_t p;
  if (x264_param_default_preset(&p, kPreset, "zerolatency") < 0) return false;
  p.i_threads = 1;  // more threads would mean several slices or delayed pictures
  p.b_sliced_threads = 0;
  p.i_lookahead_threads = 1;
  p.i_width = d.inputWidth;
  p.i_height = d.inputHeight;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = static_cast<uint32_t>(d.targetFrameRate);
  p.i_fps_den = 1000;
  p.i_timebase_num = 1000;
  p.i_timebase_den = static_cast<uint32_t>(d.targetFrameRate);
  p.b_vfr_input = 0;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_slice_count = 1;
  p.b_repeat_headers = 0;
  p.b_annexb = 0;  // 4-byte length prefixes, replaced by 4-byte start codes on output
  p.b_aud = 0;
  p.i_nal_hrd = X264_NAL_HRD_NONE;
  p.i_level_idc = e.level;
  p.i_log_level = X264_LOG_ERROR;
  set_rate(e, d, d.targetFrameRate, &p);
  if (x264_param_apply_profile(&p, "high") < 0) return false;
  e.x = x264_encoder_open(&p);
  if (!e.x) return false;
  x264_encoder_parameters(e.x, &e.xp);
  if (!build_header(e)) {
    x264_encoder_close(e.x);
    e.x = nullptr;
    return false;
  }
  e.openFrameRate = d.targetFrameRate;
  return true;
}

XDAS_Int32 set_params(H264Enc& e, const IVIDENC1_DynamicParams* d) {
  if (!d || !dyn_acceptable(e, d)) return XDM_EFAIL;
  if (!e.x) {
    if (!open_x264(e, *d)) return XDM_EFAIL;
  } else {
    x264_param_t p = e.xp;
    set_rate(e, *d, e.openFrameRate, &p);
    if (x264_encoder_reconfig(e.x, &p) < 0) return XDM_EFAIL;
    e.xp = p;
  }
  e.dyn = *d;
  e.dyn.size = sizeof(IVIDENC1_DynamicParams);
  if (d->size == static_cast<XDAS_Int32>(sizeof(IH264VENC_DynamicParams)))
    e.idrInterval = reinterpret_cast<const IH264VENC_DynamicParams*>(d)->idrFrameInterval;
  return XDM_EOK;
}

void fill_buf_info(const H264Enc& e, XDM_AlgBufInfo* info) {
  memset(info, 0, sizeof(*info));
  int64_t w = e.x ? e.dyn.inputWidth : e.params.maxWidth;
  int64_t h = e.x ? e.dyn.inputHeight : e.params.maxHeight;
  info->minNumInBufs = 2;
  info->minInBufSize[0] = static_cast<XDAS_Int32>(w * h);
  info->minInBufSize[1] = static_cast<XDAS_Int32>(w * h / 2);
  info->minNumOutBufs = 1;
  // A raw picture of the largest size: more than any access unit needs.
  int64_t mbs = ((e.params.maxWidth + 15) / 16) * ((e.params.maxHeight + 15) / 16);
  info->minOutBufSize[0] = static_cast<XDAS_Int32>(mbs * 384);
}

void* h264_create(const IVIDENC1_Params* params) {
  const IVIDENC1_Params& p = *params;
  if (p.size != static_cast<XDAS_Int32>(sizeof(IVIDENC1_Params))) return nullptr;
  if (p.maxWidth <= 0 || p.maxHeight <= 0 || p.maxWidth > H264ENC_X264_config.maxWidth ||
      p.maxHeight > H264ENC_X264_config.maxHeight)
    return nullptr;
  if (p.maxFrameRate <= 0 || p.maxBitRate < 0) return nullptr;
  if (p.encodingPreset < XDM_DEFAULT || p.encodingPreset > XDM_USER_DEFINED) return nullptr;
  if (p.rateControlPreset < 0 || p.rateControlPreset > IVIDEO_USER_DEFINED) return nullptr;
  if (p.dataEndianness != XDM_BYTE || p.maxInterFrameInterval < 0 || p.maxInterFrameInterval > 1)
    return nullptr;
  if (p.inputChromaFormat != XDM_YUV_420SP || p.inputContentType != IVIDEO_PROGRESSIVE) return nullptr;
  int level = pick_level(p);
  if (!level) return nullptr;
  auto* e = new (std::nothrow) H264Enc;
  if (!e) return nullptr;
  e->params = p;
  e->level = level;
  memset(&e->dyn, 0, sizeof(e->dyn));
  return e;
}

XDAS_Int32 h264_control(void* alg, XDM_CmdId id, const IVIDENC1_DynamicParams* params,
                        IVIDENC1_Status* status) {
  auto& e = *static_cast<H264Enc*>(alg);
  if (!status || status->size < static_cast<XDAS_Int32>(sizeof(IVIDENC1_Status))) return XDM_EFAIL;
  XDAS_Int32 r = XDM_EOK;
  switch (id) {
    case XDM_SETPARAMS: r = set_params(e, params); break;
    case XDM_GETSTATUS:
    case XDM_GETBUFINFO: fill_buf_info(e, &status->bufInfo); break;
    case XDM_FLUSH: break;  // nothing is ever held back
    case XDM_RESET: e.forceKey = true; break;
    default: r = XDM_EFAIL; break;
  }
  status->extendedError = r == XDM_EOK ? 0 : XDM_ERRBIT(XDM_UNSUPPORTEDPARAM);
  return r;
}

XDAS_Int32 fail(IVIDENC1_OutArgs* out, XDAS_Int32 bit) {
  out->extendedError = XDM_ERRBIT(bit);
  out->bytesGenerated = 0;
  return XDM_EFAIL;
}

XDAS_Int32 h264_process(void* alg, const IVIDEO1_BufDescIn* in, XDM_BufDesc* outBufs,
                        const IVIDENC1_InArgs* inArgs, IVIDENC1_OutArgs* out) {
  auto& e = *static_cast<H264Enc*>(alg);
  if (!out || out->size < static_cast<XDAS_Int32>(sizeof(IVIDENC1_OutArgs))) return XDM_EFAIL;
  if (!in || !outBufs || !inArgs || inArgs->size < static_cast<XDAS_Int32>(sizeof(IVIDENC1_InArgs)))
    return fail(out, XDM_UNSUPPORTEDPARAM);
  if (!e.x) return fail(out, XDM_UNSUPPORTEDPARAM);  // no XDM_SETPARAMS yet
  const int64_t w = e.dyn.inputWidth, h = e.dyn.inputHeight, pitch = in->framePitch;
  // The buffer may be larger than the picture (1920x1088 for 1920x1080):
  // the picture is its top-left inputWidth x inputHeight.
  if (in->numBufs < 2 || in->frameWidth < w || in->frameHeight < h || pitch < w) return fail(out, XDM_UNSUPPORTEDINPUT);
  const XDM1_SingleBufDesc& luma = in->bufDesc[0];
  const XDM1_SingleBufDesc& chroma = in->bufDesc[1];
  if (!luma.buf || !chroma.buf || luma.bufSize < pitch * (h - 1) + w ||
      chroma.bufSize < pitch * (h / 2 - 1) + w)
    return fail(out, XDM_UNSUPPORTEDINPUT);
  if (outBufs->numBufs < 1 || !outBufs->bufs || !outBufs->bufSizes || !outBufs->bufs[0] ||
      outBufs->bufSizes[0] <= 0)
    return fail(out, XDM_INSUFFICIENTDATA);

  int interval = e.keyInterval();
  bool key = e.forceKey || (interval > 0 && e.sinceKey >= interval);
  x264_picture_t pic, picOut;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = reinterpret_cast<uint8_t*>(luma.buf);
  pic.img.i_stride[0] = static_cast<int>(pitch);
  pic.img.plane[1] = reinterpret_cast<uint8_t*>(chroma.buf);
  pic.img.i_stride[1] = static_cast<int>(pitch);
  pic.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
  pic.i_pts = e.pts++;
  x264_nal_t* nals = nullptr;
  int n = 0;
  int size = x264_encoder_encode(e.x, &nals, &n, &pic, &picOut);
  if (size <= 0) {
    e.forceKey = true;
    return fail(out, XDM_FATALERROR);
  }

  int64_t need = e.headerPending ? H264ENC_HEADER_BYTES : 0;
  for (int i = 0; i < n; i++)
    if (nals[i].i_type == kNalSlice || nals[i].i_type == kNalSliceIdr) need += nals[i].i_payload;
  uint8_t* dst = reinterpret_cast<uint8_t*>(outBufs->bufs[0]);
  if (need > outBufs->bufSizes[0]) {
    // The picture is lost to the decoder: start again from a key picture.
    e.forceKey = true;
    return fail(out, XDM_INSUFFICIENTDATA);
  }
  int64_t pos = 0;
  if (e.headerPending) {
    memcpy(dst, e.header, H264ENC_HEADER_BYTES);
    pos = H264ENC_HEADER_BYTES;
  }
  static const uint8_t sc[4] = {0, 0, 0, 1};
  for (int i = 0; i < n; i++) {
    if (nals[i].i_type != kNalSlice && nals[i].i_type != kNalSliceIdr) continue;
    memcpy(dst + pos, sc, 4);
    memcpy(dst + pos + 4, nals[i].p_payload + 4, static_cast<size_t>(nals[i].i_payload) - 4);
    pos += nals[i].i_payload;
  }
  e.headerPending = false;
  bool isKey = picOut.i_type == X264_TYPE_IDR || picOut.b_keyframe;
  if (isKey) {
    e.sinceKey = 1;
    e.forceKey = false;
  } else {
    e.sinceKey++;
  }

  out->extendedError = 0;
  out->bytesGenerated = static_cast<XDAS_Int32>(pos);
  out->encodedFrameType = isKey ? IVIDEO1_I_FRAME : IVIDEO1_P_FRAME;
  out->inputFrameSkip = IVIDEO_FRAME_ENCODED;
  out->outputID = inArgs->inputID;  // nothing is held back: the input is free again
  out->encodedBuf.buf = outBufs->bufs[0];
  out->encodedBuf.bufSize = static_cast<XDAS_Int32>(pos);
  out->encodedBuf.accessMask = 0;
  memset(&out->reconBufs, 0, sizeof(out->reconBufs));
  out->reconBufs.frameWidth = static_cast<XDAS_Int32>(w);
  out->reconBufs.frameHeight = static_cast<XDAS_Int32>(h);
  out->reconBufs.framePitch = static_cast<XDAS_Int32>(w);
  out->reconBufs.frameType = out->encodedFrameType;
  out->reconBufs.chromaFormat = XDM_YUV_420SP;
  return XDM_EOK;
}

void h264_destroy(void* alg) {
  auto* e = static_cast<H264Enc*>(alg);
  if (!e) return;
  if (e->x) x264_encoder_close(e->x);
  delete e;
}

}  // namespace

extern const IVIDENC1_Fxns H264ENC_X264_FXNS = {h264_create, h264_control, h264_process, h264_destroy};

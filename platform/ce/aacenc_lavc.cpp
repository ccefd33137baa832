// "aacenc" on libavcodec's native AAC encoder ("aac"). libavcodec takes
// planar float samples and gives raw AAC frames; this codec converts the
// caller's 16-bit interleaved PCM and puts an ADTS header (ISO/IEC 14496-3,
// 1.A.2.2) in front of every frame. The encoder holds one frame back, so the
// first process call of an instance produces no bytes.
#include "platform/ce/aacenc_lavc.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

// Wraps libavcodec's AAC encoder in a codec function table with create, control, process and
// destroy. aac_create checks the parameters and builds an AacEnc, which owns the encoder context
// and one reusable frame and packet. Each aac_process call turns up to one frame of PCM into float
// planes, sends it, and writes at most one packet behind an ADTS header. Callers learn the buffer
// sizes from aac_control and must end with aac_destroy, which drops what the encoder still holds.
const ITTIAM_EAACPLUSENC_Params EAACPLUSENCODER_ITTIAM_PARAMS = {
    {112, 44100, 128000, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED, 16, 576000, 0, 0, 0, 0},
    2, 1, 0, 0, 0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 0,
};

namespace {

// The position of a rate is the index written into the ADTS header, so the order must stay: 44100
// is at 4, 48000 at 3.
const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

struct AacEnc {
  IAUDENC1_Params params;
  int channels = 0;
  int rateIndex = 0;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int64_t pts = 0;

  // Also runs on an instance that aac_create gave up halfway, so members may be null and the
  // encoder unopened. Sending a null frame starts the flush; the packets it yields are discarded.
  ~AacEnc() {
    // Let the encoder finish the frames it holds, so that it closes quietly.
    if (ctx && pkt && avcodec_is_open(ctx) && avcodec_send_frame(ctx, nullptr) == 0)
      while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  // One full frame of 16-bit samples for all channels. aac_process takes less and pads the rest.
  XDAS_Int32 minInBufSize() const { return AACENC_FRAME_SAMPLES * channels * 2; }
  XDAS_Int32 minOutBufSize() const { return AACENC_ADTS_BYTES + AACENC_MAX_CHANNEL_BYTES * channels; }
};

// Channel count the caller asks for: the extended record's noChannels, else
// the channel mode of the standard record; 0 when neither is 1 or 2.
int wanted_channels(const IAUDENC1_Params* p) {
  if (p->size >= static_cast<XDAS_Int32>(sizeof(ITTIAM_EAACPLUSENC_Params))) {
    // The cast is valid only because size shows that the caller passed the longer record.
    int n = reinterpret_cast<const ITTIAM_EAACPLUSENC_Params*>(p)->noChannels;
    return n == 1 || n == 2 ? n : 0;
  }
  if (p->channelMode == IAUDIO_1_0) return 1;
  if (p->channelMode == IAUDIO_2_0) return 2;
  return 0;
}

// Packs the seven header bytes; frameLength includes them and has 13 bits spread over h[3] to
// h[5]. For 44100 Hz stereo and a length of 378, h[2] is 0x50, h[3] 0x80, h[4] 0x2F (378 / 8 = 47)
// and h[5] 0x5F, the remainder 2 in its top three bits.
void write_adts(uint8_t* h, int rateIndex, int channels, int frameLength) {
  const int profile = 1;  // audio object type 2 (AAC LC) minus one
  const int fullness = 0x7FF;  // variable bit rate
  h[0] = 0xFF;
  h[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
  h[2] = static_cast<uint8_t>((profile << 6) | (rateIndex << 2) | (channels >> 2));
  h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
  h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | (fullness >> 6));
  h[6] = static_cast<uint8_t>((fullness & 0x3F) << 2);  // one raw data block
}

// Returns null for anything it can't encode. Once AacEnc exists, each failure deletes it, and its
// destructor frees whatever was allocated so far.
void* aac_create(const IAUDENC1_Params* p) {
  if (!p || p->size < static_cast<XDAS_Int32>(sizeof(IAUDENC1_Params))) return nullptr;
  int rateIndex = aacenc_rate_index(p->sampleRate);
  int channels = wanted_channels(p);
  if (rateIndex < 0 || channels == 0 || p->inputBitsPerSample != 16) return nullptr;
  // For mono the layout makes no difference, so only stereo input has to be interleaved.
  if (channels == 2 && p->inputFormat != IAUDIO_INTERLEAVED) return nullptr;
  if (p->bitRate < AACENC_MIN_BITRATE_PER_CHANNEL * channels ||
      p->bitRate > AACENC_MAX_BITRATE_PER_CHANNEL * channels)
    return nullptr;

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return nullptr;
  auto* e = new (std::nothrow) AacEnc;
  if (!e) return nullptr;
  e->params = *p;
  // Only the standard part of the record was copied, so size must not keep the length of a longer
  // one.
  e->params.size = sizeof(IAUDENC1_Params);
  e->channels = channels;
  e->rateIndex = rateIndex;
  e->ctx = avcodec_alloc_context3(codec);
  e->frame = av_frame_alloc();
  e->pkt = av_packet_alloc();
  if (!e->ctx || !e->frame || !e->pkt) {
    delete e;
    return nullptr;
  }
  AVCodecContext* c = e->ctx;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = p->sampleRate;
  c->bit_rate = p->bitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  c->thread_count = 1;
  av_channel_layout_default(&c->ch_layout, channels);
  // Buffer sizes, padding and time stamps all rest on AACENC_FRAME_SAMPLES; an encoder with
  // another frame size can't be used.
  if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size != AACENC_FRAME_SAMPLES) {
    delete e;
    return nullptr;
  }
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  e->frame->sample_rate = p->sampleRate;
  e->frame->nb_samples = AACENC_FRAME_SAMPLES;
  if (av_channel_layout_copy(&e->frame->ch_layout, &c->ch_layout) < 0 ||
      av_frame_get_buffer(e->frame, 0) < 0) {
    delete e;
    return nullptr;
  }
  return e;
}

void fill_status(const AacEnc* e, IAUDENC1_Status* s) {
  s->extendedError = 0;
  s->validFlag = 1;
  s->lfeFlag = 0;
  s->bitRate = e->params.bitRate;
  s->sampleRate = e->params.sampleRate;
  s->channelMode = e->channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
  s->encMode = e->params.encMode;
  memset(&s->bufInfo, 0, sizeof s->bufInfo);
  s->bufInfo.minNumInBufs = 1;
  s->bufInfo.minNumOutBufs = 1;
  s->bufInfo.minInBufSize[0] = e->minInBufSize();
  s->bufInfo.minOutBufSize[0] = e->minOutBufSize();
}

// Both queries give the same full answer, including the least buffer sizes for aac_process. Other
// commands, among them those that would change parameters, are refused and leave the instance as
// it was.
XDAS_Int32 aac_control(void* alg, XDM_CmdId id, const IAUDENC1_DynamicParams*, IAUDENC1_Status* status) {
  auto* e = static_cast<AacEnc*>(alg);
  if (!e || !status) return XDM_EFAIL;
  switch (id) {
    case XDM_GETSTATUS:
    case XDM_GETBUFINFO:
      fill_status(e, status);
      return XDM_EOK;
    default:
      status->extendedError = XDM_ERRBIT(XDM_UNSUPPORTEDPARAM);
      return XDM_EUNSUPPORTED;
  }
}

// Reports a failed process call: bit goes into extendedError, and code, a libavcodec error or 0,
// only into a record long enough to have the field.
XDAS_Int32 fail(IAUDENC1_OutArgs* out, int bit, int code) {
  out->extendedError = XDM_ERRBIT(bit);
  if (out->size >= static_cast<XDAS_Int32>(sizeof(ITTIAM_EAACPLUSENC_OutArgs)))
    reinterpret_cast<ITTIAM_EAACPLUSENC_OutArgs*>(out)->i_ittiam_err_code = code;
  return XDM_EFAIL;
}

XDAS_Int32 aac_process(void* alg, const XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs,
                       const IAUDENC1_InArgs* inArgs, IAUDENC1_OutArgs* out) {
  auto* e = static_cast<AacEnc*>(alg);
  if (!e || !out) return XDM_EFAIL;
  const bool extended = out->size >= static_cast<XDAS_Int32>(sizeof(ITTIAM_EAACPLUSENC_OutArgs));
  // The results are cleared first, so an early failure reports no input used and no bytes made.
  out->extendedError = 0;
  out->bytesGenerated = 0;
  out->numZeroesPadded = 0;
  out->numInSamples = 0;
  if (extended) {
    auto* x = reinterpret_cast<ITTIAM_EAACPLUSENC_OutArgs*>(out);
    x->i_exec_done = 0;
    x->i_ittiam_err_code = 0;
  }
  if (!inBufs || !inArgs || inBufs->numBufs < 1 || !inBufs->descs[0].buf || inArgs->numInSamples <= 0)
    return fail(out, XDM_UNSUPPORTEDINPUT, 0);
  if (!outBufs || outBufs->numBufs < 1 || !outBufs->descs[0].buf ||
      outBufs->descs[0].bufSize < e->minOutBufSize())
    return fail(out, XDM_UNSUPPORTEDPARAM, 0);
  // Samples are counted per channel. More than one frame is cut to one, and numInSamples tells the
  // caller how much was used; with 1024-sample frames, 600 samples are followed by 424 zeros.
  int n = inArgs->numInSamples < AACENC_FRAME_SAMPLES ? inArgs->numInSamples : AACENC_FRAME_SAMPLES;
  if (inBufs->descs[0].bufSize < n * e->channels * 2) return fail(out, XDM_UNSUPPORTEDINPUT, 0);

  // The encoder may still hold a reference to the samples sent last time; this gives the frame a
  // buffer of its own before they are overwritten.
  int r = av_frame_make_writable(e->frame);
  if (r < 0) return fail(out, XDM_FATALERROR, r);
  const auto* pcm = reinterpret_cast<const uint8_t*>(inBufs->descs[0].buf);
  for (int ch = 0; ch < e->channels; ch++) {
    float* dst = reinterpret_cast<float*>(e->frame->data[ch]);
    for (int i = 0; i < n; i++) {
      // Sample 3 of the second stereo channel starts at byte (3 * 2 + 1) * 2 = 14. Reading bytes
      // needs no alignment of the caller's buffer.
      const uint8_t* s = pcm + (static_cast<size_t>(i) * e->channels + ch) * 2;
      int16_t v = static_cast<int16_t>(s[0] | (s[1] << 8));  // little-endian samples
      // Maps the 16-bit range to -1.0 up to just under 1.0; -32768 gives exactly -1.0.
      dst[i] = static_cast<float>(v) / 32768.0f;
    }
    for (int i = n; i < AACENC_FRAME_SAMPLES; i++) dst[i] = 0.0f;
  }
  e->frame->pts = e->pts;
  e->pts += AACENC_FRAME_SAMPLES;
  r = avcodec_send_frame(e->ctx, e->frame);
  if (r < 0) return fail(out, XDM_FATALERROR, r);
  out->numInSamples = n;
  out->numZeroesPadded = AACENC_FRAME_SAMPLES - n;

  r = avcodec_receive_packet(e->ctx, e->pkt);
  // This is success: the input was used, but bytesGenerated stays 0.
  if (r == AVERROR(EAGAIN)) return XDM_EOK;  // the encoder still holds this frame
  if (r < 0) return fail(out, XDM_FATALERROR, r);
  int frameLength = AACENC_ADTS_BYTES + e->pkt->size;
  // 0x1FFF is the largest length that the 13-bit header field can hold.
  if (frameLength > outBufs->descs[0].bufSize || frameLength > 0x1FFF) {
    av_packet_unref(e->pkt);
    return fail(out, XDM_FATALERROR, 0);
  }
  auto* dst = reinterpret_cast<uint8_t*>(outBufs->descs[0].buf);
  write_adts(dst, e->rateIndex, e->channels, frameLength);
  memcpy(dst + AACENC_ADTS_BYTES, e->pkt->data, static_cast<size_t>(e->pkt->size));
  av_packet_unref(e->pkt);
  out->bytesGenerated = frameLength;
  if (extended) reinterpret_cast<ITTIAM_EAACPLUSENC_OutArgs*>(out)->i_exec_done = 1;
  return XDM_EOK;
}

void aac_destroy(void* alg) { delete static_cast<AacEnc*>(alg); }

}  // namespace

// Returns the ADTS index of a rate, or -1 for one not in the table, which makes aac_create fail.
int aacenc_rate_index(int sampleRate) {
  for (int i = 0; i < 12; i++)
    if (kRates[i] == sampleRate) return i;
  return -1;
}

// A const object at namespace scope is local to its file by default; extern makes it visible to
// the linker.
extern const IAUDENC1_Fxns AACENC_LAVC_FXNS = {aac_create, aac_control, aac_process, aac_destroy};

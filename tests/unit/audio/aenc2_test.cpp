// The encoder pipeline's AAC encoder module: channel modes of the codec's
// extended record, and buffer accounting over the real codec.
#include <vector>

#include "audio_check.h"
#include "encode_vga_h264/dmai/aenc2.h"

using namespace audio_test;

namespace {

// With a mask of 0 the mode comes from noChannels and dualMono, and a count of 6 leaves it as it
// was. A nonzero mask decides instead: 0x07 with noChannels 2 gives IAUDIO_3_0, not stereo. Bit
// 0x08 sets the LFE flag, and both masks holding it give mode -1: 0xC7 is IAUDIO_3_2, while 0xCF
// is -1.
TEST(Aenc2, ChannelModeFromMask) {
  struct Case {
    int mask, noChannels, dualMono, mode, lfe;
  } cases[] = {
      {0, 1, 0, IAUDIO_1_0, 0},  {0, 2, 0, IAUDIO_2_0, 0},   {0, 2, 1, IAUDIO_11, 0},
      {0, 6, 0, 99, 0},          {0x07, 2, 0, IAUDIO_3_0, 0}, {0x103, 0, 0, IAUDIO_2_1, 0},
      {0x107, 0, 0, IAUDIO_3_1, 0}, {0xC3, 0, 0, IAUDIO_2_2, 0}, {0xC7, 0, 0, IAUDIO_3_2, 0},
      {0x1C3, 0, 0, IAUDIO_2_3, 0}, {0x1C7, 0, 0, IAUDIO_3_3, 0}, {0xF7, 0, 0, IAUDIO_3_4, 0},
      {0xCF, 0, 0, -1, 1},       {0x08, 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ITTIAM_EAACPLUSENC_Params p = EAACPLUSENCODER_ITTIAM_PARAMS;
    p.i_channels_mask = c.mask;
    p.noChannels = c.noChannels;
    p.dualMono = c.dualMono;
    p.s_iaudenc_params.channelMode = 99;  // "unchanged" shows as 99
    // No case expects 7, so the flag must be written even where the mode is left alone.
    p.s_iaudenc_params.lfeFlag = 7;
    ia_aaclc_enc_get_channel_mode(&p);
    EXPECT_EQ(p.s_iaudenc_params.channelMode, c.mode);
    EXPECT_EQ(p.s_iaudenc_params.lfeFlag, c.lfe);
  }
}

TEST(Aenc2, EncodesOneFramePerBufferThroughTheAenc1View) {
  TempRoot root;
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  AUDENC1_Params params = Aenc1_Params_DEFAULT;
  AUDENC1_DynamicParams dyn = Aenc1_DynamicParams_DEFAULT;
  params.sampleRate = dyn.sampleRate = 32000;
  params.bitRate = dyn.bitRate = 64000;
  // A missing engine, missing dynamic parameters and a rate the codec refuses each give null; the
  // rate is then put back for the creation that must succeed.
  EXPECT_EQ(Aenc2_create(nullptr, "aacenc", &params, &dyn), nullptr);
  EXPECT_EQ(Aenc2_create(engine, "aacenc", &params, nullptr), nullptr);
  params.sampleRate = 50000;
  EXPECT_EQ(Aenc2_create(engine, "aacenc", &params, &dyn), nullptr);
  params.sampleRate = 32000;

  Aenc2_Handle hAe = Aenc2_create(engine, "aacenc", &params, &dyn);
  ASSERT_NE(hAe, nullptr);
  // One handle serves both the Aenc1 and the Aenc2 calls. A frame is 1024 samples of two bytes in
  // two channels, 4096 bytes.
  EXPECT_EQ(Aenc1_getInBufSize(hAe), 4096);
  EXPECT_EQ(Aenc2_getInBufSize(hAe), 4096);
  EXPECT_EQ(Aenc1_getOutBufSize(hAe), Aenc2_getOutBufSize(hAe));
  EXPECT_EQ(Aenc1_getVisaHandle(hAe), Aenc2_getVisaHandle(hAe));

  Buffer_Handle in = Buffer_create(Aenc1_getInBufSize(hAe), &Buffer_Attrs_DEFAULT);
  Buffer_Handle out = Buffer_create(Aenc1_getOutBufSize(hAe), &Buffer_Attrs_DEFAULT);
  std::vector<int> produced;
  for (int f = 0; f < 4; f++) {
    std::vector<int16_t> pcm = tone_pcm(32000, 2, 440, 660, int64_t(f) * 1024, 1024);
    // The whole frame is copied even on the last pass; only the bytes-used count tells the encoder
    // to take 400 of them.
    memcpy(Buffer_getUserPtr(in), pcm.data(), 4096);
    // Part of a frame: the codec takes it all and pads the rest.
    Buffer_setNumBytesUsed(in, f == 3 ? 400 : 4096);
    ASSERT_EQ(Aenc2_process(hAe, in, out), 0);
    EXPECT_EQ(Buffer_getNumBytesUsed(in), f == 3 ? 400 : 4096);
    produced.push_back(Buffer_getNumBytesUsed(out));
  }
  // The codec holds one frame back, so the first call succeeds with no output.
  EXPECT_EQ(produced[0], 0);
  for (int f = 1; f < 4; f++) {
    // More than 7 bytes means there is payload behind the ADTS header.
    ASSERT_GT(produced[f], 7);
    Adts a = parse_adts(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(out)), produced[f]);
    // Index 5 stands for 32000 Hz.
    EXPECT_EQ(a.rateIndex, 5);
  }
  Buffer_delete(in);
  Buffer_delete(out);
  // Deleting through the Aenc1 call ends the shared handle, so no Aenc2 delete follows for it. The
  // engine closes last, after the encoder created on it.
  EXPECT_EQ(Aenc1_delete(hAe), Dmai_EOK);
  EXPECT_EQ(Aenc2_delete(nullptr), 0);
  Engine_close(engine);
}

}  // namespace

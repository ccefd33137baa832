// The AAC codec behind AUDENC1: every AAC rate gives ADTS frames that a
// standard decoder plays back as the tone that went in; creation refuses
// what the codec cannot encode.
#include <cstring>
#include <vector>

#include "audio_check.h"
#include "platform/ce/aacenc_lavc.h"
#include "platform/ce/audenc1.h"

using namespace audio_test;

namespace {

// Owns an engine and the codec opened on it, and deletes the codec before closing its engine.
// After a refused creation h is still null when it reaches AUDENC1_delete.
struct Encoder {
  Engine_Handle engine = nullptr;
  AUDENC1_Handle h = nullptr;
  ~Encoder() {
    AUDENC1_delete(h);
    if (engine) Engine_close(engine);
  }
};

// Starts from the codec's default record and changes only rate, bit rate and channels. Any count
// other than 1 sets the stereo mode, so a count of 3 shows only in noChannels.
ITTIAM_EAACPLUSENC_Params ext_params(int rate, int bitRate, int channels) {
  ITTIAM_EAACPLUSENC_Params p = EAACPLUSENCODER_ITTIAM_PARAMS;
  p.s_iaudenc_params.sampleRate = rate;
  p.s_iaudenc_params.bitRate = bitRate;
  p.s_iaudenc_params.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
  p.noChannels = channels;
  return p;
}

// On a refused creation the engine stays open in *e, so the caller can still ask it for the last
// error; the Encoder's destructor closes it.
bool open_encoder(Encoder* e, const IAUDENC1_Params* p) {
  e->engine = Engine_open("encode", nullptr, nullptr);
  if (!e->engine) return false;
  e->h = AUDENC1_create(e->engine, "aacenc", p);
  return e->h != nullptr;
}

// Encodes `frames` frames of the tone; each output goes to *out when it has bytes.
void encode_tone(AUDENC1_Handle h, int rate, int channels, int frames, std::vector<std::vector<uint8_t>>* out,
                 int* zeroOutputs) {
  // Room for the ADTS header plus the largest coded frame for this channel count; the buffer is
  // reused, so each output is copied out before the next call.
  std::vector<uint8_t> obuf(AACENC_ADTS_BYTES + AACENC_MAX_CHANNEL_BYTES * channels);
  for (int f = 0; f < frames; f++) {
    // Starting at sample f * 1024 continues the sine where the last frame ended; a restart at 0
    // would put phase jumps into the tone and spoil the frequency estimate.
    std::vector<int16_t> pcm = tone_pcm(rate, channels, 440.0, 660.0, int64_t(f) * 1024, 1024);
    XDM1_BufDesc in{}, ob{};
    in.numBufs = 1;
    in.descs[0].buf = reinterpret_cast<XDAS_Int8*>(pcm.data());
    in.descs[0].bufSize = static_cast<XDAS_Int32>(pcm.size() * 2);
    ob.numBufs = 1;
    ob.descs[0].buf = reinterpret_cast<XDAS_Int8*>(obuf.data());
    ob.descs[0].bufSize = static_cast<XDAS_Int32>(obuf.size());
    AUDENC1_InArgs ia{};
    ia.size = IAUDENC1_INARGS_SIZE;
    ia.numInSamples = 1024;
    ITTIAM_EAACPLUSENC_OutArgs oa{};
    // The size is that of the whole extended record, although the call takes a pointer to its
    // standard part.
    oa.s_iaudenc_outArgs.size = sizeof oa;
    // A failed ASSERT returns from this helper only; the caller goes on and then sees too few
    // frames in *out.
    ASSERT_EQ(AUDENC1_process(h, &in, &ob, &ia, &oa.s_iaudenc_outArgs), AUDENC1_EOK);
    ASSERT_EQ(oa.s_iaudenc_outArgs.numInSamples, 1024);
    int n = oa.s_iaudenc_outArgs.bytesGenerated;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, ob.descs[0].bufSize);
    if (n == 0) {
      (*zeroOutputs)++;
      continue;
    }
    out->emplace_back(obuf.begin(), obuf.begin() + n);
  }
}

struct RateCase {
  int rate;
  int index;
};

class AacRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(AacRates, AdtsFramesDecodeToTheTone) {
  const RateCase c = GetParam();
  const int channels = 2;
  // The bit rate follows the sample rate, as 48000 bit/s is used for the rates below 44100 Hz and
  // 128000 bit/s from there up.
  ITTIAM_EAACPLUSENC_Params p = ext_params(c.rate, c.rate >= 44100 ? 128000 : 48000, channels);
  Encoder e;
  ASSERT_TRUE(open_encoder(&e, &p.s_iaudenc_params));

  AUDENC1_Status st{};
  st.size = IAUDENC1_STATUS_SIZE;
  AUDENC1_DynamicParams dyn{};
  ASSERT_EQ(AUDENC1_control(e.h, XDM_GETBUFINFO, &dyn, &st), AUDENC1_EOK);
  // 1024 samples of two bytes in two channels make 4096 bytes in; the output must hold at least 7
  // + 768 * 2 = 1543 bytes.
  EXPECT_EQ(st.bufInfo.minInBufSize[0], 1024 * channels * 2);
  EXPECT_GE(st.bufInfo.minOutBufSize[0], 7 + 768 * channels);

  // Half a second of audio, at least 24 frames.
  int frames = std::max(24, c.rate / 2 / 1024);
  std::vector<std::vector<uint8_t>> out;
  int zero = 0;
  // At 96000 Hz the count is 46 frames; at 48000 Hz the division gives 23, so the minimum of 24
  // applies there and at the lower rates.
  encode_tone(e.h, c.rate, channels, frames, &out, &zero);
  EXPECT_EQ(zero, 1);  // the encoder holds one frame back
  ASSERT_EQ(static_cast<int>(out.size()), frames - 1);
  for (const auto& f : out) {
    Adts a = parse_adts(f.data(), f.size());
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(a.layer, 0);
    // No CRC follows the header, which is therefore 7 bytes long.
    EXPECT_EQ(a.protectionAbsent, 1);
    EXPECT_EQ(a.profile, 1);  // AAC LC
    EXPECT_EQ(a.rateIndex, c.index);
    EXPECT_EQ(a.channels, channels);
    // The header's length covers header and payload, so equality shows that each output holds
    // exactly one whole frame.
    EXPECT_EQ(a.frameLength, static_cast<int>(f.size()));
    EXPECT_EQ(a.rawBlocks, 0);
  }

  auto pcm = decode_aac(out);
  ASSERT_EQ(pcm.size(), 2u);
  // Leave out the decoder's start-up frames.
  std::vector<float> left(pcm[0].begin() + 2048, pcm[0].end()), right(pcm[1].begin() + 2048, pcm[1].end());
  // The tolerance is 1 % of each tone. Different tones left and right also make swapped or mixed
  // channels fail.
  EXPECT_NEAR(tone_frequency(left, c.rate), 440.0, 4.4);
  EXPECT_NEAR(tone_frequency(right, c.rate), 660.0, 6.6);
}

// Each pair is a sample rate and its ADTS sampling-frequency index, which the header carries
// instead of the rate. The rate also names the test case, so no rate may appear twice.
INSTANTIATE_TEST_SUITE_P(TwelveRates, AacRates,
                         ::testing::Values(RateCase{96000, 0}, RateCase{88200, 1}, RateCase{64000, 2},
                                           RateCase{48000, 3}, RateCase{44100, 4}, RateCase{32000, 5},
                                           RateCase{24000, 6}, RateCase{22050, 7}, RateCase{16000, 8},
                                           RateCase{12000, 9}, RateCase{11025, 10}, RateCase{8000, 11}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(AacEncoder, MonoAndShortInput) {
  ITTIAM_EAACPLUSENC_Params p = ext_params(48000, 64000, 1);
  Encoder e;
  ASSERT_TRUE(open_encoder(&e, &p.s_iaudenc_params));
  AUDENC1_Status st{};
  ASSERT_EQ(AUDENC1_control(e.h, XDM_GETBUFINFO, nullptr, &st), AUDENC1_EOK);
  // 1024 mono samples of two bytes.
  EXPECT_EQ(st.bufInfo.minInBufSize[0], 2048);

  // A short buffer is padded with silence; the samples taken are reported.
  std::vector<int16_t> pcm = tone_pcm(48000, 1, 440, 440, 0, 100);
  std::vector<uint8_t> obuf(st.bufInfo.minOutBufSize[0]);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; i++) {
    XDM1_BufDesc in{}, ob{};
    in.numBufs = ob.numBufs = 1;
    in.descs[0].buf = reinterpret_cast<XDAS_Int8*>(pcm.data());
    // 100 mono samples are 200 bytes; the codec fills the frame with 1024 - 100 = 924 zeroes, as
    // checked below.
    in.descs[0].bufSize = 200;
    ob.descs[0].buf = reinterpret_cast<XDAS_Int8*>(obuf.data());
    ob.descs[0].bufSize = static_cast<XDAS_Int32>(obuf.size());
    AUDENC1_InArgs ia{IAUDENC1_INARGS_SIZE, 100, {}};
    AUDENC1_OutArgs oa{};
    oa.size = sizeof oa;
    ASSERT_EQ(AUDENC1_process(e.h, &in, &ob, &ia, &oa), AUDENC1_EOK);
    EXPECT_EQ(oa.numInSamples, 100);
    EXPECT_EQ(oa.numZeroesPadded, 924);
    if (oa.bytesGenerated > 0) frames.emplace_back(obuf.begin(), obuf.begin() + oa.bytesGenerated);
  }
  // Three calls give two frames, since the first call's output is empty.
  ASSERT_EQ(frames.size(), 2u);
  Adts a = parse_adts(frames[0].data(), frames[0].size());
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.rateIndex, 3);

  // An output buffer below the reported size, or no samples, is refused.
  XDM1_BufDesc in{}, ob{};
  in.numBufs = ob.numBufs = 1;
  in.descs[0].buf = reinterpret_cast<XDAS_Int8*>(pcm.data());
  in.descs[0].bufSize = 200;
  ob.descs[0].buf = reinterpret_cast<XDAS_Int8*>(obuf.data());
  ob.descs[0].bufSize = 100;
  AUDENC1_InArgs ia{IAUDENC1_INARGS_SIZE, 100, {}};
  AUDENC1_OutArgs oa{};
  oa.size = sizeof oa;
  // Only the output size is wrong here: 100 bytes, with the same input that was accepted above.
  EXPECT_EQ(AUDENC1_process(e.h, &in, &ob, &ia, &oa), AUDENC1_EFAIL);
  // The full size is restored so that the next refusal can come only from the sample count of
  // zero.
  ob.descs[0].bufSize = static_cast<XDAS_Int32>(obuf.size());
  ia.numInSamples = 0;
  EXPECT_EQ(AUDENC1_process(e.h, &in, &ob, &ia, &oa), AUDENC1_EFAIL);
}

// Each case breaks one setting and keeps the others acceptable, so a refusal points at that
// setting. The bit rate limits count per channel: for two channels 15999 is one below 2 * 8000,
// and 1152001 is one above 2 * 576000.
TEST(AacEncoder, RefusesWhatItCannotEncode) {
  struct Case {
    const char* what;
    int rate, bitRate, channels, bits;
  } cases[] = {
      {"rate outside the twelve", 50000, 96000, 2, 16},
      {"rate above 96000", 192000, 96000, 2, 16},
      {"rate zero", 0, 96000, 2, 16},
      {"bit rate below 8 kbit/s per channel", 48000, 15999, 2, 16},
      {"bit rate above 576 kbit/s per channel", 48000, 1152001, 2, 16},
      {"three channels", 48000, 96000, 3, 16},
      {"24-bit samples", 48000, 96000, 2, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ITTIAM_EAACPLUSENC_Params p = ext_params(c.rate, c.bitRate, c.channels);
    p.s_iaudenc_params.inputBitsPerSample = c.bits;
    Encoder e;
    EXPECT_FALSE(open_encoder(&e, &p.s_iaudenc_params));
    // Readable because the failed open_encoder left the engine in e; this must come before e goes
    // out of scope.
    EXPECT_EQ(Engine_getLastError(e.engine), Engine_ECODECCREATE);
  }
  // The limits themselves are accepted, and the plain standard record works too.
  ITTIAM_EAACPLUSENC_Params lo = ext_params(8000, 16000, 2), hi = ext_params(96000, 1152000, 2);
  Encoder a, b, s;
  // 16000 bit/s is exactly 8000 for each of the two channels.
  EXPECT_TRUE(open_encoder(&a, &lo.s_iaudenc_params));
  // 1152000 bit/s is exactly 576000 for each of the two channels.
  EXPECT_TRUE(open_encoder(&b, &hi.s_iaudenc_params));
  // This record has no extension behind it, so stereo is given by the channel mode alone.
  IAUDENC1_Params std = {52, 44100, 128000, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED,
                         16, 192000, 0, 0, 0, 0};
  EXPECT_TRUE(open_encoder(&s, &std));
  Engine_Handle eng = Engine_open("encode", nullptr, nullptr);
  // An unknown codec name gives a different error from a known codec that refuses its parameters.
  EXPECT_EQ(AUDENC1_create(eng, "nosuch", &std), nullptr);
  EXPECT_EQ(Engine_getLastError(eng), Engine_ENOTFOUND);
  Engine_close(eng);
}

}  // namespace

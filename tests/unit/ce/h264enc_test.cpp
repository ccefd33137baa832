// The codec "h264enc" through the Codec Engine calls, checked on what
// libavcodec decodes and on the NAL units of every access unit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ce/h264_check.h"
#include "platform/ce/ce_runtime.h"
#include "platform/ce/engine.h"
#include "platform/ce/h264enc_x264.h"
#include "platform/ce/videnc1.h"

using h264check::Nal;

namespace {

// Frame rates are in thousandths of a picture per second, so 85000 allows 85. maxBitRate,
// maxFrameRate and the maximum size are the ceilings that later XDM_SETPARAMS records are held to.
// Fields not set here stay 0 from p{}, and the creation test alters single fields of this record
// to provoke refusals.
IVIDENC1_Params make_params(int w, int h, int rc = IVIDEO_LOW_DELAY, int maxBitRate = 6000000) {
  IVIDENC1_Params p{};
  p.size = sizeof(p);
  p.encodingPreset = XDM_HIGH_SPEED;
  p.rateControlPreset = rc;
  p.maxWidth = w;
  p.maxHeight = h;
  p.maxFrameRate = 85000;
  p.maxBitRate = maxBitRate;
  p.dataEndianness = XDM_BYTE;
  p.inputChromaFormat = XDM_YUV_420SP;
  p.reconChromaFormat = XDM_YUV_420SP;
  return p;
}

// Begins from the codec's own default record and overwrites only what the tests steer. An fps of
// 30 becomes 30000 in the record. intraFrameInterval stays 0, so the key picture distance comes
// from `idr` alone.
IH264VENC_DynamicParams make_dyn(int w, int h, int bitRate, int fps, int idr) {
  IH264VENC_DynamicParams d = H264VENC_TI_IH264VENC_DYNAMICPARAMS;
  // The size of the whole extended record, not of the standard part inside it. The standard record
  // sent in the live-interval test carries its own smaller size instead.
  d.videncDynamicParams.size = sizeof(d);
  d.videncDynamicParams.inputWidth = w;
  d.videncDynamicParams.inputHeight = h;
  d.videncDynamicParams.refFrameRate = d.videncDynamicParams.targetFrameRate = fps * 1000;
  d.videncDynamicParams.targetBitRate = bitRate;
  d.videncDynamicParams.intraFrameInterval = 0;
  d.videncDynamicParams.interFrameInterval = 0;
  d.idrFrameInterval = idr;
  return d;
}

IVIDENC1_Status status_record() {
  IVIDENC1_Status s{};
  s.size = sizeof(s);
  return s;
}

struct Output {
  int status = 0;
  int frameType = -2;
  // A copy of the generated bytes, because the next encode() writes into the same output buffer.
  std::vector<uint8_t> bytes;
};

// One codec instance with a picture buffer of pitch x bufHeight.
class Encoder {
 public:
  // Creates the instance but sends no dynamic parameters; a test calls start() before its first
  // encode(). A pitch or bufHeight of 0 means the picture's own width or height, so the buffer
  // then has no padding.
  Encoder(const IVIDENC1_Params& p, IH264VENC_DynamicParams d, int pitch = 0, int bufHeight = 0)
      : dyn(d) {
    CERuntime_init();
    engine = Engine_open("encode", nullptr, nullptr);
    codec = VIDENC1_create(engine, "h264enc", &p);
    w = d.videncDynamicParams.inputWidth;
    h = d.videncDynamicParams.inputHeight;
    this->pitch = pitch ? pitch : w;
    this->bufHeight = bufHeight ? bufHeight : h;
    // NV12 needs half as much chroma as luma: 384 x 256 takes 98304 luma bytes plus 49152 chroma
    // bytes, 147456 in all.
    picture.resize(static_cast<size_t>(this->pitch) * this->bufHeight * 3 / 2);
    // Sized from the creation maximum rather than the current picture, as large as a raw picture
    // of that size.
    out.resize(static_cast<size_t>(p.maxWidth) * p.maxHeight * 3 / 2);
  }
  // The codec lives inside the engine, so it is deleted before the engine is closed.
  ~Encoder() {
    VIDENC1_delete(codec);
    Engine_close(engine);
  }
  // Passes the address of the standard part of the extended record; its size field tells the codec
  // how much follows. `dyn` is not updated, so a test that copies enc.dyn later gets the values
  // from construction, not the last ones sent.
  int set(const IH264VENC_DynamicParams& d) {
    IVIDENC1_Status s = status_record();
    return VIDENC1_control(codec, XDM_SETPARAMS, &d.videncDynamicParams, &s);
  }
  int start() { return set(dyn); }

  // Encodes picture number t (or the current picture contents when t < 0)
  // into `dst` of `dstSize` bytes.
  Output encode(int t, uint8_t* dst = nullptr, int dstSize = 0) {
    // A negative t leaves the buffer alone, for tests that have filled `picture` themselves with
    // other colours or noise.
    if (t >= 0) h264check::fill_picture(picture.data(), w, h, pitch, bufHeight, t);
    IVIDEO1_BufDescIn in{};
    in.numBufs = 2;
    in.frameWidth = w;
    // The height of the buffer, not of the picture. The picture's height was given in the dynamic
    // parameters; this one agrees with where the chroma plane begins, at pitch * bufHeight.
    in.frameHeight = bufHeight;
    in.framePitch = pitch;
    in.bufDesc[0].buf = reinterpret_cast<XDAS_Int8*>(picture.data());
    in.bufDesc[0].bufSize = pitch * bufHeight;
    in.bufDesc[1].buf = reinterpret_cast<XDAS_Int8*>(picture.data()) + pitch * bufHeight;
    in.bufDesc[1].bufSize = pitch * bufHeight / 2;
    XDAS_Int8* ptr = reinterpret_cast<XDAS_Int8*>(dst ? dst : out.data());
    XDAS_Int32 size = dst ? dstSize : static_cast<XDAS_Int32>(out.size());
    // The descriptor points at the local `ptr` and `size`, which need to live only as long as the
    // process call.
    XDM_BufDesc outDesc{&ptr, 1, &size};
    // Counted up before use, so the first picture has id 1 and 0 stays free to mean that no input
    // was handed back. Failed calls use up an id too.
    IVIDENC1_InArgs inArgs{sizeof(IVIDENC1_InArgs), ++id, 1};
    IVIDENC1_OutArgs outArgs{};
    outArgs.size = sizeof(outArgs);
    Output o;
    o.status = VIDENC1_process(codec, &in, &outDesc, &inArgs, &outArgs);
    EXPECT_EQ(outArgs.outputID, o.status == XDM_EOK ? id : 0) << "the input comes back in the same call";
    o.frameType = outArgs.encodedFrameType;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(ptr);
    // With bytesGenerated at 0, as expected of a refused picture, this leaves an empty vector.
    o.bytes.assign(b, b + outArgs.bytesGenerated);
    return o;
  }

  Engine_Handle engine = nullptr;
  VIDENC1_Handle codec = nullptr;
  IH264VENC_DynamicParams dyn;
  int w, h, pitch, bufHeight, id = 0;
  std::vector<uint8_t> picture, out;
};

// The NAL layout every access unit must have: 4-byte start codes, one
// slice, no AUD, parameter sets only at the head of the first one.
void expect_layout(const Output& o, bool first, bool key, int index) {
  // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its next
  // statement.
  std::vector<Nal> nals = h264check::split(o.bytes.data(), o.bytes.size());
  ASSERT_FALSE(nals.empty()) << index;
  // split() passes over bytes ahead of the first start code without reporting them, so stray
  // leading bytes would show only here.
  EXPECT_EQ(nals.front().start, 0u) << index;
  int slices = 0;
  for (const Nal& n : nals) {
    EXPECT_EQ(n.startCode, 4u) << "picture " << index << " NAL type " << n.type;
    EXPECT_NE(n.type, 9) << "no AUD";
    if (n.type == 1 || n.type == 5) {
      slices++;
      // Type 5 is an IDR slice and type 1 a non-IDR slice, so this ties the slice type to the
      // expected key flag in both directions.
      EXPECT_EQ(n.type == 5, key) << "picture " << index;
    } else {
      EXPECT_TRUE(first) << "picture " << index << " carries NAL type " << n.type;
    }
  }
  EXPECT_EQ(slices, 1) << "picture " << index;
  if (first) {
    // Guards the fixed indices 0 to 3 below: SPS, PPS, SEI and the IDR slice.
    ASSERT_GE(nals.size(), 4u);
    EXPECT_EQ(nals[0].type, 7);
    EXPECT_EQ(nals[1].type, 8);
    EXPECT_EQ(nals[2].type, 6);
    // The first unit starts at 0, so the end offset of the third is also the length of the whole
    // header.
    EXPECT_EQ(nals[2].end, static_cast<size_t>(H264ENC_HEADER_BYTES)) << "SPS+PPS+SEI are 102 bytes";
    EXPECT_EQ(nals[3].start, static_cast<size_t>(H264ENC_HEADER_BYTES));
    EXPECT_EQ(nals[3].type, 5);
  }
}

// Relies on the frame type the codec reported. decode_all() separately compares that type with
// what the decoder found.
std::vector<int> key_pictures(const std::vector<Output>& outs) {
  std::vector<int> keys;
  for (size_t i = 0; i < outs.size(); i++)
    if (outs[i].frameType == IVIDEO1_I_FRAME) keys.push_back(static_cast<int>(i));
  return keys;
}

// Return values of feed() can be ignored because the decoder counts each refusal in errors().
// finish() has to come before the count, as it brings out pictures the decoder may still hold.
void decode_all(const std::vector<Output>& outs, int w, int h) {
  h264check::Decoder dec;
  ASSERT_TRUE(dec.ok());
  for (const Output& o : outs) dec.feed(o.bytes.data(), o.bytes.size());
  dec.finish();
  EXPECT_EQ(dec.errors(), 0);
  // Must stop here on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(dec.pictures().size(), outs.size()) << "one picture per access unit";
  for (size_t i = 0; i < outs.size(); i++) {
    EXPECT_EQ(dec.pictures()[i].width, w);
    EXPECT_EQ(dec.pictures()[i].height, h);
    EXPECT_EQ(dec.pictures()[i].key, outs[i].frameType == IVIDEO1_I_FRAME) << i;
  }
}

}  // namespace

TEST(Engine, OpensOnlyTheEncodeEngineAndFindsCodecsByName) {
  CERuntime_init();
  Engine_Error ec = -1;
  Engine_Handle e = Engine_open("encode", nullptr, &ec);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ec, Engine_EOK);
  EXPECT_EQ(Engine_open("decode", nullptr, &ec), nullptr);
  EXPECT_EQ(ec, Engine_EEXIST);

  IVIDENC1_Params p = make_params(320, 240);
  // Names must match whole and in case: the prefix "h264" and the upper-case "H264ENC" are both
  // unknown.
  struct { const char* name; Engine_Error want; } cases[] = {
      {"h264enc", Engine_EOK}, {"h264", Engine_ENOTFOUND}, {"H264ENC", Engine_ENOTFOUND}};
  for (auto& c : cases) {
    VIDENC1_Handle h = VIDENC1_create(e, c.name, &p);
    EXPECT_EQ(h != nullptr, c.want == Engine_EOK) << c.name;
    if (!h) {
      EXPECT_EQ(Engine_getLastError(e), c.want) << c.name;
    }
    VIDENC1_delete(h);
  }
  Engine_close(e);
}

TEST(H264Enc, CreationRefusesWhatItCannotEncode) {
  Engine_Handle e = Engine_open("encode", nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  // Each entry changes a valid 640x480 record in one respect, so a refusal can be pinned on that
  // change. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct { const char* what; void (*change)(IVIDENC1_Params&); bool ok; } cases[] = {
      {"largest size of the setting", [](IVIDENC1_Params& p) { p.maxWidth = 1920; p.maxHeight = 1200; }, true},
      {"no rate control", [](IVIDENC1_Params& p) { p.rateControlPreset = IVIDEO_NONE; p.maxBitRate = 0; }, true},
      {"wider than the setting", [](IVIDENC1_Params& p) { p.maxWidth = 1936; }, false},
      {"taller than the setting", [](IVIDENC1_Params& p) { p.maxHeight = 1216; }, false},
      {"record size", [](IVIDENC1_Params& p) { p.size = 44; }, false},
      {"planar input", [](IVIDENC1_Params& p) { p.inputChromaFormat = XDM_YUV_420P; }, false},
      {"interlaced input", [](IVIDENC1_Params& p) { p.inputContentType = IVIDEO_INTERLACED; }, false},
      {"B pictures", [](IVIDENC1_Params& p) { p.maxInterFrameInterval = 3; }, false},
      {"no frame rate", [](IVIDENC1_Params& p) { p.maxFrameRate = 0; }, false},
  };
  for (auto& c : cases) {
    IVIDENC1_Params p = make_params(640, 480);
    c.change(p);
    VIDENC1_Handle h = VIDENC1_create(e, "h264enc", &p);
    EXPECT_EQ(h != nullptr, c.ok) << c.what;
    if (!h) {
      // A different error from Engine_ENOTFOUND: the name was known, but the codec turned down the
      // parameters.
      EXPECT_EQ(Engine_getLastError(e), Engine_ECODECCREATE) << c.what;
    }
    VIDENC1_delete(h);
  }
  Engine_close(e);
}

TEST(H264Enc, BufferInfoAfterParameters) {
  // The maximum size and the current size differ on purpose, to show which of the two each buffer
  // figure follows.
  Encoder enc(make_params(640, 480), make_dyn(320, 240, 500000, 30, 10));
  ASSERT_EQ(enc.start(), XDM_EOK);
  IVIDENC1_Status s = status_record();
  ASSERT_EQ(VIDENC1_control(enc.codec, XDM_GETBUFINFO, &enc.dyn.videncDynamicParams, &s), XDM_EOK);
  EXPECT_EQ(s.bufInfo.minNumInBufs, 2);
  // Input sizes follow the current picture: 76800 bytes of luma and 38400 of chroma. The output
  // minimum below is held against the 640x480 maximum.
  EXPECT_EQ(s.bufInfo.minInBufSize[0], 320 * 240);
  EXPECT_EQ(s.bufInfo.minInBufSize[1], 320 * 240 / 2);
  EXPECT_EQ(s.bufInfo.minNumOutBufs, 1);
  EXPECT_GE(s.bufInfo.minOutBufSize[0], 640 * 480);
  EXPECT_EQ(VIDENC1_control(enc.codec, XDM_FLUSH, &enc.dyn.videncDynamicParams, &s), XDM_EOK);
}

TEST(H264Enc, EveryPictureComesOutAtOnceWithKeysAtTheInterval) {
  Encoder enc(make_params(320, 240), make_dyn(320, 240, 600000, 30, 10));
  ASSERT_EQ(enc.start(), XDM_EOK);
  std::vector<Output> outs;
  for (int t = 0; t < 35; t++) {
    outs.push_back(enc.encode(t));
    ASSERT_EQ(outs.back().status, XDM_EOK) << t;
    EXPECT_TRUE(outs.back().frameType == IVIDEO1_I_FRAME || outs.back().frameType == IVIDEO1_P_FRAME);
    expect_layout(outs.back(), t == 0, t % 10 == 0, t);
  }
  EXPECT_EQ(key_pictures(outs), (std::vector<int>{0, 10, 20, 30}));
  // The 102 header bytes hold no start code other than those of its three
  // NAL units, so a copy in front of a key picture splits cleanly.
  const std::vector<uint8_t>& first = outs[0].bytes;
  int startCodes = 0;
  // The last window covers bytes 99 to 101, so the slice's start code right behind the header is
  // not counted. A 4-byte start code matches once, at its second zero.
  for (int i = 0; i + 2 < H264ENC_HEADER_BYTES; i++)
    if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1) startCodes++;
  EXPECT_EQ(startCodes, 3);
  decode_all(outs, 320, 240);

  // The writer's way: every key picture with the header copied in front.
  h264check::Decoder dec;
  // Joins at key picture 20 with a fresh decoder that has never seen the parameter sets. Pictures
  // 20 and 30 get the header in front, and 15 pictures are expected out.
  for (size_t i = 20; i < outs.size(); i++) {
    std::vector<uint8_t> au;
    if (outs[i].frameType == IVIDEO1_I_FRAME && i != 0)
      au.assign(first.begin(), first.begin() + H264ENC_HEADER_BYTES);
    au.insert(au.end(), outs[i].bytes.begin(), outs[i].bytes.end());
    dec.feed(au.data(), au.size());
  }
  dec.finish();
  EXPECT_EQ(dec.errors(), 0);
  EXPECT_EQ(dec.pictures().size(), outs.size() - 20) << "a stream joined at a key picture decodes";
}

TEST(H264Enc, LiveIntervalChangesMoveTheKeyPictures) {
  Encoder enc(make_params(320, 240), make_dyn(320, 240, 600000, 30, 10));
  ASSERT_EQ(enc.start(), XDM_EOK);
  std::vector<Output> outs;
  for (int t = 0; t < 60; t++) {
    if (t == 25) {
      // Built from the construction values, so the interval is the only thing that changes.
      IH264VENC_DynamicParams d = enc.dyn;
      d.idrFrameInterval = 7;
      ASSERT_EQ(enc.set(d), XDM_EOK);
    }
    if (t == 40) {
      // The standard record alone: the interval comes from intraFrameInterval
      // once the extended interval is 0.
      IH264VENC_DynamicParams d = enc.dyn;
      d.idrFrameInterval = 0;
      // This has to go first, in the extended record: the standard record has no idrFrameInterval
      // field with which to clear the 7 set at picture 25.
      ASSERT_EQ(enc.set(d), XDM_EOK);
      IVIDENC1_DynamicParams s = d.videncDynamicParams;
      s.size = sizeof(s);
      s.intraFrameInterval = 12;
      IVIDENC1_Status st = status_record();
      ASSERT_EQ(VIDENC1_control(enc.codec, XDM_SETPARAMS, &s, &st), XDM_EOK);
    }
    outs.push_back(enc.encode(t));
    ASSERT_EQ(outs.back().status, XDM_EOK);
    // The key flag is taken from the output itself because the distances vary; the exact positions
    // are checked after the loop.
    expect_layout(outs.back(), t == 0, outs.back().frameType == IVIDEO1_I_FRAME, t);
  }
  // 0, 10, 20; at 25 the interval becomes 7 (27, 34); at 40 it becomes 12 (46, 58).
  EXPECT_EQ(key_pictures(outs), (std::vector<int>{0, 10, 20, 27, 34, 46, 58}));
  decode_all(outs, 320, 240);
}

// Every preset with a bit-rate target follows live changes down and up and
// a frame-rate change, in the running stream: one header, keys only at the
// interval. The storage and user-defined presets have a VBV buffer of a
// second at the peak (here twice the target), so their rate takes longer to
// settle after a change than the low-delay one with half a second.
TEST(H264Enc, BitRateAndFrameRateFollowLiveChanges) {
  const int fps = 30;
  struct {
    const char* what;
    int preset;
    int pictures, settle;  // per step; pictures left out of the measurement
  } presets[] = {{"low delay", IVIDEO_LOW_DELAY, 120, 15},
                 {"storage", IVIDEO_STORAGE, 240, 60},
                 {"user defined", IVIDEO_USER_DEFINED, 240, 60}};
  for (const auto& pr : presets) {
    SCOPED_TRACE(pr.what);
    Encoder enc(make_params(320, 240, pr.preset, 2000000), make_dyn(320, 240, 900000, fps, 30));
    ASSERT_EQ(enc.start(), XDM_EOK);
    std::vector<Output> outs;
    // The bytes per picture of the next step's pictures after the settling ones.
    auto run = [&] {
      // Picture numbers run on across the steps, so the texture keeps moving without a jump and
      // the key pictures keep their rhythm.
      const int from = static_cast<int>(outs.size()), to = from + pr.pictures;
      size_t bytes = 0;
      for (int t = from; t < to; t++) {
        outs.push_back(enc.encode(t));
        EXPECT_EQ(outs.back().status, XDM_EOK);
        if (t >= from + pr.settle) bytes += outs.back().bytes.size();
      }
      // For the low-delay preset this averages the last 105 of 120 pictures.
      return bytes / static_cast<double>(pr.pictures - pr.settle);
    };
    // Shared by all calls of set() below, and it starts from the values the encoder was started
    // with.
    IH264VENC_DynamicParams d = enc.dyn;
    auto set = [&](int bitRate, int frameRate) {
      d.videncDynamicParams.targetBitRate = bitRate;
      d.videncDynamicParams.refFrameRate = d.videncDynamicParams.targetFrameRate = frameRate * 1000;
      return enc.set(d);
    };
    double start = run();
    ASSERT_EQ(set(1500000, fps), XDM_EOK);
    double up = run();
    ASSERT_EQ(set(300000, fps), XDM_EOK);
    double low = run();
    ASSERT_EQ(set(300000, 15), XDM_EOK);
    double slow = run();

    // Bytes per picture times 8 times the frame rate gives bits per second: 3750 bytes at 30
    // pictures a second is 900000. The tolerance admits 720000 to 1080000.
    EXPECT_NEAR(start * 8 * fps, 900000, 900000 * 0.2);
    EXPECT_NEAR(up * 8 * fps, 1500000, 1500000 * 0.2);
    EXPECT_NEAR(low * 8 * fps, 300000, 300000 * 0.2);
    // The factor is 15 here: 300000 bits per second allow 1250 bytes per picture at 30 a second,
    // but 2500 at 15.
    EXPECT_NEAR(slow * 8 * 15, 300000, 300000 * 0.25) << "same bit rate at half the pictures";
    // The interval counts pictures, not time, so keys stay 30 apart after the frame rate is
    // halved.
    for (size_t i = 0; i < outs.size(); i++) expect_layout(outs[i], i == 0, i % 30 == 0, static_cast<int>(i));
    decode_all(outs, 320, 240);
  }
}

TEST(H264Enc, RefusedChangesKeepTheOldValues) {
  Encoder enc(make_params(640, 480, IVIDEO_STORAGE, 2000000), make_dyn(320, 240, 600000, 30, 10));
  ASSERT_EQ(enc.start(), XDM_EOK);
  // The width of 640 lies within the creation maximum, so that case shows that the size is fixed
  // once set. The bit rate of 2000001 is one above its limit.
  struct { const char* what; void (*change)(IH264VENC_DynamicParams&); } cases[] = {
      {"bit rate above the maximum", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.targetBitRate = 2000001; }},
      {"frame rate above the maximum", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.targetFrameRate = 86000; }},
      {"no frame rate", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.refFrameRate = 0; }},
      {"new picture size", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.inputWidth = 640; }},
      {"record size", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.size = 100; }},
      {"negative IDR interval", [](IH264VENC_DynamicParams& d) { d.idrFrameInterval = -1; }},
      {"header-only mode", [](IH264VENC_DynamicParams& d) { d.videncDynamicParams.generateHeader = XDM_GENERATE_HEADER; }},
  };
  for (auto& c : cases) {
    IH264VENC_DynamicParams d = enc.dyn;
    d.idrFrameInterval = 4;  // a valid change in the same record must not be taken either
    c.change(d);
    EXPECT_EQ(enc.set(d), XDM_EFAIL) << c.what;
  }
  std::vector<Output> outs;
  for (int t = 0; t < 21; t++) outs.push_back(enc.encode(t));
  // Had the interval of 4 slipped through with any refused record, keys would appear at 4, 8 and
  // so on.
  EXPECT_EQ(key_pictures(outs), (std::vector<int>{0, 10, 20}));
}

TEST(H264Enc, NeverWritesOutsideTheOutputBuffer) {
  Encoder enc(make_params(320, 240), make_dyn(320, 240, 600000, 30, 10));
  ASSERT_EQ(enc.start(), XDM_EOK);
  const int guard = 256, small = 300;
  // The 300 usable bytes sit between two guard zones of 256, filled with a pattern that any stray
  // write would disturb.
  std::vector<uint8_t> area(guard + small + guard, 0xA5);
  Output o = enc.encode(0, area.data() + guard, small);
  EXPECT_EQ(o.status, XDM_EFAIL) << "a key picture does not fit in 300 bytes";
  EXPECT_TRUE(o.bytes.empty());
  for (int i = 0; i < guard; i++) {
    ASSERT_EQ(area[i], 0xA5) << "wrote in front of the buffer";
    ASSERT_EQ(area[guard + small + i], 0xA5) << "wrote past the buffer";
  }
  // The next picture that fits starts the stream properly.
  std::vector<Output> outs;
  for (int t = 1; t < 5; t++) {
    std::vector<uint8_t> room(guard + 60000 + guard, 0xA5);
    outs.push_back(enc.encode(t, room.data() + guard, 60000));
    ASSERT_EQ(outs.back().status, XDM_EOK);
    for (int i = 0; i < guard; i++) ASSERT_EQ(room[i], 0xA5);
    // Starts right after the generated bytes, so the unused rest of the buffer must be untouched
    // as well, not just the guard zone.
    for (size_t i = guard + outs.back().bytes.size(); i < room.size(); i++) ASSERT_EQ(room[i], 0xA5);
    // Picture 1 is expected to be a key picture with the full header, as the refused picture 0
    // delivered neither.
    expect_layout(outs.back(), t == 1, t == 1, t);
  }
  decode_all(outs, 320, 240);
}

TEST(H264Enc, PitchAndTallerBufferUseThePicturesOwnLinesAndChroma) {
  // 320x240 picture in a buffer of 384-byte lines and 256 lines per plane;
  // the extra columns and lines hold luma 0, which must not show.
  Encoder enc(make_params(320, 240, IVIDEO_LOW_DELAY, 4000000), make_dyn(320, 240, 3000000, 30, 10), 384, 256);
  ASSERT_EQ(enc.start(), XDM_EOK);
  std::vector<Output> outs;
  for (int t = 0; t < 3; t++) {
    // Chroma values of 90 and 200 differ from each other and from the default 128, so swapped or
    // misplaced chroma shows. encode(-1) then keeps this content.
    h264check::fill_picture(enc.picture.data(), 320, 240, 384, 256, t, 90, 200, 0);
    outs.push_back(enc.encode(-1));
    ASSERT_EQ(outs.back().status, XDM_EOK);
  }
  h264check::Decoder dec;
  for (const Output& o : outs) dec.feed(o.bytes.data(), o.bytes.size());
  dec.finish();
  ASSERT_EQ(dec.pictures().size(), 3u);
  const h264check::Picture& p = dec.pictures()[2];
  ASSERT_EQ(p.height, 240);
  // Chroma sought behind 240 lines instead of 256 would begin with 16 lines of zeros and fail in
  // the first rows. The decoder's planes have no padding, hence the row length of 160.
  for (int y = 0; y < 120; y++) {
    for (int x = 0; x < 160; x++) {
      ASSERT_NEAR(p.u[y * 160 + x], 90, 6) << "chroma row " << y;
      ASSERT_NEAR(p.v[y * 160 + x], 200, 6) << "chroma row " << y;
    }
  }
  // Luma of the source is at least 64 everywhere inside the picture.
  int dark = 0;
  // The limit of 40 leaves room for coding loss below 64, while padding pixels of 0 would still be
  // counted.
  for (uint8_t v : p.y) dark += v < 40;
  EXPECT_EQ(dark, 0);
}

// The Venc1 adapter driven the way the encoding threads drive it, with the
// real "h264enc" codec behind it; output checked by decoding it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ce/h264_check.h"
#include "encode_vga_h264/dmai/venc1.h"
#include "platform/ce/ce_runtime.h"
#include "platform/ce/h264enc_x264.h"
#include "platform/dmai/buftab.h"

namespace {

// The creation records as the video thread fills them.
struct Records {
  VIDENC1_Params params;
  // Raw bytes, because the base record and the codec's extension share this one block and tests
  // reach into the extension by offset.
  uint8_t dyn[sizeof(IH264VENC_DynamicParams)];
  VIDENC1_DynamicParams* dynParams() { return reinterpret_cast<VIDENC1_DynamicParams*>(dyn); }
  void setIdr(int32_t v) { memcpy(dyn + 116, &v, 4); }
};

Records video_thread_records(int w, int h, int bitRate, int fps, int idr) {
  Records r;
  r.params = Venc1_Params_DEFAULT;
  r.params.encodingPreset = XDM_HIGH_SPEED;
  r.params.rateControlPreset = IVIDEO_STORAGE;
  r.params.maxWidth = w;
  r.params.maxHeight = h;
  r.params.maxFrameRate = 85000;
  // For 500000 this is 2 * 800000 = 1600000, the ceiling that a later change of the bit rate is
  // held to.
  r.params.maxBitRate = 2 * (bitRate + 300000);
  r.params.inputChromaFormat = r.params.reconChromaFormat = XDM_YUV_420SP;
  memcpy(r.dyn, &Venc1_DynamicParams_DEFAULT, sizeof(VIDENC1_DynamicParams));
  // The base defaults fill the front of the record; everything from byte 48 on comes from the
  // codec's own defaults, so no extended field is left uninitialised.
  memcpy(r.dyn + 48, reinterpret_cast<const uint8_t*>(&H264VENC_TI_IH264VENC_DYNAMICPARAMS) + 48,
         sizeof(r.dyn) - 48);
  VIDENC1_DynamicParams* d = r.dynParams();
  // By XDM convention the size field tells the codec which record it was given. It has to cover
  // the extended record, or the IDR interval at byte 116 would not count.
  d->size = sizeof(r.dyn);
  d->inputWidth = w;
  d->inputHeight = h;
  // XDM frame rates are in thousandths of a frame per second, so 30 becomes 30000.
  d->refFrameRate = d->targetFrameRate = fps * 1000;
  d->targetBitRate = bitRate;
  d->intraFrameInterval = 0;
  d->interFrameInterval = 0;
  r.setIdr(idr);
  return r;
}

// Without an explicit size the buffer holds exactly one 4:2:0 picture: pitch * lines of luma and
// half as much chroma, 115200 bytes for 320x240. Tests pass a size to make a buffer too short for
// its picture or long enough for two.
Buffer_Handle graphics_buffer(int w, int h, int pitch, int lines, ColorSpace_Type cs = ColorSpace_YUV420PSEMI,
                              int size = 0) {
  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.colorSpace = cs;
  a.dim = {0, 0, w, h, pitch};
  return Buffer_create(size ? size : pitch * lines * 3 / 2, &a.bAttrs);
}

void fill(Buffer_Handle b, int w, int h, int pitch, int lines, int t, uint8_t u = 128, uint8_t v = 128) {
  h264check::fill_picture(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(b)), w, h, pitch, lines, t, u, v);
}

// An output buffer as the writer lends it: 102 bytes of headroom in front,
// filled with a pattern the encoder must leave alone.
class OutBuffer {
 public:
  // mem_ owns the memory, headroom included. ref_ is a reference buffer that points just behind
  // the headroom, so the encoder is told of size bytes and knows nothing of those in front. It is
  // created with size 0 and gets its real pointer and size afterwards.
  explicit OutBuffer(int size) : mem_(Buffer_create(size + H264ENC_HEADER_BYTES, nullptr)) {
    Buffer_Attrs a = Buffer_Attrs_DEFAULT;
    a.reference = TRUE;
    ref_ = Buffer_create(0, &a);
    Buffer_setUserPtr(ref_, Buffer_getUserPtr(mem_) + H264ENC_HEADER_BYTES);
    Buffer_setSize(ref_, size);
    memset(Buffer_getUserPtr(mem_), 0xA5, H264ENC_HEADER_BYTES);
  }
  ~OutBuffer() {
    // ref_ goes first because it points into the memory that mem_ owns.
    Buffer_delete(ref_);
    Buffer_delete(mem_);
  }
  Buffer_Handle get() const { return ref_; }
  bool headroomUntouched() const {
    // The cast below matters: as a signed byte 0xA5 reads as -91 and would not compare equal to
    // the int 0xA5.
    for (int i = 0; i < H264ENC_HEADER_BYTES; i++)
      if (static_cast<uint8_t>(Buffer_getUserPtr(mem_)[i]) != 0xA5) return false;
    return true;
  }
  // Returns a copy of the used bytes, so the result stays valid when the next encode overwrites
  // the buffer.
  std::vector<uint8_t> bytes() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Buffer_getUserPtr(ref_));
    return std::vector<uint8_t>(p, p + Buffer_getNumBytesUsed(ref_));
  }

 private:
  Buffer_Handle mem_, ref_;
};

class Venc1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Codec Engine needs its runtime started before an engine can be opened.
    CERuntime_init();
    Dmai_init();
    *ti_sdo_dmai_GTMask.flags = 0xff;  // every trace class, so tests see the lines
    engine = Engine_open("encode", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override {
    // The encoder lives in the engine and so is deleted before it is closed. ve is still null in
    // tests that never call create; Venc1_delete accepts that and returns 0.
    Venc1_delete(ve);
    Engine_close(engine);
  }
  void create(Records& r) {
    ve = Venc1_create(engine, "h264enc", &r.params, r.dynParams());
    // A failure here returns from create but not from the calling test, which goes on with a null
    // ve.
    ASSERT_NE(ve, nullptr);
  }

  Engine_Handle engine = nullptr;
  Venc1_Handle ve = nullptr;
};

}  // namespace

TEST_F(Venc1Test, CreateNeedsAllFourArguments) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  Engine_Handle none = nullptr;
  // Each row nulls one argument and keeps the other three valid, so no check can hide behind
  // another.
  struct { Engine_Handle e; const char* name; VIDENC1_Params* p; VIDENC1_DynamicParams* d; } cases[] = {
      {none, "h264enc", &r.params, r.dynParams()},
      {engine, nullptr, &r.params, r.dynParams()},
      {engine, "h264enc", nullptr, r.dynParams()},
      {engine, "h264enc", &r.params, nullptr},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Venc1_create(c.e, c.name, c.p, c.d), nullptr);
    // Compared for equality rather than searched: with every trace class on, this shows that the
    // arguments are refused before any other line is traced.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n");
  }
}

TEST_F(Venc1Test, CreateFailuresReportAndReleaseEverything) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Venc1_create(engine, "h264", &r.params, r.dynParams()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[Venc1] Failed to open video encode algorithm: h264 (0xf)\n"),
            std::string::npos);

  r.dynParams()->inputWidth = 640;  // larger than the maximum: refused
  testing::internal::CaptureStderr();
  // Now the codec opens, and the refusal comes from setting the dynamic parameters: a width of 640
  // against a maxWidth of 320.
  EXPECT_EQ(Venc1_create(engine, "h264enc", &r.params, r.dynParams()), nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Venc1] Setting dynParams size 640x240 bitrate 500000\n"), std::string::npos);
  EXPECT_NE(log.find("[Venc1] XDM_SETPARAMS failed, status=-1\n"), std::string::npos);
}

TEST_F(Venc1Test, EncodesCapturedPicturesAndMarksTheBuffers) {
  Records r = video_thread_records(640, 480, 1000000, 30, 10);
  create(r);
  EXPECT_EQ(Venc1_getInBufSize(ve), 640 * 480 * 3 / 2);
  const int outSize = Venc1_getOutBufSize(ve);
  EXPECT_GE(outSize, 640 * 480);
  EXPECT_NE(Venc1_getVisaHandle(ve), nullptr);

  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.dim = {0, 0, 640, 480, 640};
  // Two buffers are encoded in turn, so the loop can tell that the buffer released is the one just
  // passed in.
  BufTab_Handle tab = BufTab_create(2, 640 * 480 * 3 / 2, &a.bAttrs);
  ASSERT_NE(tab, nullptr);
  Venc1_setBufTab(ve, tab);
  EXPECT_EQ(Venc1_getBufTab(ve), tab);

  OutBuffer out(outSize);
  h264check::Decoder dec;
  std::vector<uint8_t> idrhead;
  for (int t = 0; t < 12; t++) {
    Buffer_Handle in = BufTab_getBuf(tab, t % 2);
    fill(in, 640, 480, 640, 480, t);
    BufferGfx_resetDimensions(in);
    ASSERT_EQ(Venc1_process(ve, in, out.get()), 0) << t;
    EXPECT_EQ(BufferGfx_getFrameType(in), t % 10 == 0 ? IVIDEO_I_FRAME : IVIDEO_P_FRAME) << t;
    std::vector<uint8_t> au = out.bytes();
    std::vector<h264check::Nal> nals = h264check::split(au.data(), au.size());
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(nals.back().end, au.size()) << "used bytes end with the last NAL unit";
    // The first H264ENC_HEADER_BYTES bytes are split on their own further down. A fourth NAL unit
    // there would mean that picture data begins inside the fixed header length.
    if (t == 0) idrhead.assign(au.begin(), au.begin() + H264ENC_HEADER_BYTES);
    dec.feed(au.data(), au.size());
    EXPECT_TRUE(out.headroomUntouched());
    // The second call must return null: a picture is released once, not on each query.
    EXPECT_EQ(Venc1_getFreeBuf(ve), in) << "the codec hands the picture back at once";
    EXPECT_EQ(Venc1_getFreeBuf(ve), nullptr);
  }
  EXPECT_EQ(Venc1_getReconBufs(ve)->frameWidth, 640);
  dec.finish();
  EXPECT_EQ(dec.errors(), 0);
  ASSERT_EQ(dec.pictures().size(), 12u);
  EXPECT_EQ(dec.pictures()[11].width, 640);
  EXPECT_EQ(dec.pictures()[11].height, 480);
  EXPECT_EQ(h264check::split(idrhead.data(), idrhead.size()).size(), 3u) << "SPS, PPS, SEI";

  Venc1_setBufTab(ve, nullptr);
  ASSERT_EQ(Venc1_process(ve, BufTab_getBuf(tab, 0), out.get()), 0);
  EXPECT_EQ(Venc1_getFreeBuf(ve), nullptr) << "no table, no released buffer";
  EXPECT_EQ(Venc1_flush(ve), 0);
  BufTab_delete(tab);
}

TEST_F(Venc1Test, RefusedInputsLeaveBothBuffersAlone) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  create(r);
  OutBuffer out(Venc1_getOutBufSize(ve));
  // Has room for 100 bytes, too few for the first access unit with its header, so the encode
  // itself has to fail.
  OutBuffer tiny(100);
  Buffer_Handle good = graphics_buffer(320, 240, 320, 240);
  fill(good, 320, 240, 320, 240, 0);
  Buffer_Handle uyvy = graphics_buffer(320, 240, 640, 240, ColorSpace_UYVY);
  // 76800 bytes hold the luma alone, while the picture needs 115200.
  Buffer_Handle shortBuf = graphics_buffer(320, 240, 320, 240, ColorSpace_YUV420PSEMI, 320 * 240);
  Buffer_Handle plain = Buffer_create(320 * 240 * 3 / 2, nullptr);
  Buffer_Handle offset = graphics_buffer(320, 240, 320, 240);
  BufferGfx_Dimensions dim = {0, 400, 320, 240, 320};
  BufferGfx_setDimensions(offset, &dim);

  // The wanted result separates two kinds of refusal: -5 for buffers that do not suit the call, -1
  // for an encode that was tried and failed.
  struct { const char* what; Buffer_Handle in; Buffer_Handle out; int want; const char* trace; } cases[] = {
      {"other colour space", uyvy, out.get(), -5, "[Venc1] Unsupported color format of input buffer\n"},
      {"picture larger than its buffer", shortBuf, out.get(), -5, nullptr},
      {"picture starts outside its buffer", offset, out.get(), -5, nullptr},
      {"not a graphics buffer", plain, out.get(), -5, nullptr},
      {"no output buffer", good, nullptr, -5, nullptr},
      {"access unit larger than the output buffer", good, tiny.get(), -1,
       "[Venc1] VIDENC1_process() failed with error (-1 ext: 0x400)\n"},
  };
  for (auto& c : cases) {
    if (c.out) Buffer_setNumBytesUsed(c.out, 77);
    BufferGfx_setFrameType(c.in, IVIDEO_B_FRAME);
    std::vector<uint8_t> before(Buffer_getUserPtr(c.in), Buffer_getUserPtr(c.in) + Buffer_getSize(c.in));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Venc1_process(ve, c.in, c.out), c.want) << c.what;
    std::string log = testing::internal::GetCapturedStderr();
    if (c.trace) {
      EXPECT_NE(log.find(c.trace), std::string::npos) << c.what << ": " << log;
    }
    EXPECT_EQ(BufferGfx_getFrameType(c.in), IVIDEO_B_FRAME) << c.what;
    if (c.out) {
      EXPECT_EQ(Buffer_getNumBytesUsed(c.out), 77) << c.what;
    }
    EXPECT_EQ(0, memcmp(before.data(), Buffer_getUserPtr(c.in), before.size())) << c.what;
  }
  EXPECT_TRUE(tiny.headroomUntouched());
  EXPECT_EQ(Venc1_process(nullptr, good, out.get()), -5);
  // After all that the encoder still works, starting with the header.
  ASSERT_EQ(Venc1_process(ve, good, out.get()), 0);
  // NAL type 7 is a sequence parameter set. The failed encode into tiny must not have used up the
  // stream header, or a decoder could not start here.
  EXPECT_EQ(h264check::split(out.bytes().data(), out.bytes().size()).front().type, 7);
  for (Buffer_Handle b : {good, uyvy, shortBuf, plain, offset}) Buffer_delete(b);
}

TEST_F(Venc1Test, DyncontrolHandsTheWholeExtendedRecordToTheCodec) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  create(r);
  Buffer_Handle in = graphics_buffer(320, 240, 320, 240);
  OutBuffer out(Venc1_getOutBufSize(ve));
  std::vector<int> keys;
  for (int t = 0; t < 30; t++) {
    if (t == 12) {
      r.setIdr(5);  // only in the extended part, at byte 116
      r.dynParams()->targetBitRate = 400000;
      ASSERT_EQ(Venc1_dyncontrol(ve, r.dynParams()), 0);
    }
    fill(in, 320, 240, 320, 240, t);
    ASSERT_EQ(Venc1_process(ve, in, out.get()), 0);
    if (BufferGfx_getFrameType(in) == IVIDEO_I_FRAME) keys.push_back(t);
  }
  // The old interval gives 0 and 10. The change at 12 neither forces a key picture nor restarts
  // the count, which would give 17: the next one comes 5 after the last, at 15.
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 15, 20, 25}));

  // This is 1600001, one above the maxBitRate of 1600000 that the encoder was created with.
  r.dynParams()->targetBitRate = 2 * (500000 + 300000) + 1;  // above the maximum
  testing::internal::CaptureStderr();
  EXPECT_EQ(Venc1_dyncontrol(ve, r.dynParams()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Venc1] XDM_SETPARAMS control failed!!!\n");
  EXPECT_EQ(Venc1_flush(ve), 0);
  EXPECT_EQ(Venc1_delete(nullptr), 0);
  Buffer_delete(in);
}

TEST_F(Venc1Test, TallAndPitchedCaptureBuffersKeepTheirChroma) {
  // 1920x1088 capture encoded as 1920x1080; a 640x480 picture with 704-byte
  // lines. Luma outside the picture is 0: chroma read from the wrong place
  // shows as a green band.
  struct { int w, h, pitch, lines; } cases[] = {{1920, 1080, 1920, 1088}, {640, 480, 704, 480}};
  for (auto& c : cases) {
    Records r = video_thread_records(c.w, c.h, 4000000, 30, 10);
    Venc1_Handle v = Venc1_create(engine, "h264enc", &r.params, r.dynParams());
    ASSERT_NE(v, nullptr);
    // The buffer is described with all its lines, 1088 for the first case, while the encoder was
    // created for 1080. Chroma therefore starts at 1920 * 1088 = 2088960; computing it from the
    // encoded height would give 2073600 and read luma padding.
    Buffer_Handle in = graphics_buffer(c.w, c.lines, c.pitch, c.lines);
    OutBuffer out(Venc1_getOutBufSize(v));
    h264check::Decoder dec;
    for (int t = 0; t < 2; t++) {
      h264check::fill_picture(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(in)), c.w, c.h, c.pitch, c.lines, t,
                              90, 200, 0);
      BufferGfx_resetDimensions(in);
      ASSERT_EQ(Venc1_process(v, in, out.get()), 0);
      // Each bytes() call makes its own copy, and both live until the end of the statement, so the
      // pointer is valid while feed runs.
      dec.feed(out.bytes().data(), out.bytes().size());
    }
    dec.finish();
    ASSERT_EQ(dec.pictures().size(), 2u);
    const h264check::Picture& p = dec.pictures()[1];
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    int wrong = 0;
    // Every chroma sample is checked, with a margin of 6 for coding loss, so even a narrow band at
    // one edge is counted.
    for (size_t i = 0; i < p.u.size(); i++) wrong += std::abs(p.u[i] - 90) > 6 || std::abs(p.v[i] - 200) > 6;
    EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " pitch " << c.pitch;
    Buffer_delete(in);
    Venc1_delete(v);
  }
}

TEST_F(Venc1Test, Venc2EncodesTheSecondPictureBehindTheFirst) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  create(r);
  const int mainBytes = 640 * 480 * 3 / 2, sub = 320 * 240 * 3 / 2;
  // The second picture starts right after the first, at byte 460800, and its 115200 bytes end the
  // buffer.
  Buffer_Handle in = graphics_buffer(640, 480, 640, 480, ColorSpace_YUV420PSEMI, mainBytes + sub);
  uint8_t* p = reinterpret_cast<uint8_t*>(Buffer_getUserPtr(in));
  h264check::fill_picture(p, 640, 480, 640, 480, 0, 90, 200, 0);
  // The chroma values are swapped against the first picture, so the decoded colour tells which of
  // the two was encoded.
  h264check::fill_picture(p + mainBytes, 320, 240, 320, 240, 0, 200, 90, 0);
  OutBuffer out(Venc1_getOutBufSize(ve));
  ASSERT_EQ(Venc2_process(ve, in, out.get(), 320, 240), 0);
  h264check::Decoder dec;
  dec.feed(out.bytes().data(), out.bytes().size());
  dec.finish();
  ASSERT_EQ(dec.pictures().size(), 1u);
  EXPECT_EQ(dec.pictures()[0].height, 240);
  EXPECT_NEAR(dec.pictures()[0].u[100], 200, 6);
  EXPECT_NEAR(dec.pictures()[0].v[100], 90, 6);
  // 352x288 needs 152064 bytes, but 115200 follow the first picture.
  EXPECT_EQ(Venc2_process(ve, in, out.get(), 352, 288), -5) << "larger than what lies behind";
  Buffer_delete(in);
}

TEST_F(Venc1Test, Venc3CopiesTheStoredPictureOnlyWhenBothBuffersHoldIt) {
  Records r = video_thread_records(320, 240, 500000, 30, 10);
  create(r);
  const int offset = 1179648, bytes = 720000;
  Buffer_Handle in = Buffer_create(offset + bytes, nullptr);
  // One byte short, as is shortOut, so both size checks are tried right at their limit.
  Buffer_Handle shortIn = Buffer_create(offset + bytes - 1, nullptr);
  Buffer_Handle out = Buffer_create(bytes, nullptr);
  Buffer_Handle shortOut = Buffer_create(bytes - 1, nullptr);
  // Since 7 is odd, the pattern repeats only after 256 bytes, and a copy that is off by a few
  // bytes fails the comparison.
  for (int i = 0; i < bytes; i++) Buffer_getUserPtr(in)[offset + i] = static_cast<Int8>(i * 7);
  EXPECT_EQ(Venc3_process(ve, shortIn, out), -5);
  EXPECT_EQ(Venc3_process(ve, in, shortOut), -5);
  ASSERT_EQ(Venc3_process(ve, in, out), 0);
  EXPECT_EQ(0, memcmp(Buffer_getUserPtr(out), Buffer_getUserPtr(in) + offset, bytes));
  for (Buffer_Handle b : {in, shortIn, out, shortOut}) Buffer_delete(b);
}

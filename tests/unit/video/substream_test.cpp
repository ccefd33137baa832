// The sub-stream path: the test plays the capture side (each buffer holds the
// main picture and, behind it, the smaller second picture); the real video
// thread, main writer, sub-stream encoder and sub-stream writer run as the
// encoder process would run them, and a packager callback of a real
// publishing object records every frame record that reaches the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ce/h264_check.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "encode_vga_h264/dmai/venc1.h"
#include "encode_vga_h264/resize_thread.h"
#include "encode_vga_h264/rsz_writer_thread.h"
#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"
#include "writer_rig.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "platform/ce/ce_runtime.h"
#include "platform/dmai/buffer.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace {

// av is a plain struct copy whose data pointer still refers to the caller's memory, so the payload
// is copied into bytes and the checks read it from there.
struct Seen {
  Qel_Mmnp_AvData av;
  std::vector<unsigned char> bytes;
};
// Guards seen: record_frame appends to it while stream() polls it from the test thread.
std::mutex seenMutex;
std::vector<Seen> seen;

int record_frame(unsigned char* dst, const Qel_Mmnp_AvData* av, unsigned char*) {
  std::lock_guard<std::mutex> l(seenMutex);
  seen.push_back({*av, std::vector<unsigned char>(av->data, av->data + av->len)});
  memcpy(dst, av->data, av->len);
  return av->len;
}

// Microseconds, strictly rising by uneven steps: picture 0 gives 5000000000000, picture 1 adds
// 67901, and the step from 3 to 4 is only 62965. A stamp computed from the frame rate would not
// match.
int64_t capture_stamp(int n) { return 5000000000000 + n * 66667 + (n % 4) * 1234; }

// The two widths must differ, since stream() tells the streams apart by width alone. Twelve
// pictures also go past the main stream's key frame interval of 10.
constexpr int kW = 320, kH = 240, kSubW = 176, kSubH = 144, kPictures = 12;

struct Config {
  int networkType = 9;  // starts no sender
  int channelPut = 0;
};

// Indexes into fifos_. kFifos is the count that sizes RigGates, so it has to stay last.
enum { kCapToVid, kVidToCap, kVidToWri, kWriToVid, kVidToRsz, kRszToVid, kRszToRw, kRwToRsz, kFifos };

class SubstreamRig : RigGates<kFifos> {
  qeltest::BoardRoot dir_{"qel_substream"};

 public:
  // Six parties meet at each rendezvous: the capture role, the video, resize, writer and
  // sub-stream writer threads, and the test thread itself. Adding a thread without raising this
  // number breaks the meeting.
  explicit SubstreamRig(const Config& c) : RigGates(6) {
    qel_mkdirs(qel_path("/dev/shm"));
    CERuntime_init();
    Dmai_init();
    Qel_Mmnp_Params p;
    memset(&p, 0, sizeof p);
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = c.networkType;
    p.packet_mode = QEL_MMNP_PACK_CALLBACK;
    p.packet_callback = record_frame;
    qmn_ = qel_mmnp_create(&p);
    int two = 2;
    if (c.channelPut) qel_mmnp_setopt(qmn_, QEL_MMNP_OPT_SUBCHANNELS, &two, sizeof two);
    fill_video_env(&video_, fifos_[kVidToWri], fifos_[kWriToVid], fifos_[kVidToCap], fifos_[kCapToVid],
                   {1000000, 1, 30, 10, kW, kH}, qmn_);
    // fill_video_env leaves the sub-stream queues alone, so they are set here: pictures go to the
    // resize thread on one and come back on the other.
    video_.hSubOutFifo = fifos_[kVidToRsz];
    video_.hSubInFifo = fifos_[kRszToVid];

    ResizeEnv& r = resize_;
    r.hRendezvousInit = init_;
    r.hRendezvousCleanup = cleanup_;
    r.hPauseProcess = pause_;
    r.hWriterOutFifo = fifos_[kRszToRw];
    r.hWriterInFifo = fifos_[kRwToRsz];
    r.hVideoInFifo = fifos_[kVidToRsz];
    r.hVideoOutFifo = fifos_[kRszToVid];
    r.videoEncoder = "h264enc";
    r.engineName = "encode";
    r.videoBitRate = 300000;
    r.videoCbr = 1;
    // Thousandths of a frame per second: 15000 is the 15 that the test expects in resizefps and in
    // each sub-stream record.
    r.videoFrameRate = 15000;
    r.imageWidth = kSubW;
    r.imageHeight = kSubH;
    r.videoEnable = 1;
    channelPut_ = c.channelPut;
  }

  // The threads must be joined before the publishing object they use is closed. The gates and
  // queues belong to the base class and so are deleted last.
  ~SubstreamRig() {
    stop();
    qel_mmnp_close(qmn_);
  }

  void start() {
    capture_ = std::thread([this] { captureRole(); });
    pthread_create(&videoThr_, nullptr, videoThrFxn, &video_);
    pthread_create(&resizeThr_, nullptr, resizeThrFxn, &resize_);
    // Both writers are given the encoders' output buffer sizes, so they can only be set up once
    // both encoder threads have published theirs. The quit flag and the 20 s limit end the wait if
    // one of them fails to start.
    const int64_t end = qel_mono_ms() + 20000;
    while ((video_.outBufSize <= 0 || resize_.outBufSize <= 0) && !gblGetQuit() && qel_mono_ms() < end)
      usleep(1000);
    fill_writer_env(&writer_, fifos_[kWriToVid], fifos_[kVidToWri], video_, qmn_);
    pthread_create(&writerThr_, nullptr, writerThrFxn, &writer_);
    RszWriterEnv& rw = rszWriter_;
    rw.hRendezvousInit = init_;
    rw.hRendezvousCleanup = cleanup_;
    rw.hPauseProcess = pause_;
    rw.hOutFifo = fifos_[kRwToRsz];
    rw.hInFifo = fifos_[kRszToRw];
    rw.outBufSize = resize_.outBufSize;
    rw.videoEnable = 1;
    rw.hQmn = qmn_;
    rw.channelPut = channelPut_;
    pthread_create(&rszWriterThr_, nullptr, rsz_writerThrFxn, &rszWriter_);
    started_ = true;
    // The test thread is the sixth party; the capture role hands over no filled picture before
    // this meeting.
    Rendezvous_meet(init_);
  }

  // Safe to call twice: the test calls it to read ret_ while the rig still exists, and the
  // destructor's call then returns at once. The joins must follow open_gates(), which releases
  // threads waiting at a gate or on a queue.
  void stop() {
    if (!started_) return;
    started_ = false;
    gblSetQuit();
    open_gates();
    pthread_join(rszWriterThr_, &ret_[0]);
    pthread_join(writerThr_, &ret_[1]);
    pthread_join(resizeThr_, &ret_[2]);
    pthread_join(videoThr_, &ret_[3]);
    capture_.join();
  }

  // The records of one stream (by picture width), once both streams have
  // delivered every picture.
  std::vector<Seen> stream(int width) {
    // Call this before stop(), which flushes the queues. On a timeout the records found so far are
    // returned, and the caller's size check reports the shortfall.
    const int64_t end = qel_mono_ms() + 30000;
    std::vector<Seen> out;
    while (qel_mono_ms() < end) {
      {
        std::lock_guard<std::mutex> l(seenMutex);
        out.clear();
        for (const Seen& s : seen)
          if (s.av.width == width) out.push_back(s);
        if (out.size() == static_cast<size_t>(kPictures)) break;
      }
      // Sleeps outside the lock so that record_frame can append meanwhile.
      usleep(2000);
    }
    return out;
  }

  void* ret_[4] = {};
  Qel_Mmnp_Object* qmn_;

 private:

  // Hands over kPictures pictures, each with its second picture behind it.
  void captureRole() {
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, kW, kH, kW};
    Buffer_Handle pics[2];
    for (Buffer_Handle& b : pics) {
      // Room for both NV12 pictures: 320 x 240 x 3/2 = 115200 bytes, then 176 x 144 x 3/2 = 38016
      // more. The second picture therefore starts at offset 115200.
      b = Buffer_create(kW * kH * 3 / 2 + kSubW * kSubH * 3 / 2, &a.bAttrs);
      // The buffers first go out unfilled; the loop below fills and stamps them as they come back
      // from the video thread.
      Fifo_put(fifos_[kCapToVid], b);
    }
    Rendezvous_meet(init_);
    int t = 0;
    while (!gblGetQuit()) {
      Ptr p = nullptr;
      // The timeout makes the loop look at the quit flag again even when no buffer comes back.
      int r = Fifo_getTimeout(fifos_[kVidToCap], &p, 50);
      if (r == Dmai_EFLUSH) break;
      // Keeping the buffers after the twelfth picture leaves the video thread nothing more to
      // encode, so each stream ends at exactly kPictures records.
      if (r != Dmai_EOK || t >= kPictures) continue;  // all handed over: keep the buffer
      uint8_t* buf = reinterpret_cast<uint8_t*>(Buffer_getUserPtr(static_cast<Buffer_Handle>(p)));
      h264check::fill_picture(buf, kW, kH, kW, kH, t);
      // The offset of 100 gives the second picture a different pattern number from the main one in
      // the same buffer.
      h264check::fill_picture(buf + kW * kH * 3 / 2, kSubW, kSubH, kSubW, kSubH, t + 100);
      Buffer_setTimeStamp(static_cast<Buffer_Handle>(p), capture_stamp(t++));
      Fifo_put(fifos_[kCapToVid], p);
    }
    // The flush wakes a video thread waiting for a picture. The buffers are deleted only after the
    // clean-up meeting, when the other threads have come to it too.
    Fifo_flush(fifos_[kCapToVid]);
    Rendezvous_meet(cleanup_);
    for (Buffer_Handle b : pics) Buffer_delete(b);
  }

  VideoEnv video_{};
  ResizeEnv resize_{};
  WriterEnv writer_{};
  RszWriterEnv rszWriter_{};
  int channelPut_ = 0;
  pthread_t videoThr_{}, resizeThr_{}, writerThr_{}, rszWriterThr_{};
  std::thread capture_;
  bool started_ = false;
};

}  // namespace

TEST(Substream, EachPictureAlsoGivesASmallerStreamOfItsOwnSizeAndRate) {
  struct Case {
    Config cfg;
  } cases[] = {{{9, 0}}, {{QEL_MMNP_NET_C1, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.channelPut ? "channel put" : "plain put");
    in_child([&] {
      SubstreamRig rig(c.cfg);
      rig.start();
      // Both streams are collected before stop(), so that the shut-down cannot cut off frames
      // still in the queues.
      std::vector<Seen> sub = rig.stream(kSubW);
      std::vector<Seen> main = rig.stream(kW);
      rig.stop();
      for (void* r : rig.ret_) EXPECT_EQ(r, THREAD_SUCCESS);
      ASSERT_EQ(sub.size(), static_cast<size_t>(kPictures));
      ASSERT_EQ(main.size(), static_cast<size_t>(kPictures));
      EXPECT_EQ(resizewidth, kSubW);
      EXPECT_EQ(resizeheight, kSubH);
      EXPECT_EQ(resizefps, 15);
      // The channel put goes to channel 1, sub-channel 0, a ring of its own.
      EXPECT_EQ(rig.qmn_->subring[1][0] != nullptr, c.cfg.channelPut != 0);

      // The sub-stream's own header, apart from the main stream's.
      std::vector<h264check::Nal> head = h264check::split(rsz_idrhead, IDRHEAD_LEN);
      ASSERT_EQ(head.size(), 3u);
      EXPECT_EQ(head[0].type, 7);
      EXPECT_NE(memcmp(rsz_idrhead, idrhead, IDRHEAD_LEN), 0);

      h264check::Decoder dec;
      for (int i = 0; i < kPictures; i++) {
        const Seen& s = sub[i];
        // The receiver is told the sub-stream's real size and rate.
        EXPECT_EQ(s.av.height, kSubH);
        EXPECT_EQ(s.av.framerate, 15);
        EXPECT_EQ(main[i].av.height, kH);
        EXPECT_EQ(main[i].av.framerate, 30);
        // Both pictures share one buffer and so one stamp: record i of the sub-stream must carry
        // the capture time of picture i.
        EXPECT_EQ(static_cast<int64_t>(s.av.tv_sec) * 1000000 + s.av.tv_usec, capture_stamp(i)) << i;
        if (s.av.type == QEL_MMNP_FRAME_KEY) {
          ASSERT_GT(s.bytes.size(), static_cast<size_t>(IDRHEAD_LEN));
          EXPECT_EQ(memcmp(s.bytes.data(), rsz_idrhead, IDRHEAD_LEN), 0) << i;
        } else {
          EXPECT_EQ(s.av.type, QEL_MMNP_FRAME_VIDEO) << i;
        }
        // One decoder takes the whole sub-stream in order, so a lost or mixed-up frame shows as an
        // error or a wrong picture count.
        dec.feed(s.bytes.data(), s.bytes.size());
      }
      EXPECT_EQ(sub[0].av.type, QEL_MMNP_FRAME_KEY);
      dec.finish();
      EXPECT_EQ(dec.errors(), 0);
      ASSERT_EQ(dec.pictures().size(), static_cast<size_t>(kPictures));
      for (const h264check::Picture& p : dec.pictures()) {
        EXPECT_EQ(p.width, kSubW);
        EXPECT_EQ(p.height, kSubH);
      }
    });
  }
}

// Starts no threads: it calls the two fill functions directly on a hand-made record. Rate mode 0
// expects no preset and no maximum bit rate; modes 1 and 2 expect the storage preset and the
// configured 300000.
TEST(Substream, EncoderRecordsFollowTheRateModeAndKeepAGivenBase) {
  VIDENC1_Params base = Venc1_Params_DEFAULT;
  // Differs from the default so that the third case can show that a caller's base record is kept
  // where the function sets nothing itself.
  base.maxFrameRate = 60000;
  struct Case {
    int cbr;
    void* params;
    int preset, maxBitRate, maxFrameRate;
  } cases[] = {
      {0, nullptr, IVIDEO_NONE, 0, Venc1_Params_DEFAULT.maxFrameRate},
      {1, nullptr, IVIDEO_STORAGE, 300000, Venc1_Params_DEFAULT.maxFrameRate},
      {2, &base, IVIDEO_STORAGE, 300000, 60000},
  };
  for (const Case& c : cases) {
    ResizeEnv env{};
    env.videoCbr = c.cbr;
    env.params = c.params;
    env.videoBitRate = 300000;
    env.videoFrameRate = 15000;
    env.imageWidth = kSubW;
    env.imageHeight = kSubH;
    // Left uninitialised, so the values checked below have to come from the call.
    VIDENC1_Params p;
    resize_fill_params(&env, &p);
    EXPECT_EQ(p.rateControlPreset, c.preset);
    EXPECT_EQ(p.maxBitRate, c.maxBitRate);
    EXPECT_EQ(p.maxFrameRate, c.maxFrameRate);
    EXPECT_EQ(p.encodingPreset, XDM_HIGH_SPEED);
    EXPECT_EQ(p.maxWidth, kSubW);
    EXPECT_EQ(p.maxHeight, kSubH);
    EXPECT_EQ(p.inputChromaFormat, XDM_YUV_420SP);
    VIDENC1_DynamicParams d;
    resize_fill_dynparams(&env, &d);
    EXPECT_EQ(d.size, static_cast<int>(sizeof d));
    EXPECT_EQ(d.inputWidth, kSubW);
    EXPECT_EQ(d.targetFrameRate, 15000);
    EXPECT_EQ(d.targetBitRate, 300000);
  }
}

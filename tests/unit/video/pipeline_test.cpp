// The video encode thread and the writer thread together: a fixture plays
// the capture thread with synthetic NV12 pictures through the DMAI queues,
// the frames come out of a real publishing object's ring, and live changes
// go in through fifo_m2s_video as the supervisor writes them.
//
// The encoder's quit flag is set once a process and never cleared, so every
// run of the threads happens in a child process of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/in_child.h"
#include "support/temp_dir.h"
#include "ce/h264_check.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"
#include "writer_rig.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "platform/ce/ce_runtime.h"
#include "platform/dmai/buffer.h"

namespace {

// A board root with the supervisor's FIFOs.
class Root {
  qeltest::BoardRoot dir_{"qel_video"};  // first: made before, removed after all below

 public:
  Root() {
    qel_mkdirs(qel_path("/dev/shm"));
    mkfifo(qel_path(VIDEO_FIFO_PATH).c_str(), 0666);
    mkfifo(qel_path(WRITER_FIFO_PATH).c_str(), 0644);
    videoFd_ = open(qel_path(VIDEO_FIFO_PATH).c_str(), O_RDWR | O_NONBLOCK);
    destFd_ = open(qel_path(WRITER_FIFO_PATH).c_str(), O_RDWR | O_NONBLOCK);
  }
  ~Root() {
    close(videoFd_);
    close(destFd_);
  }
  void writeVideo(const void* p, size_t n) { ASSERT_EQ(write(videoFd_, p, n), static_cast<ssize_t>(n)); }
  // One live-change record in one write, as the supervisor sends it.
  void liveChange(int32_t kbps, int32_t fps, int32_t idr) {
    unsigned char msg[FIFO_M2S_VIDEO_LEN];
    DynamicParam p = dynamicparam_make(kbps, fps, idr);
    ASSERT_EQ(fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &p), sizeof msg);
    writeVideo(msg, sizeof msg);
  }
  void destination(int32_t port, const char* ip) {
    dynamic_params d = dynamic_params_make(port, ip, 0);
    ASSERT_EQ(write(destFd_, &d, sizeof d), static_cast<ssize_t>(sizeof d));
  }

 private:
  int videoFd_ = -1, destFd_ = -1;
};

struct Frame {
  std::vector<uint8_t> bytes;
  bool key = false;  // holds an IDR slice
  uint32_t sec = 0, usec = 0;
};

bool has_idr(const std::vector<uint8_t>& b) {
  for (const h264check::Nal& n : h264check::split(b.data(), b.size()))
    if (n.type == 5) return true;
  return false;
}

// The capture time the capture side gives picture n: uneven steps, far from
// the present, so that only the picture's own stamp can match it.
int64_t capture_stamp(int n) { return 7000000000000 + n * 33333 + (n % 3) * 4111; }

struct Config {
  int width = 320, height = 240;
  int bitRate = 1000000;
  int fps = 30;
  int idr = 10;
  int cbr = 1;
};

// The capture side, the two threads under test, the publishing object and
// one ring reader.
class Pipeline : RigGates<4> {
 public:
  explicit Pipeline(const Config& c) : RigGates(4), cfg_(c) {
    CERuntime_init();
    Dmai_init();

    Qel_Mmnp_Params p;
    memset(&p, 0, sizeof p);
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = 9;  // starts no sender
    p.video_enable = 1;
    qmn_ = qel_mmnp_create(&p);
    ring_ = qmn_->ring;
    slot_ = qel_ring_buffer_claimthread(ring_);

    fill_video_env(&video_, fifos_[kVidToWri], fifos_[kWriToVid], fifos_[kVidToCap], fifos_[kCapToVid],
                   {c.bitRate, c.cbr, c.fps, c.idr, c.width, c.height}, qmn_);
  }

  ~Pipeline() {
    stop();
    qel_mmnp_close(qmn_);
  }

  // Starts the threads the way main does and meets them before their loops.
  void start() {
    capture_ = std::thread([this] { captureRole(); });
    pthread_create(&videoThr_, nullptr, videoThrFxn, &video_);
    const int64_t end = qel_mono_ms() + 20000;
    while (video_.outBufSize <= 0 && !gblGetQuit() && qel_mono_ms() < end) usleep(1000);
    fill_writer_env(&writer_, fifos_[kWriToVid], fifos_[kVidToWri], video_, qmn_);
    pthread_create(&writerThr_, nullptr, writerThrFxn, &writer_);
    started_ = true;
    Rendezvous_meet(init_);
  }

  // Shuts down the way main does; the threads' results.
  void stop() {
    if (!started_) return;
    started_ = false;
    gblSetQuit();
    cv_.notify_all();
    open_gates();
    pthread_join(writerThr_, &writerRet_);
    pthread_join(videoThr_, &videoRet_);
    capture_.join();
  }

  // Lets the capture side hand over n more pictures and collects their frames.
  std::vector<Frame> run(int n) {
    deliver(n);
    return collect(n);
  }

  // Lets the capture side hand over n more pictures.
  void deliver(int n) {
    {
      std::lock_guard<std::mutex> l(m_);
      budget_ += n;
    }
    cv_.notify_all();
  }

  std::vector<Frame> collect(int n) {
    std::vector<Frame> out;
    const int64_t end = qel_mono_ms() + 30000;
    while (static_cast<int>(out.size()) < n && qel_mono_ms() < end) {
      int len = 0, type = 0;
      uint32_t sec = 0, usec = 0;
      unsigned char* p = qel_ring_buffer_send_addr(ring_, &len, &type, &sec, &usec, slot_);
      if (!p) {
        if (gblGetQuit()) break;  // the threads have ended
        usleep(1000);
        continue;
      }
      Frame f;
      f.bytes.assign(p, p + len);
      f.key = has_idr(f.bytes);
      f.sec = sec;
      f.usec = usec;
      out.push_back(std::move(f));
    }
    EXPECT_EQ(static_cast<int>(out.size()), n) << "frames out of the ring";
    return out;
  }

  // After a write to the FIFO: one more picture, so that the video thread
  // comes to its next read; that read; one picture encoded after it.
  void settle() {
    run(1);
    waitFifoRead();
    run(1);
  }

  // The publishing object's frame rate (option 10).
  int libraryFrameRate() {
    int v = -1;
    EXPECT_EQ(qel_mmnp_setopt(qmn_, QEL_MMNP_OPT_GETFRAMERATE, &v, sizeof v), QEL_MMNP_RET_OK);
    return v;
  }

  // Waits until the video thread has taken everything off its FIFO.
  void waitFifoRead() {
    const int64_t end = qel_mono_ms() + 10000;
    int fd = open(qel_path(VIDEO_FIFO_PATH).c_str(), O_RDONLY | O_NONBLOCK);
    int pending = 1;
    while (qel_mono_ms() < end && ioctl_pending(fd, &pending) && pending > 0) usleep(1000);
    close(fd);
    EXPECT_EQ(pending, 0);
  }

  // Waits for the thread under test to end by itself.
  void waitQuit() {
    const int64_t end = qel_mono_ms() + 10000;
    while (!gblGetQuit() && qel_mono_ms() < end) usleep(1000);
  }

  void* videoRet_ = nullptr;
  void* writerRet_ = nullptr;
  VideoEnv video_{};
  WriterEnv writer_{};

 private:
  enum { kCapToVid, kVidToCap, kVidToWri, kWriToVid };

  static bool ioctl_pending(int fd, int* n);

  void captureRole() {
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    a.colorSpace = ColorSpace_YUV420PSEMI;
    a.dim = {0, 0, cfg_.width, cfg_.height, cfg_.width};
    Buffer_Handle pics[2];
    for (Buffer_Handle& b : pics) {
      b = Buffer_create(cfg_.width * cfg_.height * 3 / 2, &a.bAttrs);
      Fifo_put(fifos_[kCapToVid], b);
    }
    Rendezvous_meet(init_);
    int t = 0;
    while (!gblGetQuit()) {
      Ptr p = nullptr;
      int r = Fifo_getTimeout(fifos_[kVidToCap], &p, 50);
      if (r == Dmai_EFLUSH) break;
      if (r != Dmai_EOK) continue;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return budget_ > 0 || gblGetQuit(); });
        if (gblGetQuit()) break;
        budget_--;
      }
      h264check::fill_picture(reinterpret_cast<uint8_t*>(Buffer_getUserPtr(static_cast<Buffer_Handle>(p))),
                              cfg_.width, cfg_.height, cfg_.width, cfg_.height, t);
      Buffer_setTimeStamp(static_cast<Buffer_Handle>(p), capture_stamp(t++));
      Fifo_put(fifos_[kCapToVid], p);
    }
    Fifo_flush(fifos_[kCapToVid]);
    Rendezvous_meet(cleanup_);
    for (Buffer_Handle b : pics) Buffer_delete(b);
  }

  Config cfg_;
  Qel_Mmnp_Object* qmn_;
  Qel_Ring_Buffer* ring_;
  int slot_;
  pthread_t videoThr_{}, writerThr_{};
  std::thread capture_;
  bool started_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  int budget_ = 0;
};

}  // namespace

#include <sys/ioctl.h>
bool Pipeline::ioctl_pending(int fd, int* n) { return ioctl(fd, FIONREAD, n) == 0; }

namespace {

double mean_bytes(const std::vector<Frame>& f, size_t from) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < f.size(); i++)
    if (!f[i].key) {
      sum += f[i].bytes.size();
      n++;
    }
  return n ? sum / n : 0;
}

std::vector<size_t> key_positions(const std::vector<Frame>& f) {
  std::vector<size_t> k;
  for (size_t i = 0; i < f.size(); i++)
    if (f[i].key) k.push_back(i);
  return k;
}

}  // namespace

TEST(VideoWriterPipeline, EveryKeyFrameBeginsWithTheHeaderAndDecodesAlone) {
  in_child([] {
    Root root;
    Config c;
    Pipeline pl(c);
    pl.start();
    std::vector<Frame> f = pl.run(25);
    pl.stop();
    ASSERT_EQ(f.size(), 25u);
    EXPECT_EQ(pl.videoRet_, THREAD_SUCCESS);
    EXPECT_EQ(pl.writerRet_, THREAD_SUCCESS);
    EXPECT_EQ(key_positions(f), (std::vector<size_t>{0, 10, 20}));

    std::vector<h264check::Nal> head = h264check::split(idrhead, IDRHEAD_LEN);
    ASSERT_EQ(head.size(), 3u);
    EXPECT_EQ(head[0].type, 7);
    EXPECT_EQ(head[1].type, 8);
    EXPECT_EQ(head[2].type, 6);
    EXPECT_EQ(head[2].end, static_cast<size_t>(IDRHEAD_LEN));

    h264check::Decoder whole;
    for (size_t i = 0; i < f.size(); i++) {
      const std::vector<uint8_t>& b = f[i].bytes;
      whole.feed(b.data(), b.size());
      if (!f[i].key) {
        EXPECT_EQ(h264check::split(b.data(), b.size()).front().type, 1) << i;
        continue;
      }
      ASSERT_GT(b.size(), static_cast<size_t>(IDRHEAD_LEN));
      EXPECT_EQ(memcmp(b.data(), idrhead, IDRHEAD_LEN), 0) << "frame " << i;
      h264check::Decoder alone;
      alone.feed(b.data(), b.size());
      alone.finish();
      EXPECT_EQ(alone.errors(), 0) << i;
      ASSERT_EQ(alone.pictures().size(), 1u) << i;
      EXPECT_EQ(alone.pictures()[0].width, 320);
      EXPECT_EQ(alone.pictures()[0].height, 240);
      if (i > 0) {
        EXPECT_EQ(memcmp(b.data(), f[0].bytes.data(), IDRHEAD_LEN), 0) << "the first picture's header";
      }
    }
    whole.finish();
    EXPECT_EQ(whole.errors(), 0);
    EXPECT_EQ(whole.pictures().size(), 25u);
    for (size_t i = 0; i < f.size(); i++)
      EXPECT_EQ(static_cast<int64_t>(f[i].sec) * 1000000 + f[i].usec, capture_stamp(static_cast<int>(i)))
          << "frame " << i << " carries its picture's capture time";
  });
}

TEST(VideoWriterPipeline, LiveBitRateChangeChangesTheBitRate) {
  in_child([] {
    Root root;
    Config c;
    c.idr = 1000;
    Pipeline pl(c);
    pl.start();
    std::vector<Frame> before = pl.run(30);
    root.liveChange(200, 0, 0);
    std::vector<Frame> after = pl.run(40);
    pl.stop();
    const double a = mean_bytes(before, 10), b = mean_bytes(after, 15);
    EXPECT_GT(a, 2.5 * b) << "1000 kbit/s: " << a << " bytes a frame, 200 kbit/s: " << b;
    EXPECT_EQ(pl.videoRet_, THREAD_SUCCESS);
  });
}

// A configured rate below 500 kbit/s starts 500 kbit/s higher and is set back
// after the first picture; a live change that came first stays.
TEST(VideoWriterPipeline, LiveBitRateBeforeTheFirstPictureOutlastsTheLowRateStart) {
  double plain = 0, changed = 0;
  auto measure = [](bool change, const char* file) {
    in_child([change, file] {
      Root root;
      Config c;
      c.bitRate = 300000;
      c.idr = 1000;
      if (change) root.liveChange(1100, 0, 0);  // the maximum is 1200
      Pipeline pl(c);
      pl.start();
      std::vector<Frame> f = pl.run(45);
      pl.stop();
      FILE* out = fopen(file, "w");
      fprintf(out, "%f\n", mean_bytes(f, 15));
      fclose(out);
    });
  };
  char file[] = "/tmp/qel_video_rate_XXXXXX";
  int fd = mkstemp(file);
  close(fd);
  for (int i = 0; i < 2; i++) {
    measure(i == 1, file);
    FILE* in = fopen(file, "r");
    ASSERT_EQ(fscanf(in, "%lf", i == 1 ? &changed : &plain), 1);
    fclose(in);
  }
  unlink(file);
  EXPECT_GT(changed, 2.5 * plain) << "300 kbit/s: " << plain << " bytes a frame, changed to 1100: " << changed;
}

TEST(VideoWriterPipeline, FrameRateAndIdrIntervalChanges) {
  in_child([] {
    Root root;
    Config c;
    Pipeline pl(c);
    destval.store(12345);
    pl.start();
    pl.run(5);
    root.liveChange(2000, 0, 0);  // bit rate only: the pacing stays
    pl.settle();
    EXPECT_EQ(destval.load(), 12345);
    EXPECT_EQ(pl.libraryFrameRate(), 0);
    root.liveChange(0, 30, 0);
    pl.settle();
    EXPECT_EQ(destval.load(), 33333);
    // The new rate reaches the publishing library, whose senders time and
    // pace frames by it, and the writer's description of the pictures.
    EXPECT_EQ(pl.libraryFrameRate(), 30);
    EXPECT_EQ(live_framerate.load(), 30);

    std::vector<Frame> f = pl.run(21);  // key frames every 10 pictures so far
    root.liveChange(0, 0, 25);
    std::vector<Frame> g = pl.run(80);
    pl.stop();
    std::vector<size_t> keys = key_positions(g);
    ASSERT_GE(keys.size(), 3u);
    for (size_t i = 2; i < keys.size(); i++) EXPECT_EQ(keys[i] - keys[i - 1], 25u) << "key frames every 25";
    EXPECT_GE(key_positions(f).size(), 2u);
    EXPECT_EQ(pl.videoRet_, THREAD_SUCCESS);
  });
}

TEST(VideoWriterPipeline, DroppedMessagesChangeNothing) {
  in_child([] {
    Root root;
    Config c;
    Pipeline pl(c);
    destval.store(12345);
    pl.start();
    pl.run(2);
    unsigned char msg[FIFO_M2S_VIDEO_LEN];
    DynamicParam p = dynamicparam_make(0, 15, 0);
    fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELF, FIFO_M2S_OSD_RELOAD, nullptr);
    int32_t type = FIFO_M2S_OSD_RELOAD;
    fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &p);
    memcpy(msg + 4, &type, 4);
    testing::internal::CaptureStdout();
    root.writeVideo(msg, sizeof msg);  // a frame-rate change of the wrong type
    pl.settle();
    fifo_m2s_encode(msg, sizeof msg, FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &p);
    root.writeVideo(msg, 30);  // cut short
    pl.settle();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid Fifo Message(type=256), readlen=44, just drop\n"), std::string::npos) << out;
    EXPECT_EQ(destval.load(), 12345);
    root.liveChange(0, 20, 0);
    pl.settle();
    EXPECT_EQ(destval.load(), 50000);
    pl.stop();
  });
}

// Configured 1000 kbit/s: the encoder's maximum is 2 x 1300 kbit/s and its
// frame rate at most 85; a change beyond either is refused, which fails the
// thread (and with it the process) and sets the quit flag.
TEST(VideoWriterPipeline, LiveChangesAreBoundedByTheEncoder) {
  struct Case {
    int32_t kbps, fps;
  } cases[] = {{2601, 0}, {0, 86}};
  for (const Case& c : cases) {
    in_child([c] {
      Root root;
      Pipeline pl(Config{});
      pl.start();
      pl.run(2);
      if (c.kbps) {
        root.liveChange(2600, 0, 0);  // just inside: taken
        pl.settle();
        EXPECT_EQ(gblGetQuit(), 0);
      }
      root.liveChange(c.kbps, c.fps, 0);
      // The record is read in the pass after this picture; the frame may be
      // lost in the queue flush when the thread fails.
      pl.deliver(1);
      pl.waitQuit();
      EXPECT_EQ(gblGetQuit(), 1);
      pl.stop();
      EXPECT_EQ(pl.videoRet_, THREAD_FAILURE) << c.kbps << " kbit/s, " << c.fps << " frames/s";
      EXPECT_EQ(pl.writerRet_, THREAD_SUCCESS) << "the writer ends in order on the flushed queue";
    });
  }
}

TEST(VideoWriterPipeline, A1088LineCaptureIsEncodedAs1080) {
  in_child([] {
    Root root;
    Config c;
    c.width = 1920;
    c.height = 1088;
    c.bitRate = 4000000;
    Pipeline pl(c);
    pl.start();
    EXPECT_EQ(pl.video_.imageHeight, 1080);
    std::vector<Frame> f = pl.run(2);
    pl.stop();
    ASSERT_EQ(f.size(), 2u);
    h264check::Decoder d;
    d.feed(f[0].bytes.data(), f[0].bytes.size());
    d.finish();
    ASSERT_EQ(d.pictures().size(), 1u);
    EXPECT_EQ(d.pictures()[0].width, 1920);
    EXPECT_EQ(d.pictures()[0].height, 1080);
  });
}

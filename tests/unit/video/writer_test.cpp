// The writer thread alone: the test plays the video thread (it fills the
// output buffers the writer lends and hands them over through the queues),
// and a packager callback of a real publishing object records every frame
// record that reaches the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/in_child.h"
#include "support/temp_dir.h"
#include "common/mono_clock.h"
#include "common/qel_path.h"
#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "platform/dmai/buffer.h"

namespace {

struct Seen {
  Qel_Mmnp_AvData av;
  std::vector<unsigned char> bytes;
};
std::mutex seenMutex;
std::vector<Seen> seen;
bool refuse = false;

int record_frame(unsigned char* dst, const Qel_Mmnp_AvData* av, unsigned char*) {
  if (refuse) return 0;
  std::lock_guard<std::mutex> l(seenMutex);
  seen.push_back({*av, std::vector<unsigned char>(av->data, av->data + av->len)});
  memcpy(dst, av->data, av->len);
  return av->len;
}

class WriterRig {
  qeltest::BoardRoot dir_{"qel_writer"};  // first: made before, removed after all below

 public:
  explicit WriterRig(int videoFrameRate) {
    qel_mkdirs(qel_path("/dev/shm"));
    mkfifo(qel_path(WRITER_FIFO_PATH).c_str(), 0644);
    destFd_ = open(qel_path(WRITER_FIFO_PATH).c_str(), O_RDWR | O_NONBLOCK);
    Dmai_init();

    Qel_Mmnp_Params p;
    memset(&p, 0, sizeof p);
    p.size = QEL_MMNP_PARAMS_SIZE;
    p.network_type = QEL_MMNP_NET_UDP;  // not started: no sender runs
    p.packet_mode = QEL_MMNP_PACK_CALLBACK;
    p.packet_callback = record_frame;
    strcpy(p.ip, "127.0.0.1");
    p.udp_port = 5100;
    qmn_ = qel_mmnp_create(&p);

    init_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    cleanup_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    pause_ = Pause_create(&Pause_Attrs_DEFAULT);
    toVideo_ = Fifo_create(&Fifo_Attrs_DEFAULT);
    fromVideo_ = Fifo_create(&Fifo_Attrs_DEFAULT);
    env_.hRendezvousInit = init_;
    env_.hRendezvousCleanup = cleanup_;
    env_.hPauseProcess = pause_;
    env_.hOutFifo = toVideo_;
    env_.hInFifo = fromVideo_;
    env_.videoEnable = 1;
    env_.outBufSize = 8000;
    env_.imageWidth = 1280;
    env_.imageHeight = 720;
    env_.hQmn = qmn_;
    env_.videoFrameRate = videoFrameRate;
    pthread_create(&thr_, nullptr, writerThrFxn, &env_);
    Rendezvous_meet(init_);
    for (Buffer_Handle& b : lent_) b = take();
  }

  ~WriterRig() {
    stop();
    qel_mmnp_close(qmn_);
    Fifo_delete(toVideo_);
    Fifo_delete(fromVideo_);
    Rendezvous_delete(init_);
    Rendezvous_delete(cleanup_);
    Pause_delete(pause_);
    close(destFd_);
  }

  void* stop() {
    if (!running_) return ret_;
    running_ = false;
    gblSetQuit();
    Rendezvous_force(init_);
    Fifo_flush(fromVideo_);  // as the video thread does when it ends
    Rendezvous_meet(cleanup_);
    pthread_join(thr_, &ret_);
    return ret_;
  }

  // A free buffer lent by the writer.
  Buffer_Handle take() {
    Ptr p = nullptr;
    EXPECT_EQ(Fifo_getTimeout(toVideo_, &p, 10000), Dmai_EOK);
    return static_cast<Buffer_Handle>(p);
  }

  // Hands the writer one encoded picture of `used` bytes and waits for the
  // buffer to come back.
  void hand(Buffer_Handle b, int used, BufferGfx_FrameType type, unsigned char fill, int64_t stamp = 0) {
    memset(Buffer_getUserPtr(b), fill, used);
    Buffer_setNumBytesUsed(b, used);
    BufferGfx_setFrameType(b, type);
    Buffer_setTimeStamp(b, stamp);
    Fifo_put(fromVideo_, b);
    if (!refuse) {
      EXPECT_EQ(take(), b) << "the buffer comes back";
    }
  }

  // The writer reads its FIFO once a pass: two passes see a record through.
  void passes() {
    hand(lent_[0], 0, IVIDEO_P_FRAME, 0);
    hand(lent_[0], 0, IVIDEO_P_FRAME, 0);
  }

  void destination(int32_t port, const char* ip) {
    dynamic_params d = dynamic_params_make(port, ip, 3);
    ASSERT_EQ(write(destFd_, &d, sizeof d), static_cast<ssize_t>(sizeof d));
  }

  Buffer_Handle lent_[2];
  Qel_Mmnp_Object* qmn_;

 private:
  int destFd_ = -1;
  Rendezvous_Handle init_, cleanup_;
  Pause_Handle pause_;
  Fifo_Handle toVideo_, fromVideo_;
  WriterEnv env_{};
  pthread_t thr_{};
  bool running_ = true;
  void* ret_ = nullptr;
};

}  // namespace

TEST(Writer, KeyFramesGetTheHeaderInTheirHeadroomOthersGoAsTheyAre) {
  in_child([] {
    for (int i = 0; i < IDRHEAD_LEN; i++) idrhead[i] = static_cast<unsigned char>(i);
    WriterRig rig(30000);
    // Capture times as the video thread hands them on; the second is older
    // than the first, as no clock read at hand-off could make it.
    const int64_t stamps[2] = {5000123456789, 5000123400001};
    rig.hand(rig.lent_[0], 5000, IVIDEO_I_FRAME, 0x11, stamps[0]);
    rig.hand(rig.lent_[1], 800, IVIDEO_P_FRAME, 0x22, stamps[1]);
    rig.hand(rig.lent_[1], 0, IVIDEO_I_FRAME, 0x33);  // reported and skipped
    unsigned char* first = reinterpret_cast<unsigned char*>(Buffer_getUserPtr(rig.lent_[0]));
    unsigned char* second = reinterpret_cast<unsigned char*>(Buffer_getUserPtr(rig.lent_[1]));
    EXPECT_EQ(rig.stop(), THREAD_SUCCESS);  // the writer deletes its buffers

    ASSERT_EQ(seen.size(), 2u);
    const Qel_Mmnp_AvData& key = seen[0].av;
    EXPECT_EQ(key.size, 72);
    EXPECT_EQ(key.type, QEL_MMNP_FRAME_KEY);
    EXPECT_EQ(key.len, 5102);
    EXPECT_EQ(key.data, first - 102)
        << "the headroom of the same buffer: no copy";
    EXPECT_EQ(memcmp(seen[0].bytes.data(), idrhead, IDRHEAD_LEN), 0);
    EXPECT_EQ(std::vector<unsigned char>(seen[0].bytes.begin() + 102, seen[0].bytes.end()),
              std::vector<unsigned char>(5000, 0x11));
    const Qel_Mmnp_AvData& p = seen[1].av;
    EXPECT_EQ(p.type, QEL_MMNP_FRAME_VIDEO);
    EXPECT_EQ(p.len, 800);
    EXPECT_EQ(p.data, second);
    for (size_t i = 0; i < seen.size(); i++) {
      const Qel_Mmnp_AvData& s = seen[i].av;
      EXPECT_EQ(s.width, 1280);
      EXPECT_EQ(s.height, 720);
      EXPECT_EQ(s.framerate, 30);
      EXPECT_EQ(static_cast<int64_t>(s.tv_sec) * 1000000 + s.tv_usec, stamps[i]) << "the picture's capture time";
      EXPECT_LT(s.tv_usec, 1000000u);
    }
  });
}

TEST(Writer, FrameRateWithoutAConfiguredOneIs25) {
  in_child([] {
    WriterRig rig(0);
    rig.hand(rig.lent_[0], 100, IVIDEO_P_FRAME, 1);
    rig.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].av.framerate, 25);
  });
}

// After a live frame-rate change (the video thread sets the live rate) the
// pictures are described with the new rate, not the configured one.
TEST(Writer, FrameRateFollowsALiveChange) {
  in_child([] {
    WriterRig rig(25000);
    rig.hand(rig.lent_[0], 100, IVIDEO_P_FRAME, 1);
    live_framerate.store(10);
    rig.hand(rig.lent_[1], 100, IVIDEO_P_FRAME, 1);
    rig.stop();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].av.framerate, 25);
    EXPECT_EQ(seen[1].av.framerate, 10);
  });
}

TEST(Writer, AFailedPutEndsTheThreadWithFailure) {
  in_child([] {
    WriterRig rig(25000);
    refuse = true;  // the library stores nothing: the put gives a negative result
    testing::internal::CaptureStderr();
    rig.hand(rig.lent_[0], 100, IVIDEO_P_FRAME, 1);
    const int64_t end = qel_mono_ms() + 10000;
    while (!gblGetQuit() && qel_mono_ms() < end) usleep(1000);
    EXPECT_EQ(rig.stop(), THREAD_FAILURE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("put encoded data to mmnp failed, putlen=-3"), std::string::npos) << err;
  });
}

TEST(Writer, UdpDestinationRecordsReachTheLibrary) {
  in_child([] {
    WriterRig rig(25000);
    const Qel_Mmnp_Params& live = rig.qmn_->params;
    rig.destination(5000, "127.0.0.2");
    rig.passes();
    EXPECT_STREQ(live.ip, "127.0.0.2");
    EXPECT_EQ(live.udp_port, 5000);

    struct Case {
      int32_t port;
      const char* ip;
    } ignored[] = {{-1, "127.0.0.9"}, {5001, "127.0.0.999"}, {70000, "127.0.0.3"}, {5002, "localhost"}};
    for (const Case& c : ignored) {
      rig.destination(c.port, c.ip);
      rig.passes();
      EXPECT_STREQ(live.ip, "127.0.0.2") << c.ip;
      EXPECT_EQ(live.udp_port, 5000) << c.port;
    }
    rig.destination(0, "239.0.0.1");
    rig.passes();
    EXPECT_STREQ(live.ip, "239.0.0.1");
    EXPECT_EQ(live.udp_port, 0);
    EXPECT_EQ(rig.stop(), THREAD_SUCCESS);
  });
}

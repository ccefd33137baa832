// The reading of the two live-change FIFOs and the encoder records the video
// thread fills: driven on a real non-blocking pipe, one write per record as
// the supervisor writes them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encode_vga_h264/video_thread.h"
#include "encode_vga_h264/writer_thread.h"

namespace {

class Pipe {
 public:
  Pipe() {
    // Non-blocking, so that a poll of the empty pipe returns instead of hanging the test. The
    // write end stays open too, which makes an empty pipe read as "nothing yet" and not as end of
    // file.
    EXPECT_EQ(pipe2(fd_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  ~Pipe() {
    close(fd_[0]);
    close(fd_[1]);
  }
  int rd() const { return fd_[0]; }
  // The :: is needed because this method hides the system call of the same name. The length check
  // makes sure that the whole record went in with one write.
  void write(const void* p, size_t n) { ASSERT_EQ(::write(fd_[1], p, n), static_cast<ssize_t>(n)); }
  void write(const std::vector<unsigned char>& v) { write(v.data(), v.size()); }

 private:
  int fd_[2] = {-1, -1};
};

std::vector<unsigned char> video_msg(int32_t type, int32_t kbps, int32_t fps, int32_t idr) {
  std::vector<unsigned char> v(FIFO_M2S_VIDEO_LEN);
  // The record is encoded as type 512 and its type at byte 4 is overwritten afterwards. A message
  // of another type thus still carries well-formed parameters, and its type alone can be the
  // reason it is dropped.
  DynamicParam p = dynamicparam_make(kbps, fps, idr);
  fifo_m2s_encode(v.data(), v.size(), FIFO_M2S_MAGIC_QELF, 512, &p);
  memcpy(v.data() + 4, &type, 4);
  return v;
}

std::vector<unsigned char> dest_rec(int32_t port, const char* ip, int32_t iframe) {
  dynamic_params d = dynamic_params_make(port, ip, iframe);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&d);
  return std::vector<unsigned char>(p, p + sizeof d);
}

}  // namespace

TEST(VideoFifo, WholeRecordsOneAtATimeEvenWhenQueuedTogether) {
  Pipe pipe;
  std::vector<unsigned char> both = video_msg(512, 3000, 0, 0);
  std::vector<unsigned char> second = video_msg(512, 0, 15, 50);
  both.insert(both.end(), second.begin(), second.end());
  // Both records go in with one write, 88 bytes. The first poll has to take 44 and leave the other
  // 44 for the second.
  pipe.write(both);
  DynamicParam p;
  ASSERT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_PARAMS);
  EXPECT_EQ(p.videobitrate, 3000);
  // The 0 comes out just as it was sent; the poll does not fill in a value for it.
  EXPECT_EQ(p.videofps, 0);
  ASSERT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_PARAMS);
  EXPECT_EQ(p.videofps, 15);
  EXPECT_EQ(p.videoidrinterval, 50);
  EXPECT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_EMPTY);
}

TEST(VideoFifo, BadWritesAreDroppedAndTheNextRecordCountsAgain) {
  std::vector<unsigned char> good = video_msg(512, 0, 30, 0);
  std::vector<unsigned char> badSize = good;
  badSize[8] = 40;
  std::vector<unsigned char> badTail = good;
  badTail[30] = 1;
  // With the good record behind them 56 bytes are queued. A read of 44 takes the 12 odd bytes and
  // the first 32 of the record, and the remaining 12 are what the expected line reports as
  // dropped.
  std::vector<unsigned char> oddThenGood(12, 0x5A);
  oddThenGood.insert(oddThenGood.end(), good.begin(), good.end());
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* line;
  } cases[] = {
      {"type 256 (overlay reload) of 8 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 8),
       nullptr},
      {"type 256 with parameters", video_msg(256, 0, 15, 0), "Invalid Fifo Message(type=256), readlen=44, just drop\n"},
      {"short record", std::vector<unsigned char>(good.begin(), good.begin() + 20), "short message of 20 bytes"},
      {"6 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 6), "short message of 6 bytes"},
      {"wrong size field", badSize, "malformed message (size 40)"},
      {"non-zero reserved bytes", badTail, "malformed message"},
      {"12 odd bytes with a record queued behind", oddThenGood, "dropped 12 more bytes"},
  };
  // The first case: an 8-byte header of type 256.
  int32_t t256 = 256;
  memcpy(cases[0].bytes.data() + 4, &t256, 4);
  cases[0].line = "Invalid Fifo Message(type=256), readlen=8, just drop\n";

  for (Case& c : cases) {
    Pipe pipe;
    pipe.write(c.bytes);
    DynamicParam p;
    // A pattern no record would hold, so the size check below shows that a dropped message left p
    // untouched.
    memset(&p, 0x77, sizeof p);
    testing::internal::CaptureStdout();
    EXPECT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_DROPPED) << c.what;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(p.size, 0x77777777) << c.what << ": nothing handed out";
    // The pipe must be empty after one drop: any bytes left over would be read as the start of the
    // next record.
    EXPECT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_EMPTY) << c.what;
    pipe.write(good);
    ASSERT_EQ(video_fifo_poll(pipe.rd(), &p), VIDEO_FIFO_PARAMS) << c.what << ": back in step";
    EXPECT_EQ(p.videofps, 30);
  }
}

TEST(WriterFifo, DestinationRecordsAreCheckedBeforeTheyCount) {
  std::vector<unsigned char> unterminated = dest_rec(5000, "", 0);
  // The address field starts at byte 4 and is 16 bytes long. Filling all of it leaves no
  // terminating zero, so reading it as a string would run on into the next field.
  memset(unterminated.data() + 4, '1', 16);
  struct Case {
    std::vector<unsigned char> bytes;
    int result;
  } cases[] = {
      {dest_rec(5000, "127.0.0.2", 7), WRITER_FIFO_DEST},
      {dest_rec(0, "239.1.1.1", 0), WRITER_FIFO_DEST},
      {dest_rec(65535, "10.0.0.1", 0), WRITER_FIFO_DEST},
      {dest_rec(-1, "not an address", 50), WRITER_FIFO_NO_CHANGE},
      {dest_rec(65536, "10.0.0.1", 0), WRITER_FIFO_DROPPED},
      {dest_rec(-2, "10.0.0.1", 0), WRITER_FIFO_DROPPED},
      {dest_rec(5000, "", 0), WRITER_FIFO_DROPPED},
      {dest_rec(5000, "10.0.0", 0), WRITER_FIFO_DROPPED},
      {dest_rec(5000, "256.0.0.1", 0), WRITER_FIFO_DROPPED},
      {dest_rec(5000, "host.example", 0), WRITER_FIFO_DROPPED},
      {dest_rec(5000, "10.0.0.1; reboot", 0), WRITER_FIFO_DROPPED},
      {unterminated, WRITER_FIFO_DROPPED},
      {std::vector<unsigned char>(12, 1), WRITER_FIFO_DROPPED},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    Pipe pipe;
    pipe.write(cases[i].bytes);
    dynamic_params d;
    memset(&d, 0, sizeof d);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writer_fifo_poll(pipe.rd(), &d), cases[i].result) << "case " << i;
    std::string out = testing::internal::GetCapturedStdout();
    // A dropped record must leave a warning in the output, since the result code alone would not
    // show up in a log.
    if (cases[i].result == WRITER_FIFO_DROPPED) {
      EXPECT_NE(out.find("Warning"), std::string::npos) << "case " << i;
    }
    if (cases[i].result == WRITER_FIFO_DEST) {
      dynamic_params want;
      memcpy(&want, cases[i].bytes.data(), sizeof want);
      EXPECT_EQ(d.port, want.port);
      EXPECT_STREQ(d.ip, want.ip);
    }
  }
}

TEST(WriterFifo, OnlyTheIframeLineForPortMinusOne) {
  Pipe pipe;
  pipe.write(dest_rec(-1, "", 50));
  dynamic_params d;
  testing::internal::CaptureStdout();
  EXPECT_EQ(writer_fifo_poll(pipe.rd(), &d), WRITER_FIFO_NO_CHANGE);
  // Equality shows that this is the whole output: the empty address that comes with port -1 draws
  // no warning.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "dynamic_params.iframe = 50\n");
}

TEST(WriterFifo, AnOddWriteDoesNotShiftLaterRecords) {
  Pipe pipe;
  dynamic_params d;
  std::vector<unsigned char> odd(12, 7);
  std::vector<unsigned char> good = dest_rec(6000, "192.168.1.20", 0);
  // Alone: a short read.
  pipe.write(odd);
  testing::internal::CaptureStdout();
  EXPECT_EQ(writer_fifo_poll(pipe.rd(), &d), WRITER_FIFO_DROPPED);
  // With records queued behind it: those go too, and are reported.
  pipe.write(odd);
  pipe.write(good);
  pipe.write(good);
  // 60 bytes are queued: 12 odd and two records of 24. The read of 24 takes the odd bytes and half
  // of the first record, which leaves the 36 bytes named in the report.
  EXPECT_EQ(writer_fifo_poll(pipe.rd(), &d), WRITER_FIFO_DROPPED);
  EXPECT_EQ(writer_fifo_poll(pipe.rd(), &d), WRITER_FIFO_EMPTY);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dropped with 36 bytes behind it"), std::string::npos) << out;
  pipe.write(good);
  // Once the pipe has been emptied, the next write starts on a record boundary and is read
  // correctly again.
  ASSERT_EQ(writer_fifo_poll(pipe.rd(), &d), WRITER_FIFO_DEST);
  EXPECT_EQ(d.port, 6000);
  EXPECT_STREQ(d.ip, "192.168.1.20");
}

TEST(VideoRecords, CreationAndDynamicRecords) {
  // videoCbr 0 turns rate control off and leaves the maximum at 0; 1 and -1 both give the storage
  // preset, 2 the user-defined one. The maximum is 2 * (bitRate + 300000), so 2000000 gives
  // 4600000 and 300000 gives 1200000. In the last row even adding 300000 would overflow, so the
  // bit rate itself is expected.
  struct Case {
    int cbr, bitRate;
    int preset, maxBitRate;
  } cases[] = {
      {0, 2000000, IVIDEO_NONE, 0},
      {1, 2000000, IVIDEO_STORAGE, 4600000},
      {-1, 2000000, IVIDEO_STORAGE, 4600000},
      {2, 300000, IVIDEO_USER_DEFINED, 1200000},
      // Doubling would overflow the 32-bit field: left undoubled.
      {1, 1500000000, IVIDEO_STORAGE, 1500300000},
      {1, 2147483647, IVIDEO_STORAGE, 2147483647},
  };
  for (const Case& c : cases) {
    VideoEnv env{};
    env.videoCbr = c.cbr;
    env.videoBitRate = c.bitRate;
    env.imageWidth = 1920;
    env.imageHeight = 1080;
    // Already in thousandths of a frame per second, so the value is copied into the record without
    // scaling.
    env.videoFrameRate = 25000;
    env.intraFrameInterval = 50;
    VIDENC1_Params p;
    video_fill_params(&env, &p);
    EXPECT_EQ(p.rateControlPreset, c.preset) << c.cbr;
    EXPECT_EQ(p.maxBitRate, c.maxBitRate) << c.bitRate;
    EXPECT_EQ(p.encodingPreset, XDM_HIGH_SPEED);
    EXPECT_EQ(p.maxWidth, 1920);
    EXPECT_EQ(p.maxHeight, 1080);
    EXPECT_EQ(p.maxFrameRate, 85000);
    EXPECT_EQ(p.inputChromaFormat, XDM_YUV_420SP);
    EXPECT_EQ(p.reconChromaFormat, XDM_YUV_420SP);

    IH264VENC_DynamicParams d;
    video_fill_dynparams(&env, &d);
    // The size must be that of the extended record, for the codec to look at the fields behind the
    // base part.
    EXPECT_EQ(d.videncDynamicParams.size, 212);
    EXPECT_EQ(d.videncDynamicParams.targetBitRate, c.bitRate);
    EXPECT_EQ(d.videncDynamicParams.refFrameRate, 25000);
    EXPECT_EQ(d.videncDynamicParams.targetFrameRate, 25000);
    EXPECT_EQ(d.videncDynamicParams.intraFrameInterval, 0);
    EXPECT_EQ(d.videncDynamicParams.interFrameInterval, 0);
    int32_t idr;
    // The env's intraFrameInterval ends up here, at byte 116 of the extension, while the base
    // field of the same name stays 0.
    memcpy(&idr, reinterpret_cast<const unsigned char*>(&d) + 116, 4);
    EXPECT_EQ(idr, 50);
  }
}

/*
 * Drives the library's C interface from create to close and compares result codes, object fields
 * and printed lines with fixed expectations. Most tests build a record with params(), hand it to
 * Obj, which creates the object and closes it at scope end, and push frames or options through its
 * helpers. The tests also read and set the object's fields directly, so a change of its layout
 * reaches them. The log level belongs to the process, not to an object: create sets it, and it
 * carries over from one test to the next. Standard output is captured in many places, and
 * GoogleTest allows one capture at a time, so captures must not nest.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libsrc/demand_server.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/qmn_log.h"

namespace {

// Fields not set here stay zero, so audio is off, the URL is empty and a packet mode of 0 leaves
// the choice of packager to create. Tests that need more change the returned copy before creating
// the object.
Qel_Mmnp_Params params(int network_type) {
  Qel_Mmnp_Params p{};
  p.size = QEL_MMNP_PARAMS_SIZE;
  p.network_type = network_type;
  strcpy(p.ip, "239.1.1.1");
  p.udp_port = 1234;
  p.samplerate = 48000;
  p.fps = 25;
  return p;
}

// The object, created with standard output captured (create prints its banner).
struct Obj {
  // Opens and ends its own capture, so an Obj must not be built while a test holds one open; the
  // same goes for the destructor.
  explicit Obj(const Qel_Mmnp_Params& p) {
    testing::internal::CaptureStdout();
    o = qel_mmnp_create(&p);
    testing::internal::GetCapturedStdout();
  }
  ~Obj() {
    testing::internal::CaptureStdout();
    // A failed create leaves a null pointer here, which close accepts with result 0.
    qel_mmnp_close(o);
    testing::internal::GetCapturedStdout();
  }
  // The frame's bytes live only until the call returns. A length of 0 makes an empty vector, whose
  // data pointer may be null.
  int put(int type, int len = 100) {
    std::vector<unsigned char> f(len, 1);
    Qel_Mmnp_AvData av{};
    av.size = QEL_MMNP_AVDATA_SIZE;
    av.type = type;
    av.data = f.data();
    av.len = len;
    return qel_mmnp_putdata_tolib(o, &av);
  }
  // Unlike put, this leaves the frame record's size field at zero; the channel record carries its
  // size.
  int put2(int ch, int sub, int type = 6) {
    std::vector<unsigned char> f(100, 1);
    Qel_Mmnp_AvData av{};
    av.type = type;
    av.data = f.data();
    av.len = 100;
    Qel_Mmnp_Channel c{};
    c.size = sizeof c;
    c.channel = ch;
    c.subchannel = sub;
    return qel_mmnp_putdata_tolib2(o, &av, &c);
  }
  // The option gets the address of this parameter, so a value the library writes back is lost.
  // Tests that read a value back call qel_mmnp_setopt with their own variable.
  int set_int(int option, int v, int len = 4) { return qel_mmnp_setopt(o, option, &v, len); }
  Qel_Mmnp_Object* o;
};

// The log macros expand inside this function, which is why the expected lines carry this source
// file's name and log_line(). One call runs at most one macro.
std::string log_line(unsigned bit, int err) {
  testing::internal::CaptureStdout();
  // Set after the capture has begun, since opening the capture makes system calls that could
  // change errno before the error macro reads it.
  errno = err;
  // No newline in this format: the error line goes on with a colon, the errno text and its own
  // line end.
  if (bit == QMN_LOG_ERROR) QMN_ERR("ring %d", 7);
  if (bit == QMN_LOG_WARNING) QMN_WARN("ring %d\n", 7);
  if (bit == QMN_LOG_INFO) QMN_INFO("ring %d\n", 7);
  if (bit == QMN_LOG_DEBUG) QMN_DEBUG("ring %d\n", 7);
  return testing::internal::GetCapturedStdout();
}

TEST(MmnpLog, LevelsMasksAndLineFormats) {
  Obj obj(params(QEL_MMNP_NET_UDP));  // create sets level 2
  int level = -1;
  EXPECT_EQ(qel_mmnp_getopt(nullptr, QEL_MMNP_OPT_GETLOGLEVEL, &level, 4), 0);
  EXPECT_EQ(level, 2);
  std::string err = log_line(QMN_LOG_ERROR, ENOENT);
  EXPECT_EQ(err.rfind("[Qmn_Error]: qel_mmnp_test.cpp:", 0), 0u) << err;
  EXPECT_NE(err.find(":log_line(): ring 7:No such file or directory\n"), std::string::npos) << err;
  EXPECT_EQ(log_line(QMN_LOG_WARNING, 0), "");

  // The mask has as many low bits set as the level: 3 gives binary 111, which is 7, and 6 gives
  // 63. Levels are held to 0 through 32, so -3 reads back as 0 and 40 as 32, where every bit is
  // set.
  struct { int set; int reported; unsigned mask; } cases[] = {
      {0, 0, 0}, {-3, 0, 0}, {3, 3, 7}, {6, 6, 63}, {32, 32, 0xFFFFFFFFu}, {40, 32, 0xFFFFFFFFu},
  };
  for (auto& c : cases) {
    int v = c.set;
    EXPECT_EQ(qel_mmnp_setopt(nullptr, QEL_MMNP_OPT_LOGLEVEL, &v, 4), 0);
    EXPECT_EQ(qel_mmnp_getopt(nullptr, QEL_MMNP_OPT_GETLOGLEVEL, &level, 4), 0);
    EXPECT_EQ(level, c.reported) << c.set;
    EXPECT_EQ(qmngbl.mask.load(), c.mask) << c.set;
  }
  int v = 0;
  qel_mmnp_setopt(nullptr, QEL_MMNP_OPT_LOGLEVEL, &v, 4);
  EXPECT_EQ(log_line(QMN_LOG_ERROR, EIO), "");  // level 0 silences even errors
  v = 5;
  EXPECT_EQ(qel_mmnp_setopt(nullptr, QEL_MMNP_OPT_LOGLEVEL, &v, 2), 0);  // other lengths: nothing
  EXPECT_EQ(qmngbl.mask.load(), 0u);
  v = 5;
  // Level 5 lets warnings, information and debug lines through, so the prefix of each can be
  // checked.
  qel_mmnp_setopt(nullptr, QEL_MMNP_OPT_LOGLEVEL, &v, 4);
  EXPECT_EQ(log_line(QMN_LOG_WARNING, 0).rfind("<Qmn_Warning>: qel_mmnp_test.cpp:", 0), 0u);
  EXPECT_EQ(log_line(QMN_LOG_INFO, 0), "Qmn_Info: ring 7\n");
  EXPECT_EQ(log_line(QMN_LOG_DEBUG, 0), "__Qmn_Debug__: ring 7\n");
  // A wrong length is an error when reading the level, while setting it with the same length
  // returned 0 and changed nothing.
  EXPECT_EQ(qel_mmnp_getopt(nullptr, QEL_MMNP_OPT_GETLOGLEVEL, &level, 2), 3);
}

TEST(Mmnp, CreateChoosesThePackagerAndCopiesTheRecord) {
  // With mode 0 the network type picks the packager, and unknown types such as 9 and -1 fall to
  // raw. Type 4 takes the caller's mode instead; an unknown mode, 77, stays in the record while
  // the ring itself works as raw.
  struct { int net; int mode; int want; } cases[] = {
      {6, 0, QEL_MMNP_PACK_C1}, {8, 0, QEL_MMNP_PACK_RAW}, {3, 0, QEL_MMNP_PACK_TS}, {0, 0, QEL_MMNP_PACK_TS},
      {5, 0, QEL_MMNP_PACK_TS}, {7, 0, QEL_MMNP_PACK_RAW}, {9, 0, QEL_MMNP_PACK_RAW}, {-1, 0, QEL_MMNP_PACK_RAW},
      {4, 3, QEL_MMNP_PACK_C1}, {4, 1, QEL_MMNP_PACK_RAW}, {4, 77, 77},
  };
  for (auto& c : cases) {
    Qel_Mmnp_Params p = params(c.net);
    p.packet_mode = c.mode;
    Obj obj(p);
    ASSERT_NE(obj.o, nullptr);
    EXPECT_EQ(obj.o->params.packet_mode, c.want) << c.net << "/" << c.mode;
    // Type 7 keeps its frames in channel 0's video ring, not in the object's own ring.
    Qel_Ring_Buffer* r = c.net == 7 ? obj.o->prtspchannel[0]->video_ring : obj.o->ring;
    EXPECT_EQ(r->mode, c.want == 77 ? QEL_MMNP_PACK_RAW : c.want);
    EXPECT_GT(obj.put(6), 0) << c.net;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel_mmnp_create(nullptr), nullptr);
  testing::internal::GetCapturedStdout();

  Qel_Mmnp_Params p = params(8);
  // Text that fills its field is cut so that a terminator fits: 255 characters of URL and 15 of
  // address remain.
  memset(p.url, 'u', sizeof p.url);  // no terminator
  memset(p.ip, '1', sizeof p.ip);
  Obj a(p);
  EXPECT_EQ(strlen(a.o->params.url), 255u);
  EXPECT_EQ(strlen(a.o->params.ip), 15u);
  p = params(8);
  const std::string long_url = "rtmp://server/app/" + std::string(300, 'k');
  p.long_url = long_url.c_str();
  Obj b(p);
  ASSERT_NE(b.o->params.long_url, nullptr);
  // The pointers must differ: the object holds its own copy, so the caller's string need not
  // outlive create.
  EXPECT_NE(b.o->params.long_url, long_url.c_str());
  EXPECT_EQ(std::string(b.o->params.long_url), long_url);
  // The record still points to the long URL, but a filled short URL wins and the object keeps no
  // long one.
  strcpy(p.url, "rtmp://short");
  Obj c(p);
  EXPECT_EQ(c.o->params.long_url, nullptr);
}

TEST(Mmnp, PutsAndTheirResults) {
  Qel_Mmnp_Params with_audio = params(QEL_MMNP_NET_UDP);
  with_audio.audio_enable = 1;
  Obj udp(with_audio);
  EXPECT_EQ(qel_mmnp_putdata_tolib(nullptr, nullptr), -1);
  EXPECT_EQ(qel_mmnp_putdata_tolib(udp.o, nullptr), -3);
  EXPECT_EQ(udp.put(600), -2);
  // The result counts packaged bytes, not input bytes: 300 bytes of audio need two transport
  // stream packets of 188 bytes, 376 in all. The 100-byte video frame further down fits in one and
  // gives 188.
  EXPECT_EQ(udp.put(256, 300), 376);
  EXPECT_EQ(udp.put(260), -3);  // G.711 is not in the TS programme
  testing::internal::CaptureStdout();
  EXPECT_EQ(udp.put(6, 0), -3);
  testing::internal::GetCapturedStdout();

  // Audio off: the TS programme has no AAC stream to take the frame.
  Obj udp_no_audio(params(QEL_MMNP_NET_UDP));
  testing::internal::CaptureStdout();
  EXPECT_EQ(udp_no_audio.put(256, 300), -3);
  // Matched letter for letter, so rewording the library's message means changing this text too.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("strame Type[15] is not register"), std::string::npos);
  EXPECT_EQ(udp_no_audio.put(6), 188);

  Qel_Mmnp_Params p = params(QEL_MMNP_NET_RTSP);
  Obj no_audio(p);
  EXPECT_EQ(no_audio.put(6), 100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(no_audio.put(256), -3);
  testing::internal::GetCapturedStdout();
  p.audio_enable = 1;
  Obj audio(p);
  EXPECT_EQ(audio.put(256), 100);
  Qel_Ring_Buffer* ar = audio.o->prtspchannel[0]->audio_ring;
  EXPECT_EQ(ar->end - ar->start, QEL_RING_AUDIO_SIZE);
  // After the channels are gone (the monitor frees them after an RTSP run).
  RtspChannel* ch0 = audio.o->prtspchannel[0];
  // Emptying the slot passes the channel to the test, which must free it itself, since close can
  // no longer find it.
  audio.o->prtspchannel[0] = nullptr;
  EXPECT_EQ(audio.put(6), -12);
  _mmnp_rtspchannel_free(ch0);
}

TEST(Mmnp, SubChannelPutsGiveNegatedErrors) {
  Obj c1(params(QEL_MMNP_NET_C1));
  Obj udp(params(QEL_MMNP_NET_UDP));
  Obj rtsp(params(QEL_MMNP_NET_RTSP));
  EXPECT_EQ(qel_mmnp_putdata_tolib2(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qel_mmnp_putdata_tolib2(c1.o, nullptr, nullptr), -3);
  // The count of 2 bounds both indices: channel 1 with subchannel 1 is accepted, while an index of
  // 2 in either place gives -7.
  EXPECT_EQ(c1.set_int(QEL_MMNP_OPT_SUBCHANNELS, 2), 0);
  // A set want_sign asks just for a positive result, because the size depends on the packager.
  // Negative indices give -3, and a non-zero index on UDP gives -5. RTSP takes channels 0 to 31
  // with subchannel 0; channel 5 is in range but was not added, hence -12 instead of -7.
  struct { Obj* obj; int ch, sub, want_sign; int want; } cases[] = {
      {&c1, -1, 0, 0, -3},  {&c1, 0, -1, 0, -3}, {&udp, 1, 0, 0, -5}, {&udp, 0, 1, 0, -5},
      {&c1, 2, 0, 0, -7},   {&c1, 0, 2, 0, -7},  {&c1, 1, 1, 1, 0},   {&c1, 0, 1, 1, 0},
      {&c1, 0, 0, 1, 0},    {&udp, 0, 0, 1, 0},  {&rtsp, 0, 0, 1, 0}, {&rtsp, 32, 0, 0, -7},
      {&rtsp, 0, 1, 0, -7}, {&rtsp, 5, 0, 0, -12},
  };
  for (auto& c : cases) {
    int r = c.obj->put2(c.ch, c.sub);
    if (c.want_sign)
      EXPECT_GT(r, 0) << c.ch << "," << c.sub;
    else
      EXPECT_EQ(r, c.want) << c.ch << "," << c.sub;
  }
  EXPECT_NE(c1.o->subring[1][1], nullptr);
  EXPECT_EQ(c1.o->subring[1][1]->mode, QEL_MMNP_PACK_C1);
}

TEST(Mmnp, OptionsAndTheirResultCodes) {
  Obj udp(params(QEL_MMNP_NET_UDP));
  Obj tcp(params(QEL_MMNP_NET_TCP));
  Obj rtsp(params(QEL_MMNP_NET_RTSP));
  int v = 0;
  EXPECT_EQ(qel_mmnp_setopt(nullptr, QEL_MMNP_OPT_SAMPLERATE, &v, 4), 1);
  EXPECT_EQ(qel_mmnp_getopt(nullptr, QEL_MMNP_OPT_RTSPURL, &v, 4), 1);
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_SAMPLERATE, nullptr, 4), 3);
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_SAMPLERATE, &v, 0), 3);
  EXPECT_EQ(qel_mmnp_getopt(udp.o, QEL_MMNP_OPT_STATUS, &v, 0), 3);
  // Unknown options return 0, so a caller cannot tell them from success.
  for (int unknown : {1, 4, 9, 99}) EXPECT_EQ(qel_mmnp_setopt(udp.o, unknown, &v, 4), 0) << unknown;
  for (int unknown : {3, 5, 7, 99}) EXPECT_EQ(qel_mmnp_getopt(udp.o, unknown, &v, 4), 0) << unknown;

  // 5: UDP destination, types 0 to 4 only, unchanged when equal.
  Qel_Mmnp_UdpDest d{};
  d.size = sizeof d;
  strcpy(d.ip, "239.1.1.1");
  d.port = 1234;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d), 0);
  d.port = 5000;
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d), 0);
  memset(d.ip, '9', sizeof d.ip);  // unterminated text: 15 characters are taken
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d), 0);
  EXPECT_EQ(qel_mmnp_setopt(tcp.o, QEL_MMNP_OPT_UDPDEST, &d, sizeof d), 0);
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_UDPDEST, &d, 20), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(udp.o->params.ip), std::string(15, '9'));
  EXPECT_EQ(udp.o->params.udp_port, 5000);
  // The TCP object returned 0 as well, yet kept its address: the result does not show whether the
  // destination was taken.
  EXPECT_EQ(std::string(tcp.o->params.ip), "239.1.1.1");

  // 6, 7, 8, 10, 11, 12
  EXPECT_EQ(udp.set_int(QEL_MMNP_OPT_SAMPLERATE, 44100), 0);
  v = 0;
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_GETSAMPLERATE, &v, 4), 0);
  EXPECT_EQ(v, 44100);
  // Starts at -1 so that the 0 read back must have been written by the option.
  v = -1;
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_CONNNUM, &v, 4), 0);
  EXPECT_EQ(v, 0);
  // A frame rate must fit 16 bits, so 70000 is refused instead of wrapping to 4464. The rows run
  // in order on one object, and the checks after the loop rely on the last accepted values, 30
  // frames per second and 3 subchannels.
  struct { int option, value, len, result; } cases[] = {
      {QEL_MMNP_OPT_FRAMERATE, 30, 4, 0}, {QEL_MMNP_OPT_FRAMERATE, 0, 4, 3}, {QEL_MMNP_OPT_FRAMERATE, 30, 3, 3},
      {QEL_MMNP_OPT_FRAMERATE, 70000, 4, 3}, {QEL_MMNP_OPT_SUBCHANNELS, 0, 4, 0}, {QEL_MMNP_OPT_SUBCHANNELS, 5, 4, 6},
      {QEL_MMNP_OPT_SUBCHANNELS, 3, 2, 0}, {QEL_MMNP_OPT_SUBCHANNELS, 3, 1, 3}, {QEL_MMNP_OPT_GETFRAMERATE, 0, 3, 3},
  };
  for (auto& c : cases) EXPECT_EQ(udp.set_int(c.option, c.value, c.len), c.result) << c.option << "=" << c.value;
  EXPECT_EQ(udp.o->subchannels, 3);
  // Cleared first because the option then fills just two of the four bytes; on a little-endian
  // machine the whole integer reads 30.
  v = 0;
  EXPECT_EQ(qel_mmnp_setopt(udp.o, QEL_MMNP_OPT_GETFRAMERATE, &v, 2), 0);
  EXPECT_EQ(v, 30);

  // 9: RTSP channel 0's URL.
  char url[256];
  EXPECT_EQ(qel_mmnp_getopt(udp.o, QEL_MMNP_OPT_RTSPURL, url, sizeof url), 3);
  // The filler shows that an empty URL is still written out with its terminator.
  memset(url, 'x', sizeof url);
  EXPECT_EQ(qel_mmnp_getopt(rtsp.o, QEL_MMNP_OPT_RTSPURL, url, sizeof url), 0);
  EXPECT_STREQ(url, "");
  strcpy(rtsp.o->prtspchannel[0]->url, "rtsp://10.0.0.2:8554/live");
  // The URL has 25 characters, so a buffer of 25 has no room for the terminator and 26 is the
  // smallest that works.
  EXPECT_EQ(qel_mmnp_getopt(rtsp.o, QEL_MMNP_OPT_RTSPURL, url, 25), 4);
  EXPECT_EQ(qel_mmnp_getopt(rtsp.o, QEL_MMNP_OPT_RTSPURL, url, 26), 0);
  EXPECT_STREQ(url, "rtsp://10.0.0.2:8554/live");

  // 13 to 15: added RTSP channels (no RTSP server runs here, so adding fails
  // with 11 and the channel stays).
  Qel_Mmnp_RtspChannelParams rc{};
  rc.size = sizeof rc;
  // A channel of -1 asks for a free slot. Slot 0 was filled by create, so this one lands in slot
  // 1.
  rc.channel = -1;
  rc.params = params(QEL_MMNP_NET_RTSP);
  rc.params.video_enable = 1;
  rc.params.audio_enable = 1;
  rc.params.fps = 0;
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, 1072), 3);
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, sizeof rc), 11);
  ASSERT_NE(rtsp.o->prtspchannel[1], nullptr);
  EXPECT_EQ(rtsp.o->prtspchannel[1]->env.fps, 25);
  EXPECT_EQ(rtsp.o->prtspchannel[1]->env.channels, 2);
  EXPECT_EQ(rtsp.o->prtspchannel[1]->audio_ring->end - rtsp.o->prtspchannel[1]->audio_ring->start, 0x28000);
  rc.channel = 1;
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, sizeof rc), 10);
  rc.channel = 32;
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, sizeof rc), 7);
  rc.channel = -1;
  // Thirty more channels fill slots 2 to 31. With the table full, the next request for a free slot
  // gives 9, whereas naming a taken slot gave 10 and one past the end 7.
  for (int i = 2; i < 32; i++) qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, sizeof rc);
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_ADDRTSPCHANNEL, &rc, sizeof rc), 9);
  EXPECT_EQ(rtsp.put2(31, 0), 100);

  // The size here goes into the record, while the length argument stays correct, so the 1072 row
  // shows that the record's own size is checked too. Channel 32 gives 3 with these options, not
  // the 7 that adding it gave.
  struct { int option, channel, fps, rate, size, result; } ch[] = {
      {QEL_MMNP_OPT_CHANNELFRAMERATE, 1, 15, 0, static_cast<int>(sizeof rc), 0},
      {QEL_MMNP_OPT_CHANNELFRAMERATE, 1, 0, 0, static_cast<int>(sizeof rc), 3},
      {QEL_MMNP_OPT_CHANNELFRAMERATE, 32, 15, 0, static_cast<int>(sizeof rc), 3},
      {QEL_MMNP_OPT_CHANNELFRAMERATE, 1, 15, 0, 1072, 3},
      {QEL_MMNP_OPT_CHANNELSAMPLERATE, 2, 0, 32000, static_cast<int>(sizeof rc), 0},
      {QEL_MMNP_OPT_CHANNELSAMPLERATE, 0, 0, 16000, static_cast<int>(sizeof rc), 0},
      {QEL_MMNP_OPT_CHANNELSAMPLERATE, 3, 0, -1, static_cast<int>(sizeof rc), 3},
  };
  for (auto& c : ch) {
    rc.size = c.size;
    rc.channel = c.channel;
    rc.params.fps = static_cast<uint16_t>(c.fps);
    rc.params.samplerate = c.rate;
    EXPECT_EQ(qel_mmnp_setopt(rtsp.o, c.option, &rc, sizeof rc), c.result) << c.option << " ch " << c.channel;
  }
  EXPECT_EQ(rtsp.o->prtspchannel[1]->env.fps, 15);
  EXPECT_EQ(rtsp.o->prtspchannel[2]->params.samplerate, 32000);
  // Setting channel 0's sample rate also changes the object's own record; channel 2's change went
  // to that channel's record.
  EXPECT_EQ(rtsp.o->params.samplerate, 16000);
  // A missing channel: 7.
  RtspChannel* c5 = rtsp.o->prtspchannel[5];
  rtsp.o->prtspchannel[5] = nullptr;
  rc.size = sizeof rc;
  rc.channel = 5;
  rc.params.fps = 10;
  EXPECT_EQ(qel_mmnp_setopt(rtsp.o, QEL_MMNP_OPT_CHANNELFRAMERATE, &rc, sizeof rc), 7);
  _mmnp_rtspchannel_free(c5);

  // 16: the RTMP status.
  Obj rtmp(params(QEL_MMNP_NET_RTMP));
  // Set by hand, as no RTMP connection is made in this test.
  rtmp.o->rtmp_connected = 1;
  rtmp.o->rtmp_bytes_sent = 4096;
  Qel_Mmnp_Status st;
  memset(&st, 0x55, sizeof st);
  // One byte short of the 284-byte status record is already refused.
  EXPECT_EQ(qel_mmnp_getopt(rtmp.o, QEL_MMNP_OPT_STATUS, &st, 283), 3);
  EXPECT_EQ(qel_mmnp_getopt(rtmp.o, QEL_MMNP_OPT_STATUS, &st, sizeof st), 0);
  EXPECT_EQ(st.size, 284);
  EXPECT_EQ(st.connected, 1);
  EXPECT_EQ(st.bytes_sent, 4096u);
  EXPECT_EQ(qel_mmnp_getopt(udp.o, QEL_MMNP_OPT_STATUS, &st, sizeof st), 0);
  EXPECT_EQ(st.connected, 0);
}

TEST(Mmnp, StartStopCloseAndTheMonitor) {
  EXPECT_EQ(qel_mmnp_start(nullptr), -2);
  EXPECT_EQ(qel_mmnp_stop(nullptr), 1);
  EXPECT_EQ(qel_mmnp_close(nullptr), 0);

  // One capture spans the whole run, so this test handles raw object pointers; Obj would try to
  // open a second capture.
  testing::internal::CaptureStdout();
  // Any free port for the demand service: the host's 8066 may be in use.
  const uint16_t demand_port = qmn_demand_port.exchange(0);
  Qel_Mmnp_Params p = params(QEL_MMNP_NET_UDP);
  Qel_Mmnp_Object* o = qel_mmnp_create(&p);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(qel_mmnp_start(o), 0);
  // The monitor state reads 1 while the run is on and 2 after stop. A second start during the run
  // is refused with -3.
  EXPECT_EQ(o->monitor_state.load(), 1);
  EXPECT_EQ(qel_mmnp_start(o), -3);
  EXPECT_EQ(qel_mmnp_stop(o), 0);
  EXPECT_EQ(o->monitor_state.load(), 2);
  int level = 0;
  qel_mmnp_getopt(nullptr, QEL_MMNP_OPT_GETLOGLEVEL, &level, 4);
  // Create had set level 2, so a run raises the level for the whole process.
  EXPECT_EQ(level, 6);
  // Stopping an object that is no longer running gives the same 1 as a null object.
  EXPECT_EQ(qel_mmnp_stop(o), 1);
  EXPECT_EQ(qel_mmnp_close(o), 0);

  // A sender ended the run (stop flag set, monitor not yet joined): close
  // still joins the monitor before it frees the object.
  o = qel_mmnp_create(&p);
  ASSERT_EQ(qel_mmnp_start(o), 0);
  o->stop_flag = 1;
  EXPECT_EQ(qel_mmnp_close(o), 0);

  // Close without stop stops and joins; RTSP channels left are freed.
  p = params(QEL_MMNP_NET_RTSP);
  p.audio_enable = 1;
  o = qel_mmnp_create(&p);
  ASSERT_EQ(qel_mmnp_start(o), 0);
  EXPECT_EQ(qel_mmnp_close(o), 0);
  std::string out = testing::internal::GetCapturedStdout();
  qmn_demand_port = demand_port;
  EXPECT_NE(out.find("MMNP lib builded @ "), std::string::npos);
  EXPECT_NE(out.find(". Default log level=2 \n"), std::string::npos);
  EXPECT_NE(out.find("__Qmn_Debug__: 2.Stop Qmn, Listen Thread return 0\n"), std::string::npos);
}

}  // namespace

/*
 * Builds message, status and FIFO records with the production helpers and compares them, at chosen
 * offsets, with bytes written out by hand. The sample functions fill a record, image_of turns it
 * into bytes, and the table in the first test lists the expected pieces. The later tests cover the
 * receiving side: message codes, the header check, the slot lookup, and decoders that must take a
 * whole record or leave their output alone. The expected bytes are little-endian while the records
 * are copied as they lie in memory, so the comparison needs a little-endian host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/fifo_records.h"
#include "common/msghead.h"
#include "common/slave_info.h"
#include "common/status_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the object as it lies in memory, padding included, so T has to be trivially copyable. A
// compiler or packing change that moves a field shows up here as a wrong size or offset.
template <class T>
Bytes image_of(const T& rec) {
  Bytes b(sizeof rec);
  std::memcpy(b.data(), &rec, sizeof rec);
  return b;
}
// Takes a length of its own, which lets a case expect just the first 127 characters of a longer
// text.
Bytes raw(const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  return Bytes(c, c + n);
}
// Shifts the value apart instead of copying it, so the expected bytes don't depend on the host:
// 0xFFFE becomes FE FF.
Bytes le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// Leaves out the terminating NUL; a case that cares about it lists the zero bytes as a separate
// piece.
Bytes txt(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The parentheses matter: with braces this would be a two-byte vector holding n and v.
Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// One expected piece of an image: the bytes in want have to start at off. Bytes that no piece
// covers are not compared.
struct At {
  std::size_t off;
  Bytes want;
};
// The image is built while the table is set up; size is its full length and is checked before the
// pieces are.
struct ImageCase {
  const char* name;
  Bytes image;
  std::size_t size;
  std::vector<At> at;
};

// Starts from the init function, which supplies the length words and the zeros that the table
// expects, and then sets the fields. Major and minor numbers differ within each pair, so two
// swapped fields would be noticed.
qelstatus sample_status() {
  qelstatus st;
  qelstatus_init(&st);
  st.bdinfo.IPAddr = 0x0A01A8C0;  // 192.168.1.10 in network order
  st.bdinfo.IPMask = 0x00FFFFFF;
  st.bdinfo.GateIP = 0x0101A8C0;
  const std::uint8_t mac[6] = {0x30, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(st.bdinfo.mac, mac, 6);
  std::strcpy(st.bdinfo.name, "encoder-7");
  st.bdinfo.boardtype = 3;
  st.bdinfo.appbase_major = 4;
  st.bdinfo.appbase_minor = 9;
  // A negative number shows that the field is 16 bits wide and signed: -2 is expected as FE FF at
  // offset 76.
  st.bdinfo.kernel_major = -2;
  st.bdinfo.kernel_minor = 17;
  st.bdinfo.app_major = 6;
  st.bdinfo.app_minor = 2;
  st.bdinfo.serialnum = 20140310;
  st.networking.ipaddr = 0x0101A8C0;
  st.networking.port = 1234;
  st.networking.sendtype = 5;
  st.peripheral.type = 24;
  st.peripheral.width = 1920;
  st.peripheral.height = 1080;
  st.peripheral.interface = 256;
  st.peripheral.samplerate = 48000;
  st.videosetting.cbr = 1;
  st.videosetting.framerate = 30;
  // Expected as a 16-bit value at offset 146, right behind the single byte at 145 that carries the
  // frame rate of 30.
  st.videosetting.kbps = 4000;
  st.videosetting.iinterval = 60;
  st.videosetting.videowidth = 1280;
  st.videosetting.videoheight = 720;
  st.videosetting.video = 1;
  st.audiosetting.fixed = AUDIOSETTING_FIXED;
  st.audiosetting.kbps = 128;
  st.audiosetting.samplerate = 44100;
  st.audiosetting.mode = 1;
  st.videoquality.lum = 80;
  return st;
}

// Like sample_status, but for the flat record of 32-bit values; the fields not set here have to
// stay zero from the init function.
devstatus sample_devstatus() {
  devstatus ds;
  devstatus_init(&ds);
  ds.poweron = 42;
  // Expected as 0xFFFFFFFD at offset 8, the 32-bit form of -3.
  ds.report_c = -3;
  ds.kbps = 2000;
  ds.framerate = 25;
  ds.iinterval = 50;
  ds.audio_kbps = 96;
  ds.audio_hz = 48000;
  // Four different bytes with the top bit set, so a wrong byte order or a narrowed field can't go
  // unnoticed.
  ds.cpu_total = 0x89ABCDEF;
  ds.cpu_used = 1000;
  ds.cpu_load = 512;
  ds.mem_total = 253000;
  ds.mem_used = 100000;
  ds.mem_load = 395;
  return ds;
}

// Sets just the URL part. Bytes 4 to 247 must still hold the 0x08 fill that the init function
// leaves, which shows that setting the URL doesn't spill into the slots before it.
slavestatus sample_slavestatus() {
  slavestatus ss;
  slavestatus_init(&ss);
  ss.fullurl = slaveinfo_fullurl_make("rtsp://192.168.1.10:554/live");
  return ss;
}

// The buffer is filled with 0xEE first, so a byte the encoder counts but doesn't write differs
// from the expected zero. The image is then cut to the returned length; a refused message returns
// 0 and fails the size check.
Bytes fifo_image(const char* magic, std::int32_t type, const DynamicParam* p) {
  Bytes b(64, 0xEE);
  b.resize(fifo_m2s_encode(b.data(), b.size(), magic, type, p));
  return b;
}

}  // namespace

// Every record is built the way its writer builds it and its bytes are
// compared at the offsets the peers read.
TEST(Records, ByteImagesAtDocumentedOffsets) {
  // 207 characters, more than the text field takes: 127 are kept from offset 12 on, and the
  // terminator lands at 12 + 127 = 139.
  const std::string long_url = "rtsp://" + std::string(200, 'x');
  const DynamicParam live = dynamicparam_make(3000, 25, 50);
  // In the qelstatus image each part opens with its own length, and the lengths chain the offsets:
  // 4 + 88 = 92, + 28 = 120, + 16 = 136, + 28 = 164, + 16 = 180, + 12 = 192, and 8 zero bytes
  // bring it to 200. A field added to one part moves all the parts behind it, and peers reading at
  // fixed offsets would then read the wrong bytes.
  const std::vector<ImageCase> cases = {
      {"msghead request", image_of(msghead_make(QEL_RQ_CH0_VIDEOSETTING)), 4, {{0, txt("qel\x16")}}},
      {"msghead reply", image_of(msghead_make(qel_reply_code(QEL_RQ_GETSTATUS))), 4, {{0, txt("qel\xE6")}}},
      {"msghead netext reply", image_of(msghead_make(qel_reply_code(QEL_RQ_GETNETEXT))), 4,
       {{3, {0xFF}}}},
      {"qelstatus as peers read it", image_of(sample_status()), 200,
       {{0, le32(200)}, {4, le32(88)}, {8, {192, 168, 1, 10}}, {12, {255, 255, 255, 0}},
        {16, {192, 168, 1, 1}}, {20, fill(8, 0)}, {28, {0x30, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {34, fill(2, 0)}, {36, txt("encoder-7")}, {68, le32(3)}, {72, fill(2, 0)}, {74, {4, 9}},
        {76, le16(0xFFFE)}, {78, le16(17)}, {80, le16(6)}, {82, le16(2)}, {84, le32(20140310)},
        {88, fill(4, 0)},
        {92, le32(28)}, {96, {192, 168, 1, 1}}, {100, le16(1234)}, {102, le16(5)}, {104, fill(16, 0)},
        {120, le32(16)}, {124, le16(24)}, {126, le16(1920)}, {128, le16(1080)}, {130, le16(256)},
        {132, le32(48000)},
        {136, le32(28)}, {140, {0, 0, 0, 1, 0, 30}}, {146, le16(4000)}, {148, le32(60)},
        {152, le32(1280)}, {156, le32(720)}, {160, le32(1)},
        {164, le32(16)}, {168, {0, 2}}, {170, le16(128)}, {172, le32(44100)}, {176, le32(1)},
        {180, le32(12)}, {184, le16(0)}, {186, le16(80)}, {188, fill(4, 0)},
        {192, fill(8, 0)}}},
      {"devstatus", image_of(sample_devstatus()), 80,
       {{0, le32(80)}, {4, le32(42)}, {8, le32(0xFFFFFFFD)}, {12, fill(4, 0)}, {24, le32(2000)},
        {28, le32(25)}, {32, le32(50)}, {36, le32(96)}, {40, le32(48000)}, {44, le32(0x89ABCDEF)},
        {48, le32(1000)}, {52, le32(512)}, {56, le32(253000)}, {60, le32(100000)}, {64, le32(395)},
        {68, fill(12, 0)}}},
      {"slavestatus with the URL", image_of(sample_slavestatus()), 388,
       {{0, le32(388)}, {4, fill(8, 0x08)}, {12, fill(236, 0x08)}, {248, {0x67, 'b', 'a', 0}},
        {252, le32(140)}, {256, fill(4, 0)}, {260, txt("rtsp://192.168.1.10:554/live")},
        {288, fill(100, 0)}}},
      {"SLAVEINFO_FULLURL cut to 127", image_of(slaveinfo_fullurl_make(long_url.c_str())), 140,
       {{0, {0x67, 'b', 'a', 0}}, {4, le32(140)}, {8, fill(4, 0)}, {12, raw(long_url.data(), 127)},
        {139, {0}}}},
      {"slavereport", image_of(slavereport{20, 7, 8, -1, 4000, 30, 60}), 20,
       {{0, le32(20)}, {4, le32(7)}, {8, le32(8)}, {12, le16(0xFFFF)}, {14, le16(4000)},
        {16, le16(30)}, {18, le16(60)}}},
      {"live video change", fifo_image(FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &live), 44,
       {{0, txt("qelf")}, {4, le32(512)}, {8, le32(36)}, {12, le32(3000)}, {16, le32(25)},
        {20, le32(50)}, {24, fill(20, 0)}}},
      {"overlay reload", fifo_image(FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD, nullptr), 8,
       {{0, txt("qelh")}, {4, le32(256)}}},
      {"UDP destination", image_of(dynamic_params_make(5000, "239.1.1.255", 0)), 24,
       {{0, le32(5000)}, {4, txt("239.1.1.255")}, {15, fill(5, 0)}, {20, le32(0)}}},
      {"no destination, I-frame only", image_of(dynamic_params_make(DYNAMIC_PARAMS_NO_PORT, nullptr, 50)), 24,
       {{0, le32(0xFFFFFFFF)}, {4, fill(16, 0)}, {20, le32(50)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrong size ends the test here, because the offsets below mean nothing in a record of
    // another length.
    ASSERT_EQ(c.image.size(), c.size);
    for (const auto& a : c.at) {
      // Has to come before the comparison, which would otherwise form iterators past the end of
      // the image.
      ASSERT_LE(a.off + a.want.size(), c.image.size()) << "offset " << a.off;
      EXPECT_EQ(Bytes(c.image.begin() + a.off, c.image.begin() + a.off + a.want.size()), a.want)
          << "offset " << a.off;
    }
  }
}

// Every reply code is its request code plus one, and no code value carries
// two names.
TEST(Records, CodesPairAndAreUnique) {
  // The last pair names the same code twice: QEL_RQ_GETNETEXT is 0xFF, and one more would not fit
  // in a byte, so its reply carries the request code itself.
  const std::pair<std::uint8_t, std::uint8_t> rq_rs[] = {
      {QEL_RQ_GETBOARDTIME, QEL_RS_GETBOARDTIME}, {QEL_RQ_GETOSD, QEL_RS_GETOSD},
      {QEL_RQ_GETSAVESET, QEL_RS_GETSAVESET},     {QEL_RQ_GETSERIAL, QEL_RS_GETSERIAL},
      {QEL_RQ_TEXTQUERY, QEL_RS_TEXTQUERY},       {QEL_RQ_GETADVCONFIG, QEL_RS_GETADVCONFIG},
      {QEL_RQ_GETRECORDTIME, QEL_RS_GETRECORDTIME}, {QEL_RQ_GETIFSTATUS, QEL_RS_GETIFSTATUS},
      {QEL_RQ_GETPOWERONTIME, QEL_RS_GETPOWERONTIME}, {QEL_RQ_GETEVENTS, QEL_RS_GETEVENTS},
      {QEL_RQ_GETI2CREG, QEL_RS_GETI2CREG},       {QEL_RQ_GETSPIREG, QEL_RS_GETSPIREG},
      {QEL_RQ_GETDEVSTATUS, QEL_RS_GETDEVSTATUS}, {QEL_RQ_GETSLAVESTATUS, QEL_RS_GETSLAVESTATUS},
      {QEL_RQ_GETUPTIME, QEL_RS_GETUPTIME},       {QEL_RQ_BROADCAST, QEL_RS_BROADCAST},
      {QEL_RQ_GETSTATUS, QEL_RS_GETSTATUS},       {QEL_RQ_GETVIDEODIM, QEL_RS_GETVIDEODIM},
      {QEL_RQ_GETCUSTOMSTD, QEL_RS_GETCUSTOMSTD}, {QEL_RQ_CONNECTION, QEL_RS_CONNECTION},
      {QEL_RQ_GETUSERDATA, QEL_RS_GETUSERDATA},   {QEL_RQ_GETNETEXT, QEL_RQ_GETNETEXT},
  };
  for (const auto& p : rq_rs) EXPECT_EQ(qel_reply_code(p.first), p.second) << int(p.first);

  // Kept by hand, so a new code is checked for clashes once it is added here. Reply codes are
  // listed too, because a new request could land on the reply of its neighbour.
  const std::uint8_t all[] = {
      QEL_RQ_CH0_VIDEOENABLE, QEL_RQ_CH0_VIDEODISABLE, QEL_RQ_CH0_VIDEOSETTING, QEL_RQ_SETDYNAMICPARAM,
      QEL_RQ_CH0_AUDIOENABLE, QEL_RQ_CH0_AUDIODISABLE, QEL_RQ_CH0_AUDIOSETTING, QEL_RQ_SETBOARDTIME,
      QEL_RQ_GETBOARDTIME, QEL_RS_GETBOARDTIME, QEL_RQ_SETOSD, QEL_RQ_GETOSD, QEL_RS_GETOSD,
      QEL_RQ_SETSAVESET, QEL_RQ_GETSAVESET, QEL_RS_GETSAVESET, QEL_RQ_SETSERIAL, QEL_RQ_GETSERIAL,
      QEL_RS_GETSERIAL, QEL_RQ_TEXTCMD, QEL_RQ_TEXTQUERY, QEL_RS_TEXTQUERY, QEL_RQ_SETADVCONFIG,
      QEL_RQ_GETADVCONFIG, QEL_RS_GETADVCONFIG, QEL_RQ_GETRECORDTIME, QEL_RS_GETRECORDTIME,
      QEL_RQ_GETIFSTATUS, QEL_RS_GETIFSTATUS, QEL_RQ_GETPOWERONTIME, QEL_RS_GETPOWERONTIME,
      QEL_RQ_GETEVENTS, QEL_RS_GETEVENTS, QEL_RQ_SETI2CREG, QEL_RQ_GETI2CREG, QEL_RS_GETI2CREG,
      QEL_RQ_SETSPIREG, QEL_RQ_GETSPIREG, QEL_RS_GETSPIREG, QEL_RQ_GETDEVSTATUS, QEL_RS_GETDEVSTATUS,
      QEL_RQ_GETSLAVESTATUS, QEL_RS_GETSLAVESTATUS, QEL_RQ_GETUPTIME, QEL_RS_GETUPTIME,
      QEL_RQ_BROADCAST, QEL_RS_BROADCAST, QEL_RQ_SETBDINFO, QEL_RQ_GETSTATUS, QEL_RS_GETSTATUS,
      QEL_RQ_RESTARTCMD, QEL_RQ_SETDEFAULT, QEL_RQ_SETNETWORK, QEL_RQ_SETPERIPHERAL,
      QEL_RQ_SETVIDEOQUALITY, QEL_RQ_SETAUDIOVOLUME, QEL_RQ_SETBOARDCONF, QEL_RQ_GETVIDEODIM,
      QEL_RS_GETVIDEODIM, QEL_RQ_SETVIDEODIM, QEL_RQ_SETCUSTOMSTD, QEL_RQ_GETCUSTOMSTD,
      QEL_RS_GETCUSTOMSTD, QEL_RQ_CONNECTION, QEL_RS_CONNECTION, QEL_RQ_SETSERIALDATA,
      QEL_RQ_SETUSERPARAMS, QEL_RQ_SETUSERDATA, QEL_RQ_GETUSERDATA, QEL_RS_GETUSERDATA,
      QEL_RQ_GETNETEXT,
  };
  std::set<std::uint8_t> seen;
  // insert reports false when the value is already in the set. The cast to int prints the code as
  // a number instead of a character.
  for (std::uint8_t c : all) EXPECT_TRUE(seen.insert(c).second) << "code 0x" << std::hex << int(c);
}

TEST(Records, HeaderNeedsMagicAndCode) {
  // Bytes behind the fourth are accepted, since a body may follow the header. The magic is
  // case-sensitive, and three bytes are too few because the code is missing.
  struct { const char* bytes; std::size_t len; bool ok; } cases[] = {
      {"qel\xE5", 4, true}, {"qel\xE5xyz", 7, true}, {"qel", 3, false},
      {"qem\xE5", 4, false}, {"QEL\xE5", 4, false}, {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(msghead_valid(c.bytes, c.len), c.ok) << c.len;
  EXPECT_FALSE(msghead_valid(nullptr, 4));
}

// A FIFO message counts only when it is whole; what follows it is left for
// the next record.
TEST(Records, FifoMessagesAreTakenOnlyWhole) {
  const DynamicParam live = dynamicparam_make(3000, 0, 0);
  Bytes video(FIFO_M2S_VIDEO_LEN);
  ASSERT_EQ(fifo_m2s_encode(video.data(), video.size(), FIFO_M2S_MAGIC_QELH, FIFO_M2S_DYNAMIC_PARAMS, &live),
            44u);
  Bytes osd(8);
  ASSERT_EQ(fifo_m2s_encode(osd.data(), osd.size(), FIFO_M2S_MAGIC_QELH, FIFO_M2S_OSD_RELOAD, nullptr), 8u);
  // Two messages back to back, 44 + 8 = 52 bytes, as a single read can deliver them.
  Bytes both = video;
  both.insert(both.end(), osd.begin(), osd.end());

  struct { const char* name; Bytes in; std::size_t want; std::int32_t type; } cases[] = {
      {"whole video message", video, 44, 512},
      {"video message one byte short", Bytes(video.begin(), video.end() - 1), 0, 0},
      {"header only of a video message", Bytes(video.begin(), video.begin() + 8), 0, 0},
      {"overlay reload", osd, 8, 256},
      {"seven bytes", Bytes(osd.begin(), osd.end() - 1), 0, 0},
      {"two messages in one read", both, 44, 512},
      {"nothing", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with values that no message here carries, so a decoder that writes before
    // it has checked the length is caught.
    Fifo_M2S_Msg head{{'x', 'x', 'x', 'x'}, -7};
    DynamicParam got = dynamicparam_make(-1, -1, -1);
    EXPECT_EQ(fifo_m2s_record_len(c.in.data(), c.in.size()), c.want);
    // The decoder has to consume exactly what fifo_m2s_record_len announced; a caller that moves
    // on by either number then stays in step.
    ASSERT_EQ(fifo_m2s_decode(c.in.data(), c.in.size(), &head, &got), c.want);
    if (c.want == 0) {
      EXPECT_EQ(head.type, -7);  // untouched
      EXPECT_EQ(got.videobitrate, -1);
      continue;
    }
    EXPECT_EQ(head.type, c.type);
    EXPECT_TRUE(fifo_m2s_magic_is(head, FIFO_M2S_MAGIC_QELH));
    EXPECT_FALSE(fifo_m2s_magic_is(head, FIFO_M2S_MAGIC_QELF));
    // An overlay message carries no parameters, so the -1 from above must survive even though the
    // decoding succeeded.
    EXPECT_EQ(got.videobitrate, c.type == 512 ? 3000 : -1);
  }
  // The second message of a read is found behind the first.
  EXPECT_EQ(fifo_m2s_record_len(both.data() + 44, both.size() - 44), 8u);
  // A live message needs its parameters and the room for them.
  Bytes small(43);
  // One byte less than the 44 needed gives 0, not a shortened message.
  EXPECT_EQ(fifo_m2s_encode(small.data(), small.size(), FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, &live), 0u);
  // This buffer is large enough, so the 0 can come only from the missing parameters.
  EXPECT_EQ(fifo_m2s_encode(video.data(), video.size(), FIFO_M2S_MAGIC_QELF, FIFO_M2S_DYNAMIC_PARAMS, nullptr),
            0u);
}

TEST(Records, DestinationRecordIsWholeAndTerminated) {
  dynamic_params full = dynamic_params_make(5000, "10.0.0.7", 0);
  // Overwrites the terminator as well. The 16-byte field then holds 16 nines, and the decoder has
  // to give back 15 of them and a NUL.
  std::memset(full.ip, '9', sizeof full.ip);  // a sender that fills the text field
  struct { const char* name; Bytes in; std::size_t want; const char* ip; } cases[] = {
      {"whole", image_of(dynamic_params_make(5000, "10.0.0.7", 3)), 24, "10.0.0.7"},
      {"twelve bytes", Bytes(12, 0), 0, nullptr},
      {"23 bytes", Bytes(23, 0), 0, nullptr},
      {"unterminated text", image_of(full), 24, "999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port of -9 tells a refused record from a decoded one: it must stay when the input is
    // short and become 5000 when the record is whole.
    dynamic_params out = dynamic_params_make(-9, "old", -9);
    ASSERT_EQ(dynamic_params_decode(c.in.data(), c.in.size(), &out), c.want);
    if (c.ip) {
      EXPECT_STREQ(out.ip, c.ip);
      EXPECT_EQ(out.port, 5000);
    } else {
      EXPECT_EQ(out.port, -9);
    }
  }
  // Over-long address text is cut to what fits with its terminator.
  EXPECT_STREQ(dynamic_params_make(1, "1234567890123456789", 0).ip, "123456789012345");
}

// The tag and length pairs the supervisor accepts from info2master, and
// where it keeps each one.
TEST(Records, SlaveInfoTagsAndSlots) {
  // The offsets follow from the lengths: 12 + 32 = 44, + 32 = 76, + 20 = 96, and so on up to 248 +
  // 140 = 388, the size of slavestatus. Tag 8 is accepted but has no place in the record, hence
  // -1. A known tag with another length is refused, as 7 with 100 shows; the offset in a refused
  // row is not looked at.
  struct { std::uint32_t k, length; int offset; bool accepted; } cases[] = {
      {0, 32, 12, true},  {1, 32, 44, true},   {2, 20, 76, true},  {3, 32, 96, true},
      {4, 32, 128, true}, {5, 32, 160, true},  {6, 56, 192, true}, {7, 140, 248, true},
      {8, 48, -1, true},  {7, 100, 0, false},  {2, 32, 0, false},  {9, 32, 0, false},
  };
  for (const auto& c : cases) {
    const SlaveInfo_Slot* s = slaveinfo_find(SLAVEINFO_TAG_BASE + c.k, c.length);
    ASSERT_EQ(s != nullptr, c.accepted) << "k=" << c.k << " length=" << c.length;
    if (!s) continue;
    EXPECT_EQ(s->offset, c.offset) << "k=" << c.k;
    // Skips the slot without a place, whose -1 would turn into a huge number in the unsigned sum
    // below.
    if (c.offset >= 0) {
      EXPECT_LE(std::size_t(c.offset) + c.length, sizeof(slavestatus));
    }
  }
  // Stored low byte first this is 0x67, 'b', 'a', 0, the bytes expected at offset 248 of the
  // slavestatus image.
  EXPECT_EQ(SLAVEINFO_FULLURL, 0x00616267u);
  EXPECT_EQ(slaveinfo_find(0x67626100, 140), nullptr);  // byte-swapped tag
}

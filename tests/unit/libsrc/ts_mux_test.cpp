/*
 * Packs made-up and real access units with the transport stream muxer and reads the resulting
 * 188-byte packets back field by field. Mux holds one configuration and one muxer state, so
 * successive packs on it share continuity counters and the count towards the next tables; a test
 * that needs fresh counters makes a new Mux. parse and pes_pts decode packets independently of the
 * muxer's own code. The last test goes through the publishing object and its ring instead, then
 * hands the collected stream to ffprobe and GStreamer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libsrc/frame_pack.h"
#include "libsrc/frame_ring.h"
#include "libsrc/mmnp_object.h"
#include "libsrc/qel_mmnp.h"
#include "libsrc/ts_mux.h"
#include "support/temp_dir.h"
#include "support/test_media.h"

namespace {

// A parsed transport stream packet.
struct TsPacket {
  int pid;
  bool start;
  int cc;
  int af_len = -1;  // adaptation field length, -1 without
  bool has_pcr = false;
  uint64_t pcr_base = 0;
  // Points into the buffer given to parse, so it is valid only as long as that buffer is.
  const unsigned char* payload = nullptr;
  int payload_len = 0;
};

// Expects 188 readable bytes at p and does not check the sync byte; callers that care test p[0]
// themselves.
TsPacket parse(const unsigned char* p) {
  TsPacket t;
  t.pid = ((p[1] & 0x1F) << 8) | p[2];
  t.start = p[1] & 0x40;
  t.cc = p[3] & 0x0F;
  int k = 4;
  if (p[3] & 0x20) {
    t.af_len = p[4];
    // The flags byte p[5] exists only when the adaptation field is longer than 0; at length 0 that
    // position already belongs to the payload.
    if (t.af_len > 0 && (p[5] & 0x10)) {
      t.has_pcr = true;
      // The PCR base has 33 bits: 32 in p[6] to p[9] and the lowest in the top bit of p[10]. The
      // 27 MHz extension after it is ignored.
      t.pcr_base = (uint64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
    }
    // The length byte does not count itself, hence 5 and not 4. A field of 7 puts the payload at
    // offset 12 and leaves 176 bytes.
    k = 5 + t.af_len;
  }
  t.payload = p + k;
  t.payload_len = 188 - k;
  return t;
}

// Joins the 33-bit PTS from its pieces of 3, 8, 7, 8 and 7 bits, dropping the marker bits between
// them. h is the start of a PES header that carries a PTS; the flag saying so in h[7] is not
// looked at here.
uint64_t pes_pts(const unsigned char* h) {
  return (uint64_t{h[9] & 0x0Eu} << 29) | (h[10] << 22) | ((h[11] >> 1) << 15) | (h[12] << 7) | (h[13] >> 1);
}

struct Mux {
  explicit Mux(bool audio = true) {
    qel_pack_ts_config(&cfg, audio);
    qelts_params p{};
    p.size = sizeof p;
    p.config = &cfg;
    EXPECT_EQ(QelTS_init(&ts, &p), 1);
  }
  // Packs one access unit of len bytes 0xAB and returns the packets written, or an empty vector if
  // the muxer refuses. The buffer is sized with QelTS_max_output and then cut to the returned
  // length, which must also agree with OutputTSLength on a refusal.
  std::vector<unsigned char> pack(int len, int type, int flag, unsigned sec = 1, unsigned usec = 0) {
    std::vector<unsigned char> au(len, 0xAB), out(QelTS_max_output(len));
    qelts_params p{};
    p.size = sizeof p;
    p.config = &cfg;
    p.pBuffer_for_Access_Unit = au.data();
    p.length_of_Access_Unit = len;
    p.stream_Type = type;
    p.second = sec;
    p.usecond = usec;
    p.tspackets = out.data();
    p.flag = flag;
    int n = QelTS_package(&ts, &p);
    EXPECT_EQ(n, p.OutputTSLength);
    out.resize(n > 0 ? n : 0);
    return out;
  }
  qelts_config cfg;
  QelTS_state ts;
};

TEST(TsMux, PatOfTheLibraryProgrammeIsExact) {
  Mux m;
  auto out = m.pack(1000, STREAM_TYPE_H264, FLAG_VIDEO_IDR);
  const unsigned char want[] = {0x47, 0x40, 0x00, 0x30, 0x01, 0x00, 0x00, 0x00, 0xB0, 0x0D, 0xFF, 0xFF,
                                0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x42, 0xE9, 0x15, 0x28, 0x84};
  ASSERT_GE(out.size(), 188u);
  EXPECT_EQ(0, memcmp(out.data(), want, sizeof want));
  // Whatever follows the section in its packet must be 0xFF stuffing.
  for (size_t i = sizeof want; i < 188; i++) ASSERT_EQ(out[i], 0xFF) << i;
}

TEST(TsMux, PmtCarriesItsTextInOnePrivateDescriptorAndAacOnlyWithAudio) {
 for (bool audio : {true, false}) {
  SCOPED_TRACE(audio ? "with audio" : "without audio");
  Mux m(audio);
  auto out = m.pack(100, STREAM_TYPE_H264, FLAG_VIDEO_IDR);
  // The PAT takes the first packet, so the PMT starts at 188. The 6 bytes skipped are the 4-byte
  // header and a 2-byte adaptation field.
  const unsigned char* s = out.data() + 188 + 6;  // pointer field, then the section
  ASSERT_EQ(s[0], 0x00);
  s++;
  ASSERT_EQ(s[0], 0x02);
  // Counts the bytes after the length field itself, CRC included, so the whole section is 3 +
  // section_len bytes.
  const int section_len = ((s[1] & 0x0F) << 8) | s[2];
  const int pcr_pid = ((s[8] & 0x1F) << 8) | s[9];
  const int info_len = ((s[10] & 0x0F) << 8) | s[11];
  EXPECT_EQ(pcr_pid, 100);
  // 2 bytes of tag and length plus 22 of text.
  ASSERT_EQ(info_len, 24);
  EXPECT_EQ(s[12], 0xFE);  // user private tag
  EXPECT_EQ(s[13], 22);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 14), 22), "create by qelvanta 000");
  const unsigned char* es = s + 12 + info_len;
  EXPECT_EQ(es[0], 27);
  EXPECT_EQ(((es[1] & 0x1F) << 8) | es[2], 100);
  if (audio) {
    EXPECT_EQ(es[5], 15);
    EXPECT_EQ(((es[6] & 0x1F) << 8) | es[7], 102);
  }
  const int streams = audio ? 2 : 1;
  // Each stream entry is 5 bytes when it has no descriptors of its own. With audio the section is
  // 12 + 24 + 10 + 4 = 50 bytes, so section_len is 47; without audio it is 42.
  EXPECT_EQ(es + 5 * streams + 4, s + 3 + section_len);  // the streams, then the CRC ends the section
  // The section's CRC, checked bit by bit as a demultiplexer does (CRC-32 of
  // MPEG-2 systems: polynomial 0x04C11DB7, start 0xFFFFFFFF, MSB first): over
  // the whole section with its CRC the register ends at 0.
  uint32_t reg = 0xFFFFFFFF;
  for (int i = 0; i < 3 + section_len; i++)
    for (int b = 7; b >= 0; b--) {
      const bool top = ((reg >> 31) ^ (s[i] >> b)) & 1;
      reg = (reg << 1) ^ (top ? 0x04C11DB7u : 0);
    }
  EXPECT_EQ(reg, 0u);
  // A programme without audio takes no AAC frame.
  testing::internal::CaptureStdout();
  // The key frame above has just brought the tables, so the audio result is the two AAC packets
  // alone.
  EXPECT_EQ(m.pack(300, STREAM_TYPE_AAC_ADTS, FLAG_SPEECH).size(), audio ? 376u : 0u);
  testing::internal::GetCapturedStdout();
 }
}

TEST(TsMux, AacFrameIsOneAudioPesInTwoPackets) {
  Mux m;
  auto out = m.pack(300, STREAM_TYPE_AAC_ADTS, FLAG_SPEECH);
  // 300 bytes and a 14-byte PES header make 314, split as 176 + 138.
  ASSERT_EQ(out.size(), 376u);
  TsPacket a = parse(out.data()), b = parse(out.data() + 188);
  EXPECT_EQ(a.pid, 102);
  EXPECT_TRUE(a.start);
  EXPECT_EQ(a.af_len, 7);
  EXPECT_TRUE(a.has_pcr);
  EXPECT_EQ(a.payload_len, 176);
  EXPECT_EQ(a.payload[3], 0xC0);  // an audio stream id
  // The PES length leaves out its first 6 bytes: 300 of data + 3 of flags and header length + 5 of
  // PTS.
  EXPECT_EQ((a.payload[4] << 8) | a.payload[5], 308);
  EXPECT_FALSE(b.start);
  // Stuffing fills the last packet: 188 - 4 - 1 - 45 leaves the remaining 138 bytes.
  EXPECT_EQ(b.af_len, 45);
  EXPECT_EQ(b.payload_len, 138);
  EXPECT_EQ(b.cc, (a.cc + 1) & 15);
}

TEST(TsMux, LargeAccessUnitIsCutIntoPesOf65500) {
  Mux m;
  auto out = m.pack(70000, STREAM_TYPE_H264, FLAG_VIDEO, 100000, 500000);
  ASSERT_EQ(out.size() % 188, 0u);
  int starts = 0, pcrs = 0, es_bytes = 0;
  std::vector<int> pes_sizes;
  for (size_t i = 0; i < out.size(); i += 188) {
    TsPacket t = parse(out.data() + i);
    ASSERT_EQ(t.pid, 100);
    pcrs += t.has_pcr;
    if (t.start) {
      starts++;
      const bool first = starts == 1;
      // Only the first PES of an access unit carries a PTS, so its header is 14 bytes; the
      // continuation has the bare 9.
      EXPECT_EQ(t.payload[7], first ? 0x80 : 0x00);
      int hl = first ? 14 : 9;
      if (first) {
        // 100000.5 s at 45 kHz is 4500022500; less 2^32 that is 205055204, and doubling gives the
        // 90 kHz value.
        EXPECT_EQ(pes_pts(t.payload), 410110408u);  // t = 4500022500 in 32 bits, doubled
        EXPECT_EQ(t.pcr_base, 410110408u);
      }
      pes_sizes.push_back(t.payload_len - hl);
    } else {
      pes_sizes.back() += t.payload_len;
    }
    es_bytes += t.payload_len;
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(pcrs, 1);
  EXPECT_EQ(pes_sizes, (std::vector<int>{65500, 4500}));
  EXPECT_EQ(es_bytes, 70000 + 14 + 9);
}

TEST(TsMux, TablesComeWithKeyFramesAndEvery101stCallWithCountingCounters) {
  Mux m;
  auto first = m.pack(50, STREAM_TYPE_H264, FLAG_VIDEO_IDR);
  EXPECT_EQ(parse(first.data()).pid, 0);
  EXPECT_EQ(parse(first.data() + 188).pid, 66);
  int calls_since = 0, tables = 1, expect_cc = 1;
  for (int i = 0; i < 250; i++) {
    // Audio and video calls are mixed to show that the interval counts calls of either kind.
    auto out = m.pack(50, i % 3 ? STREAM_TYPE_H264 : STREAM_TYPE_AAC_ADTS, i % 3 ? FLAG_VIDEO : FLAG_SPEECH);
    calls_since++;
    if (parse(out.data()).pid == 0) {
      EXPECT_EQ(calls_since, 101);
      // PAT and PMT count on their own PIDs, one step per set of tables. The key frame's set used
      // 0, so the next must carry 1.
      EXPECT_EQ(parse(out.data()).cc, expect_cc);
      EXPECT_EQ(parse(out.data() + 188).cc, expect_cc);
      expect_cc++;
      tables++;
      calls_since = 0;
    }
  }
  // One set from the key frame, then one at calls 101 and 202 of the loop; the next would come at
  // 303.
  EXPECT_EQ(tables, 3);
}

TEST(TsMux, RefusesWhatTheProgrammeOrTheCallDoesNotAllow) {
  Mux m;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.pack(100, 138, FLAG_SPEECH).size(), 0u);
  std::string text = testing::internal::GetCapturedStdout();
  // Matched byte for byte, so the spelling and the blank before the newline are part of what is
  // checked.
  EXPECT_NE(text.find("strame Type[138] is not register in this channel[0] \n"), std::string::npos);

  unsigned char byte = 0, out[752];
  qelts_params p{};
  p.size = sizeof p;
  p.config = &m.cfg;
  p.stream_Type = STREAM_TYPE_H264;
  p.pBuffer_for_Access_Unit = &byte;
  p.length_of_Access_Unit = 1;
  p.tspackets = out;
  struct { const char* what; void (*spoil)(qelts_params*); } cases[] = {
      {"empty unit", [](qelts_params* q) { q->length_of_Access_Unit = 0; }},
      {"null unit", [](qelts_params* q) { q->pBuffer_for_Access_Unit = nullptr; }},
      {"null output", [](qelts_params* q) { q->tspackets = nullptr; }},
      {"channel 1", [](qelts_params* q) { q->channel_id = 1; }},
      {"channel -1", [](qelts_params* q) { q->channel_id = -1; }},
      {"size", [](qelts_params* q) { q->size = 44; }},
  };
  // Results are gathered and compared after the capture ends; a failed expectation inside it would
  // have its message swallowed with the muxer's output.
  std::vector<int> got;
  testing::internal::CaptureStdout();
  for (auto& c : cases) {
    qelts_params q = p;
    c.spoil(&q);
    got.push_back(QelTS_package(&m.ts, &q));
  }
  // The unspoiled call must succeed with one packet, which shows that each refusal above came from
  // the one field changed.
  qelts_params q = p;
  got.push_back(QelTS_package(&m.ts, &q));
  // A zeroed state that has not been through QelTS_init is refused too.
  QelTS_state fresh{};
  got.push_back(QelTS_package(&fresh, &q));
  // Configurations whose counts do not fit the arrays.
  qelts_config bad = m.cfg;
  bad.PMT_num = 3;
  // q keeps pointing at bad, so the assignments to bad below change what the following QelTS_init
  // calls see.
  q.config = &bad;
  got.push_back(QelTS_init(&fresh, &q));
  bad = m.cfg;
  bad.PMT_elementary_num[0] = 4;
  got.push_back(QelTS_init(&fresh, &q));
  // PMT_num 0 takes the two-programme default.
  bad = qelts_config{};
  bad.size = sizeof bad;
  got.push_back(QelTS_init(&fresh, &q));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 0, 0, 188, 0, 0, 0, 2}));
  // The default is written back into the caller's configuration.
  EXPECT_EQ(bad.PMT_PID[1], 97);
}

TEST(TsMux, EachRingKeepsItsOwnCounters) {
  Mux a, b;
  // A 50-byte unit fits one packet, so each call moves the video counter by one: a has used 0 to 4
  // and goes on with 5, while b still begins at 0.
  for (int i = 0; i < 5; i++) a.pack(50, STREAM_TYPE_H264, FLAG_VIDEO);
  auto out = b.pack(50, STREAM_TYPE_H264, FLAG_VIDEO);
  EXPECT_EQ(parse(out.data()).cc, 0);
  EXPECT_EQ(parse(a.pack(50, STREAM_TYPE_H264, FLAG_VIDEO).data()).cc, 5);
}

// What the UDP and TCP senders send: a real H.264 + AAC sequence put through
// the publishing interface, read from the ring, and checked as a file by
// ffprobe, by GStreamer's demuxer and packet by packet.
TEST(TsMux, RealSequenceIsReadByFfprobeAndGstreamer) {
  qeltest::TempDir dir("qel_libsrc");
  X264Options xo;
  xo.frames = 75;
  auto video = encode_h264(xo);
  auto audio = encode_aac(dir.path(), 3.0);
  ASSERT_EQ(video.size(), 75u);
  ASSERT_GT(audio.size(), 100u);

  Qel_Mmnp_Params prm{};
  prm.size = QEL_MMNP_PARAMS_SIZE;
  prm.network_type = QEL_MMNP_NET_UDP;
  prm.audio_enable = 1;
  testing::internal::CaptureStdout();
  Qel_Mmnp_Object* o = qel_mmnp_create(&prm);
  ASSERT_NE(o, nullptr);
  // The object is not started; the test itself registers as a reader and takes each unit right
  // after putting it, so ts holds the units in the order of au_pid.
  ASSERT_EQ(qel_ring_buffer_regthread(o->ring, 0), 0);
  std::vector<unsigned char> ts;
  std::vector<bool> au_key;  // per access unit put, in order
  std::vector<int> au_pid;
  const uint32_t t0 = 1000;
  size_t vi = 0, ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    // Times in microseconds: 40 ms per picture, 1024 samples at 48 kHz per AAC frame. Audio frame
    // 1 falls at 21333, before picture 1 at 40000.
    const uint64_t vt = vi * 40000, at = ai * 1024 * 1000000ull / 48000;
    // Merges the two by time, video first on a tie. The size checks let the longer stream run on
    // once the other has ended.
    const bool take_video = vi < video.size() && (ai >= audio.size() || vt <= at);
    Qel_Mmnp_AvData av{};
    av.size = QEL_MMNP_AVDATA_SIZE;
    const uint64_t us = take_video ? vt : at;
    av.tv_sec = t0 + static_cast<uint32_t>(us / 1000000);
    av.tv_usec = static_cast<uint32_t>(us % 1000000);
    if (take_video) {
      av.type = video[vi].key ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
      av.data = video[vi].bytes.data();
      av.len = static_cast<int>(video[vi].bytes.size());
      au_key.push_back(video[vi].key);
      au_pid.push_back(100);
      vi++;
    } else {
      av.type = QEL_MMNP_FRAME_AAC;
      av.data = audio[ai].data();
      av.len = static_cast<int>(audio[ai].size());
      au_key.push_back(false);
      au_pid.push_back(102);
      ai++;
    }
    ASSERT_GT(qel_mmnp_putdata_tolib(o, &av), 0);
    int len = 0;
    unsigned char* p = qel_ring_buffer_send_addr(o->ring, &len, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(p, nullptr);
    ts.insert(ts.end(), p, p + len);
  }
  qel_mmnp_close(o);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(ts.size() % 188, 0u);

  // Packet by packet: counters, PCR equal to PTS, tables in front of key frames.
  std::map<int, int> cc;
  size_t au = 0;
  int since_tables = 0;
  uint64_t last_pts[2] = {0, 0};
  for (size_t i = 0; i < ts.size(); i += 188) {
    const unsigned char* p = ts.data() + i;
    ASSERT_EQ(p[0], 0x47);
    TsPacket t = parse(p);
    ASSERT_TRUE(t.pid == 0 || t.pid == 66 || t.pid == 100 || t.pid == 102) << t.pid;
    // The first packet of a PID has no predecessor to compare with; after that the 4-bit counter
    // must rise by one, wrapping from 15 to 0.
    if (cc.count(t.pid)) {
      EXPECT_EQ(t.cc, (cc[t.pid] + 1) & 15) << "pid " << t.pid << " at " << i;
    }
    cc[t.pid] = t.cc;
    if (t.pid == 0) {
      since_tables = 0;
      ASSERT_EQ(parse(p + 188).pid, 66);
      continue;
    }
    if (t.pid == 66) continue;
    // A later PES of the same unit also has the start flag but no PCR, so both are needed to count
    // units.
    if (t.start && t.has_pcr) {  // the first packet of an access unit
      ASSERT_LT(au, au_pid.size());
      EXPECT_EQ(t.pid, au_pid[au]);
      if (au_key[au]) {
        EXPECT_EQ(since_tables, 0) << "key frame without tables, unit " << au;
      }
      // A unit sent with tables sees 0 here and the next hundred see 1 to 100; the one after those
      // must have brought new tables.
      EXPECT_LE(since_tables, 100);
      since_tables++;
      const uint64_t pts = pes_pts(t.payload);
      EXPECT_EQ(t.pcr_base, pts);
      // Index 0 is video, 1 audio: time stamps must rise within each stream, not across the two.
      int k = t.pid == 102;
      EXPECT_GT(pts, last_pts[k]);
      last_pts[k] = pts;
      au++;
    } else {
      EXPECT_FALSE(t.has_pcr);
    }
  }
  EXPECT_EQ(au, au_pid.size());

  const std::string file = dir.path() + "/out.ts";
  FILE* fp = fopen(file.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fwrite(ts.data(), 1, ts.size(), fp);
  fclose(fp);

  std::string probe;
  ASSERT_EQ(run_command("ffprobe -v error -show_programs -show_entries stream=index,id,codec_name -of flat '" +
                            file + "' 2>&1",
                        &probe),
            0);
  EXPECT_EQ(probe.find("error"), std::string::npos) << probe;
  EXPECT_NE(probe.find("programs.program.0.program_id=1"), std::string::npos) << probe;
  // A second programme would mean that the two-programme default had been used.
  EXPECT_EQ(probe.find("programs.program.1."), std::string::npos) << probe;
  EXPECT_NE(probe.find("programs.program.0.pmt_pid=66"), std::string::npos) << probe;
  EXPECT_NE(probe.find("programs.program.0.pcr_pid=100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.id=\"0x64\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.1.codec_name=\"aac\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.1.id=\"0x66\""), std::string::npos) << probe;

  // Every packet ffprobe reads, with its time stamps, in order per stream.
  std::string pk;
  ASSERT_EQ(run_command("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 '" + file + "' 2>&1", &pk), 0);
  std::istringstream in(pk);
  std::string line;
  int count[2] = {0, 0};
  long long prev[2] = {-1, -1};
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    int s = 0;
    long long pts = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d,%lld", &s, &pts), 2) << line;
    ASSERT_TRUE(s == 0 || s == 1);
    EXPECT_GT(pts, prev[s]);
    if (count[s] == 0) {
      // Both streams begin at t0, so their first time stamp is 1000 s at 90 kHz, 90000000.
      EXPECT_EQ(pts, 2LL * t0 * 45000);
    }
    prev[s] = pts;
    count[s]++;
  }
  EXPECT_EQ(count[0], 75);
  EXPECT_EQ(static_cast<size_t>(count[1]), audio.size());

  // GStreamer's demuxer accepts the PMT and hands out both streams.
  std::string gst;
  int rc = run_command("gst-launch-1.0 -v filesrc location='" + file +
                           "' ! tsdemux name=d d. ! queue ! h264parse ! fakesink name=vsink silent=false "
                           "d. ! queue ! aacparse ! fakesink name=asink silent=false 2>&1",
                       &gst);
  EXPECT_EQ(rc, 0) << gst.substr(0, 2000);
  // With -v and silent=false each fakesink reports the buffers it gets, so these lines prove that
  // data reached both branches, which the exit code alone would not.
  EXPECT_NE(gst.find("vsink: last-message = chain"), std::string::npos) << gst.substr(0, 2000);
  EXPECT_NE(gst.find("asink: last-message = chain"), std::string::npos) << gst.substr(0, 2000);
}

}  // namespace

// The bounded reader of what an RTMP server sends: chunk streams of every
// id form and header format put back together whatever the read sizes, the
// chunk size and abort messages, the refusals, and the AMF0 command fields.
#include "libsrc/rtmp_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low n bytes of v, highest byte first. n may be at most 4, as v has 32 bits. Whatever
// lies above n bytes is dropped without notice: 0x01000005 with n = 3 would go out as 00 00 05.
void be(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The low six bits of the first byte select the form: 0 means one more byte follows and 1 means
// two, so ids 0 and 1 cannot be written directly. The longer forms hold csid - 64, and the
// two-byte value goes out low byte first: 320 gives 256, sent as 00 01, and 65599 gives 65535,
// sent as FF FF.
Bytes basic(int fmt, uint32_t csid) {
  if (csid < 64) return {static_cast<unsigned char>(fmt << 6 | csid)};
  if (csid < 320) return {static_cast<unsigned char>(fmt << 6), static_cast<unsigned char>(csid - 64)};
  return {static_cast<unsigned char>(fmt << 6 | 1), static_cast<unsigned char>((csid - 64) & 255),
          static_cast<unsigned char>((csid - 64) >> 8)};
}

// A message with a full header, cut into chunks of `chunk` bytes.
Bytes message(uint32_t csid, uint8_t type, const Bytes& body, uint32_t ts = 0, uint32_t chunk = 128) {
  Bytes out = basic(0, csid);
  // 0xFFFFFF itself needs the extended field too, because in the 3-byte field that value is the
  // sign that four more bytes follow.
  const bool ext = ts >= 0xFFFFFF;
  be(out, ext ? 0xFFFFFF : ts, 3);
  be(out, static_cast<uint32_t>(body.size()), 3);
  out.push_back(type);
  // This id is little-endian, unlike the other header fields, so the 1 comes first.
  for (int i = 0; i < 4; i++) out.push_back(i == 0 ? 1 : 0);  // message stream 1
  if (ext) be(out, ts, 4);
  for (size_t i = 0; i < body.size(); i += chunk) {
    if (i) {
      // Each further chunk has only a type 3 basic header, plus the extended time stamp if the
      // message has one. A reader that did not expect the repeated stamp would take its four bytes
      // for body.
      const Bytes c = basic(3, csid);
      out.insert(out.end(), c.begin(), c.end());
      if (ext) be(out, ts, 4);
    }
    out.insert(out.end(), body.begin() + i, body.begin() + std::min(body.size(), i + chunk));
  }
  return out;
}

// Protocol control messages travel on chunk stream 2, here with one 4-byte value as the body.
Bytes control(uint8_t type, uint32_t value) {
  Bytes b;
  be(b, value, 4);
  return message(2, type, b);
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds the bytes `step` at a time and collects every message (type, csid,
// time stamp, body) until the reader wants more or refuses.
struct Got {
  // Entry i of msgs and entry i of bodies belong to the same message. Compare bodies, which are
  // copies; m.body is a pointer handed out by the reader. An empty error means the input ran out
  // without a refusal.
  std::vector<RtmpInMessage> msgs;
  std::vector<Bytes> bodies;
  std::string error;
};
Got feed(RtmpChunkReader& rd, const Bytes& in, size_t step) {
  Got g;
  // The bound is <= so that next() is asked once more after the last bytes went in. Bytes are
  // supplied only when next() has nothing left to return, and an unfinished message stays in rd
  // for a later feed().
  for (size_t off = 0; off <= in.size();) {
    RtmpInMessage m;
    const RtmpChunkReader::Result r = rd.next(&m);
    if (r == RtmpChunkReader::kError) {
      g.error = rd.error();
      return g;
    }
    if (r == RtmpChunkReader::kMessage) {
      g.msgs.push_back(m);
      g.bodies.emplace_back(m.body, m.body + m.len);
      continue;
    }
    if (off == in.size()) break;
    size_t room;
    unsigned char* p = rd.space(&room);
    // The reader must offer room whenever it wants more: with room at 0, off would stay where it
    // is and this loop would not end.
    const size_t n = std::min({room, step, in.size() - off});
    memcpy(p, in.data() + off, n);
    rd.commit(n);
    off += n;
  }
  return g;
}

// Property names inside an object have the length but no type marker, hence marker = false for
// them.
Bytes amf_string(const std::string& s, bool marker = true) {
  Bytes b;
  if (marker) b.push_back(0x02);
  be(b, static_cast<uint32_t>(s.size()), 2);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes amf_number(double v) {
  Bytes b = {0x00};
  uint64_t bits;
  // The double's bit pattern is sent as two 32-bit halves, high half first, since be() takes no
  // more than 32 bits: 1.0 becomes 3F F0 and six zero bytes.
  memcpy(&bits, &v, 8);
  be(b, static_cast<uint32_t>(bits >> 32), 4);
  be(b, static_cast<uint32_t>(bits), 4);
  return b;
}
Bytes amf_object(const std::vector<std::pair<std::string, Bytes>>& props) {
  Bytes b = {0x03};
  for (const auto& p : props) b = b + amf_string(p.first, false) + p.second;
  // An object ends with an empty name (00 00) followed by the end marker 9.
  return b + Bytes{0, 0, 9};
}

TEST(RtmpReader, ChunkStreamIdsOfEveryFormWhateverTheReadSizes) {
  Bytes body(300);
  // Neighbouring chunks differ with this pattern, so a lost or swapped one shows. The 300 bytes
  // travel as 128 + 128 + 44.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<unsigned char>(i * 7);
  // The ids are the two ends of each header form's range.
  for (uint32_t csid : {2u, 63u, 64u, 319u, 320u, 65599u}) {
    for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << "chunk stream " << csid << ", reads of " << step);
      RtmpChunkReader rd;
      rd.reset();
      // The control message behind the long one is read properly only if the reader stopped
      // exactly at the end of the last chunk.
      const Got g = feed(rd, message(csid, 20, body, 0x01000005) + control(3, 77), step);
      ASSERT_EQ(g.error, "");
      ASSERT_EQ(g.msgs.size(), 2u);
      EXPECT_EQ(g.msgs[0].csid, csid);
      EXPECT_EQ(g.msgs[0].stream_id, 1u);
      EXPECT_EQ(g.msgs[0].timestamp, 0x01000005u);  // extended, and repeated in the continuation chunks
      EXPECT_EQ(g.bodies[0], body);
      EXPECT_EQ(g.msgs[1].type, 3);
      EXPECT_EQ(rd.held(), 0u);
    }
  }
}

TEST(RtmpReader, ShorterHeadersTakeTheChunkStreamsLastOne) {
  // A full header at 1000, a type 1 (+10, new length), a type 2 (+20), a
  // type 3 that begins a new message (+20 again); audio in between is
  // passed over.
  Bytes in = message(5, 20, Bytes(4, 1), 1000);
  in = in + basic(1, 5) + Bytes{0, 0, 10, 0, 0, 2, 20} + Bytes{2, 2};
  in = in + message(6, 8, Bytes(500, 9));
  in = in + basic(2, 5) + Bytes{0, 0, 20} + Bytes{3, 3};
  in = in + basic(3, 5) + Bytes{4, 4};
  RtmpChunkReader rd;
  const Got g = feed(rd, in, 3);
  ASSERT_EQ(g.error, "");
  // Five messages go in and four come out, as the audio is not returned. Its 500 bytes on chunk
  // stream 6 must not disturb what chunk stream 5 remembers: length 2, type 20 and the last delta.
  ASSERT_EQ(g.msgs.size(), 4u);
  const uint32_t stamps[] = {1000, 1010, 1030, 1050};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(g.msgs[i].timestamp, stamps[i]);
    EXPECT_EQ(g.msgs[i].csid, 5u);
  }
  EXPECT_EQ(g.bodies[3], (Bytes{4, 4}));
}

TEST(RtmpReader, ChunkSizeAndAbort) {
  RtmpChunkReader rd;
  // A new chunk size, then 3000 bytes in one chunk.
  Got g = feed(rd, control(1, 4096) + message(3, 20, Bytes(3000, 5), 0, 4096), 700);
  // The chunk size message is returned as well, so the long body is entry 1. Were 128 still in
  // force, body byte 128 would be read as a chunk header.
  ASSERT_EQ(g.error, "");
  ASSERT_EQ(g.msgs.size(), 2u);
  EXPECT_EQ(rd.chunk_size(), 4096u);
  EXPECT_EQ(g.bodies[1].size(), 3000u);
  // Half a message on chunk stream 9, then an abort of it: nothing stays held.
  rd.reset();
  // This is cut at 128 again, so it relies on reset() undoing the 4096 set above.
  const Bytes half = message(9, 20, Bytes(200, 1));
  // The full header takes 12 bytes, 1 basic and 11 more. held() then counts the whole announced
  // 200 bytes, not the 128 that arrived.
  g = feed(rd, Bytes(half.begin(), half.begin() + 12 + 128), 4096);
  EXPECT_EQ(rd.held(), 200u);
  // Without the abort, the full header on chunk stream 9 would be refused as coming in the middle
  // of a message.
  g = feed(rd, control(2, 9) + message(9, 20, Bytes(10, 2)), 4096);
  ASSERT_EQ(g.error, "");
  ASSERT_EQ(g.msgs.size(), 2u);
  EXPECT_EQ(g.bodies[1], Bytes(10, 2));
  EXPECT_EQ(rd.held(), 0u);
}

TEST(RtmpReader, Refusals) {
  Bytes peer_bw;
  be(peer_bw, 5000000, 4);
  // The limit type follows the 4-byte window size; the defined types are 0 to 2.
  peer_bw.push_back(3);
  const Bytes long_message = message(3, 20, Bytes(300));
  const Bytes first_chunk(long_message.begin(), long_message.begin() + 12 + 128);
  const struct {
    const char* what;
    Bytes in;
    const char* error;
  } cases[] = {
      {"longest message", message(3, 20, Bytes(65537)), "a message of 65537 bytes"},
      {"control message of the wrong length", message(2, 1, Bytes(5)), "a control message of type 1 with 5 bytes"},
      {"peer bandwidth limit type", message(2, 6, peer_bw), "a peer bandwidth limit type of 3"},
      {"chunk size with bit 31", control(1, 0xFFFFFFFF), "a chunk size of 4294967295"},
      {"type 3 on a new chunk stream", basic(3, 40) + Bytes(10), "chunk stream 40 begins without a full header"},
      {"a type 0 after the first chunk of a message", first_chunk + message(3, 20, Bytes(3)),
       "chunk stream 3 begins a message after 128 of the 300 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own reader, because a refusal lasts.
    RtmpChunkReader rd;
    const Got g = feed(rd, c.in, 4096);
    EXPECT_NE(g.error.find(c.error), std::string::npos) << g.error;
    RtmpInMessage m;
    EXPECT_EQ(rd.next(&m), RtmpChunkReader::kError);  // it stays refused
  }
}

TEST(RtmpCommandParse, StatusFieldsStreamIdAndRefusals) {
  RtmpCommand c;
  const char* why = "";
  // connect's result: the status is the second object, not the first.
  const Bytes result = amf_string("_result") + amf_number(1) + amf_object({{"fmsVer", amf_string("FMS/3")}}) +
                       amf_object({{"level", amf_string("status")},
                                   {"data", amf_object({{"code", amf_string("inner")}})},
                                   {"code", amf_string("NetConnection.Connect.Success")},
                                   {"description", amf_string("ok")}});
  ASSERT_EQ(rtmp_parse_command(result.data(), static_cast<uint32_t>(result.size()), &c, &why), 1) << why;
  EXPECT_EQ(c.name, "_result");
  EXPECT_EQ(c.txn, 1);
  // The nested "inner" comes before this code in the bytes, so a parser that took the first code
  // at any depth would report the wrong one.
  EXPECT_EQ(c.code, "NetConnection.Connect.Success");
  EXPECT_EQ(c.level, "status");
  EXPECT_EQ(c.description, "ok");
  // The transaction number does not count as the command's number.
  EXPECT_FALSE(c.has_number);
  // A null stands where the command object would be, and the 7 after it is the new stream's id.
  const Bytes created = amf_string("_result") + amf_number(4) + Bytes{0x05} + amf_number(7);
  ASSERT_EQ(rtmp_parse_command(created.data(), static_cast<uint32_t>(created.size()), &c, &why), 1);
  EXPECT_TRUE(c.has_number);
  EXPECT_EQ(c.number, 7);

  // Each level is an object whose one property "a" holds the next, with a null innermost, and
  // every level is closed. Only the depth can therefore decide between 16 and 17.
  auto deep = [](int depth) {
    Bytes b = amf_string("onStatus") + amf_number(0);
    for (int i = 0; i < depth; i++) b = b + Bytes{0x03, 0, 1, 'a'};
    b = b + Bytes{0x05};
    for (int i = 0; i < depth; i++) b = b + Bytes{0, 0, 9};
    return b;
  };
  // The array announces 65536 elements but holds a single null. The missing transaction number is
  // not what gets it refused, since the last case below lacks one too and is accepted.
  Bytes long_array = amf_string("x") + Bytes{0x0A, 0, 1, 0, 0, 0x05};
  const struct {
    const char* what;
    Bytes body;
    int ok;
  } cases[] = {
      {"16 objects deep", deep(16), 1},
      {"17 objects deep", deep(17), 0},
      {"no name", amf_number(1), 0},
      {"a string past the end", amf_string("onStatus") + Bytes{0x02, 0x10, 0x00, 'a'}, 0},
      {"an array longer than the command", long_array, 0},
      {"an AMF3 value", amf_string("onStatus") + Bytes{0x11, 0x01}, 0},
      {"every other AMF0 type",
       amf_string("x") + Bytes{0x01, 1, 0x06, 0x07, 0, 1, 0x0D, 0x0B} + Bytes(10) +
           Bytes{0x0C, 0, 0, 0, 2, 'h', 'i', 0x0F, 0, 0, 0, 0, 0x08, 0, 0, 0, 1} + amf_string("k", false) +
           Bytes{0x05, 0, 0, 9, 0x10} + amf_string("C", false) + Bytes{0, 0, 9},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(rtmp_parse_command(k.body.data(), static_cast<uint32_t>(k.body.size()), &c, &why), k.ok);
  }
}

}  // namespace

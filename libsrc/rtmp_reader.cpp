#include "libsrc/rtmp_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace {

uint32_t be24(const unsigned char* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const unsigned char* p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }
uint32_t le32(const unsigned char* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Message types of the format, and what the publisher does with them.
enum Use { kRefuse, kSkip, kKeep };
Use use_of(uint8_t type) {
  switch (type) {
    case 1:   // set chunk size
    case 2:   // abort
    case 3:   // acknowledgement
    case 4:   // user control
    case 5:   // window acknowledgement size
    case 6:   // set peer bandwidth
    case 17:  // AMF3 command
    case 20:  // AMF0 command
      return kKeep;
    case 8:   // audio
    case 9:   // video
    case 15:  // AMF3 data
    case 16:  // AMF3 shared object
    case 18:  // AMF0 data
    case 19:  // AMF0 shared object
    case 22:  // aggregate
      return kSkip;
    default:
      return kRefuse;
  }
}

// The body lengths the protocol control messages have.
bool control_length_ok(uint8_t type, uint32_t len) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 5:
      return len == 4;
    case 6:
      return len == 4 || len == 5;  // some servers leave out the limit type
    case 4:
      return len >= 2 && len <= 32;  // event type and its data
    default:
      return true;
  }
}

}  // namespace

struct RtmpChunkReader::Stream {
  uint32_t csid = 0;
  bool in_progress = false;  // a message has begun and not yet ended
  bool keep = false;         // its body is kept (else passed over)
  bool ext = false;          // the last full header carried an extended time stamp
  uint8_t type = 0;
  uint32_t len = 0, got = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0, delta = 0;
  std::unique_ptr<unsigned char[]> body;
};

RtmpChunkReader::RtmpChunkReader() : streams_(new Stream[kRtmpInMaxStreams]) {}
RtmpChunkReader::~RtmpChunkReader() = default;

void RtmpChunkReader::reset() {
  for (uint32_t i = 0; i < nstreams_; i++) streams_[i] = Stream();
  nstreams_ = 0;
  begin_ = end_ = 0;
  chunk_size_ = 128;
  held_ = 0;
  cur_ = nullptr;
  chunk_left_ = 0;
  handed_.reset();
  error_[0] = 0;
}

unsigned char* RtmpChunkReader::space(size_t* room) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  *room = sizeof buf_ - end_;
  return buf_ + end_;
}

void RtmpChunkReader::commit(size_t n) { end_ = std::min(end_ + n, sizeof buf_); }

RtmpChunkReader::Result RtmpChunkReader::fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_, sizeof error_, fmt, ap);
  va_end(ap);
  return kError;
}

RtmpChunkReader::Stream* RtmpChunkReader::stream(uint32_t csid) {
  for (uint32_t i = 0; i < nstreams_; i++)
    if (streams_[i].csid == csid) return &streams_[i];
  return nullptr;
}

void RtmpChunkReader::drop_body(Stream* s) {
  if (s->keep) held_ -= s->len;
  s->body.reset();
  s->in_progress = false;
  s->keep = false;
  s->got = 0;
}

// The header of a new message is known: check it before a byte of its body
// is read.
RtmpChunkReader::Result RtmpChunkReader::start_message(Stream* s) {
  if (s->len > kRtmpInMaxMessage)
    return fail("a message of %u bytes (type %u) on chunk stream %u; at most %u are taken", s->len, s->type, s->csid,
                kRtmpInMaxMessage);
  const Use use = use_of(s->type);
  if (use == kRefuse) return fail("a message of type %u, which RTMP does not have", s->type);
  if (!control_length_ok(s->type, s->len)) return fail("a control message of type %u with %u bytes", s->type, s->len);
  s->keep = use == kKeep;
  if (s->keep) {
    if (held_ + s->len > kRtmpInHeld)
      return fail("more than %u bytes in messages begun on %u chunk streams", kRtmpInHeld, nstreams_);
    s->body.reset(new (std::nothrow) unsigned char[s->len ? s->len : 1]);
    if (!s->body) return fail("no memory for a message of %u bytes", s->len);
    held_ += s->len;
  }
  s->in_progress = true;
  s->got = 0;
  return kMessage;
}

// A message is complete: hands it out when it is kept, after the checks of
// the values that the publisher depends on. kMore: passed over.
RtmpChunkReader::Result RtmpChunkReader::finish(Stream* s, RtmpInMessage* m) {
  if (!s->keep) {
    drop_body(s);
    return kMore;
  }
  const unsigned char* b = s->body.get();
  switch (s->type) {
    case 1: {
      const uint32_t size = be32(b);
      if (size == 0 || size > 0x7FFFFFFF) return fail("a chunk size of %u", size);
      chunk_size_ = size;
      break;
    }
    case 2: {
      Stream* other = stream(be32(b));
      if (other && other != s && other->in_progress) drop_body(other);
      break;
    }
    case 5:
      if (be32(b) == 0) return fail("an acknowledgement window of 0 bytes");
      break;
    case 6:
      if (be32(b) == 0) return fail("a peer bandwidth of 0 bytes");
      if (s->len == 5 && b[4] > 2) return fail("a peer bandwidth limit type of %u", b[4]);
      break;
    default:
      break;
  }
  m->csid = s->csid;
  m->type = s->type;
  m->stream_id = s->stream_id;
  m->timestamp = s->timestamp;
  m->len = s->len;
  held_ -= s->len;
  handed_ = std::move(s->body);
  m->body = handed_.get();
  s->in_progress = false;
  s->keep = false;
  s->got = 0;
  return kMessage;
}

RtmpChunkReader::Result RtmpChunkReader::next(RtmpInMessage* m) {
  if (error_[0]) return kError;
  handed_.reset();
  for (;;) {
    if (cur_) {
      // Inside the payload of a chunk.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk_left_, end_ - begin_));
      if (n == 0 && chunk_left_ > 0) return kMore;
      if (cur_->keep) memcpy(cur_->body.get() + cur_->got, buf_ + begin_, n);
      begin_ += n;
      cur_->got += n;
      chunk_left_ -= n;
      if (chunk_left_ > 0) return kMore;
      Stream* s = cur_;
      cur_ = nullptr;
      if (s->got == s->len) {
        const Result r = finish(s, m);
        if (r != kMore) return r;
      }
      continue;
    }

    // A chunk header: the basic header (1 to 3 bytes), the message header of
    // its format (11, 7, 3 or 0 bytes) and an extended time stamp.
    const unsigned char* p = buf_ + begin_;
    const size_t avail = end_ - begin_;
    if (avail < 1) return kMore;
    const int fmt = p[0] >> 6;
    uint32_t csid = p[0] & 0x3F;
    size_t h = 1;
    if (csid == 0) {
      if (avail < 2) return kMore;
      csid = 64 + p[1];
      h = 2;
    } else if (csid == 1) {
      if (avail < 3) return kMore;
      csid = 64 + p[1] + 256u * p[2];
      h = 3;
    }
    static const size_t kMessageHeader[4] = {11, 7, 3, 0};
    const size_t mh = kMessageHeader[fmt];
    if (avail < h + mh) return kMore;
    Stream* s = stream(csid);
    if (!s && fmt != 0) return fail("chunk stream %u begins without a full header (format %d)", csid, fmt);
    const uint32_t field = fmt < 3 ? be24(p + h) : 0;
    const bool ext = fmt < 3 ? field == 0xFFFFFF : s->ext;
    const size_t need = h + mh + (ext ? 4 : 0);
    if (avail < need) return kMore;
    const uint32_t stamp = ext ? be32(p + h + mh) : field;

    if (!s) {
      if (nstreams_ == kRtmpInMaxStreams) return fail("more than %u chunk streams (id %u)", kRtmpInMaxStreams, csid);
      s = &streams_[nstreams_++];
      s->csid = csid;
    }
    begin_ += need;
    if (!(fmt == 3 && s->in_progress)) {
      if (s->in_progress)
        return fail("chunk stream %u begins a message after %u of the %u bytes of the last one", csid, s->got, s->len);
      switch (fmt) {
        case 0:
          s->timestamp = stamp;
          s->delta = stamp;
          s->len = be24(p + h + 3);
          s->type = p[h + 6];
          s->stream_id = le32(p + h + 7);
          break;
        case 1:
          s->delta = stamp;
          s->timestamp += stamp;
          s->len = be24(p + h + 3);
          s->type = p[h + 6];
          break;
        case 2:
          s->delta = stamp;
          s->timestamp += stamp;
          break;
        default:
          s->timestamp += s->delta;
          break;
      }
      if (fmt < 3) s->ext = ext;
      const Result r = start_message(s);
      if (r == kError) return r;
    }
    cur_ = s;
    chunk_left_ = std::min(chunk_size_, s->len - s->got);
  }
}

// ---- AMF0 --------------------------------------------------------------------

namespace {

class Amf0 {
 public:
  Amf0(const unsigned char* p, uint32_t len) : p_(p), end_(p + len) {}
  bool at_end() const { return p_ == end_; }
  uint8_t peek() const { return *p_; }
  const char* why() const { return why_; }

  bool number(double* v) {
    if (!need(9) || *p_ != 0x00) return bad("a number was expected");
    uint64_t bits = 0;
    for (int i = 1; i <= 8; i++) bits = (bits << 8) | p_[i];
    memcpy(v, &bits, sizeof *v);
    p_ += 9;
    return true;
  }
  bool string(std::string* out) {
    if (!need(3) || *p_ != 0x02) return bad("a string was expected");
    p_++;
    return text(out);
  }
  // One value of any type; objects capture their status fields into st.
  bool value(int depth, RtmpCommand* st) {
    if (!need(1)) return false;
    const uint8_t type = *p_++;
    switch (type) {
      case 0x00:  // number
        return skip(8);
      case 0x01:  // boolean
        return skip(1);
      case 0x02:  // string
        return text(nullptr);
      case 0x03:  // object
        return properties(depth + 1, st);
      case 0x05:  // null
      case 0x06:  // undefined
      case 0x0D:  // unsupported
        return true;
      case 0x07:  // reference
        return skip(2);
      case 0x08:  // ECMA array: a count (only a hint), then properties
        return skip(4) && properties(depth + 1, st);
      case 0x0A: {  // strict array
        if (!need(4)) return false;
        const uint32_t n = be32(p_);
        p_ += 4;
        if (depth + 1 > static_cast<int>(kRtmpAmfMaxDepth)) return bad("AMF0 values nested too deep");
        if (n > static_cast<size_t>(end_ - p_)) return bad("an AMF0 array longer than the command");
        for (uint32_t i = 0; i < n; i++)
          if (!value(depth + 1, nullptr)) return false;
        return true;
      }
      case 0x0B:  // date: milliseconds and a time zone
        return skip(10);
      case 0x0C:    // long string
      case 0x0F: {  // XML document
        if (!need(4)) return false;
        const uint32_t n = be32(p_);
        p_ += 4;
        return skip(n);
      }
      case 0x10:  // typed object: its class name, then properties
        return text(nullptr) && properties(depth + 1, nullptr);
      default:
        return bad("an AMF0 value of a type a server does not send");
    }
  }

 private:
  bool bad(const char* why) {
    if (!why_) why_ = why;
    return false;
  }
  bool need(size_t n) { return static_cast<size_t>(end_ - p_) >= n || bad("an AMF0 value runs past the end"); }
  bool skip(size_t n) {
    if (!need(n)) return false;
    p_ += n;
    return true;
  }
  // A 16-bit length and UTF-8 text, kept (cut to kRtmpAmfMaxText) when out is given.
  bool text(std::string* out) {
    if (!need(2)) return false;
    const size_t n = (size_t{p_[0]} << 8) | p_[1];
    p_ += 2;
    if (!need(n)) return false;
    if (out) out->assign(reinterpret_cast<const char*>(p_), std::min<size_t>(n, kRtmpAmfMaxText));
    p_ += n;
    return true;
  }
  // Name and value pairs up to the end marker (an empty name and 0x09).
  bool properties(int depth, RtmpCommand* st) {
    if (depth > static_cast<int>(kRtmpAmfMaxDepth)) return bad("AMF0 objects nested too deep");
    for (;;) {
      if (!need(2)) return false;
      const size_t n = (size_t{p_[0]} << 8) | p_[1];
      if (n == 0 && need(3) && p_[2] == 0x09) {
        p_ += 3;
        return true;
      }
      p_ += 2;
      if (!need(n)) return false;
      const std::string_view name(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      std::string* field = nullptr;
      if (st && need(1) && *p_ == 0x02) {
        if (name == "code") field = &st->code;
        if (name == "level") field = &st->level;
        if (name == "description") field = &st->description;
      }
      if (field) {
        if (!string(field)) return false;
      } else if (!value(depth, nullptr)) {
        return false;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const char* why_ = nullptr;
};

}  // namespace

int rtmp_parse_command(const unsigned char* body, uint32_t len, RtmpCommand* out, const char** why) {
  *out = RtmpCommand();
  Amf0 a(body, len);
  bool ok = a.string(&out->name);
  // The transaction number; a command without one counts as 0.
  if (ok && !a.at_end() && a.peek() == 0x00) ok = a.number(&out->txn);
  while (ok && !a.at_end()) {
    if (a.peek() == 0x00 && !out->has_number) {
      ok = a.number(&out->number);
      out->has_number = true;
    } else if (a.peek() == 0x03 && out->code.empty()) {
      RtmpCommand st;
      ok = a.value(0, &st);
      if (!st.code.empty()) {
        out->code = std::move(st.code);
        out->level = std::move(st.level);
        out->description = std::move(st.description);
      }
    } else {
      ok = a.value(0, nullptr);
    }
  }
  if (!ok) *why = a.why() ? a.why() : "a command that is not AMF0";
  return ok ? 1 : 0;
}

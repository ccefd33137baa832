// What an RTMP server sends to the publisher, read within fixed bounds: the
// chunk stream turned back into whole messages, and the few fields of an
// AMF0 command that a publisher acts on. Every size the server announces (a
// message length, the chunk size, the chunk stream ids it uses) is checked
// against what a publisher needs before a byte of it is kept; a stream that
// breaks the format or the bounds is refused with the reason, and the
// reader holds at most kRtmpInHeld bytes of unfinished messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum : uint32_t {
  // The longest message a publisher takes from its server: the replies to
  // connect, createStream and publish are a few hundred bytes.
  kRtmpInMaxMessage = 65536,
  // Chunk streams one session may use.
  kRtmpInMaxStreams = 32,
  // Bytes held in messages still arriving, all chunk streams together.
  kRtmpInHeld = 262144,
  // Received bytes not yet parsed.
  kRtmpInBuffer = 16384,
  // Nesting of AMF0 objects and arrays in a command.
  kRtmpAmfMaxDepth = 16,
  // Longest text kept of a command's name and of its status fields.
  kRtmpAmfMaxText = 256,
};

// One whole message; the body stays valid until the next call of next().
struct RtmpInMessage {
  uint32_t csid;
  uint8_t type;
  uint32_t stream_id;
  uint32_t timestamp;
  const unsigned char* body;
  uint32_t len;
};

class RtmpChunkReader {
 public:
  enum Result { kMessage, kMore, kError };

  RtmpChunkReader();
  ~RtmpChunkReader();
  RtmpChunkReader(const RtmpChunkReader&) = delete;
  RtmpChunkReader& operator=(const RtmpChunkReader&) = delete;

  // Back to the start of a session: chunk size 128, no chunk streams, no
  // bytes buffered, nothing held.
  void reset();
  // Free room for received bytes, and how many were put there.
  unsigned char* space(size_t* room);
  void commit(size_t n);
  // The next whole message of the types a publisher reads (protocol
  // control and commands); audio, video, data and shared-object messages
  // are passed over without being kept. kMore: the buffered bytes end
  // inside a chunk; kError: the stream is refused, error() says why.
  // Set Chunk Size and Abort are applied here and also handed out.
  Result next(RtmpInMessage* m);
  const char* error() const { return error_; }
  uint32_t chunk_size() const { return chunk_size_; }
  // Bytes held in unfinished messages (for tests).
  uint32_t held() const { return held_; }

 private:
  struct Stream;
  Result fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Stream* stream(uint32_t csid);
  Result start_message(Stream* s);
  Result finish(Stream* s, RtmpInMessage* m);
  void drop_body(Stream* s);

  std::unique_ptr<Stream[]> streams_;
  uint32_t nstreams_ = 0;
  unsigned char buf_[kRtmpInBuffer];
  size_t begin_ = 0, end_ = 0;
  uint32_t chunk_size_ = 128;
  uint32_t held_ = 0;
  Stream* cur_ = nullptr;  // the stream whose chunk payload is being read
  uint32_t chunk_left_ = 0;
  std::unique_ptr<unsigned char[]> handed_;  // body of the message last handed out
  char error_[160] = "";
};

// The fields of one AMF0 command (message type 20, or 17 after its format
// byte) that the publisher uses: the name, the transaction number, the
// first number among the arguments (createStream's stream id) and the code,
// level and description of the first object among them (a status).
struct RtmpCommand {
  std::string name;
  double txn = 0;
  bool has_number = false;
  double number = 0;
  std::string code, level, description;
};

// Walks the whole body: every value must be well-formed AMF0, objects and
// arrays nested at most kRtmpAmfMaxDepth deep. 1 parsed, 0 refused (*why).
int rtmp_parse_command(const unsigned char* body, uint32_t len, RtmpCommand* out, const char** why);

// Base of every object the RTSP library hands out (servers, sessions, sources,
// sinks), plus the small value types they share: Boolean, Port, addresses.
// Objects are made by their createNew functions and ended by Medium::close.
#pragma once
#include <cstdint>

typedef unsigned char Boolean;
constexpr Boolean False = 0;
constexpr Boolean True = 1;

typedef uint32_t netAddressBits;
typedef uint16_t portNumBits;

// A UDP or TCP port number, kept in host order.
class Port {
 public:
  Port(portNumBits num = 0) : fNum(num) {}  // NOLINT: implicit like a number
  portNumBits num() const { return fNum; }

 private:
  portNumBits fNum;
};

class UsageEnvironment;

class Medium {
 public:
  // Deletes the object (null is ignored).
  static void close(Medium* medium);

  UsageEnvironment& envir() const { return fEnviron; }

  virtual Boolean isSource() const { return False; }
  virtual Boolean isSink() const { return False; }
  virtual Boolean isRTCPInstance() const { return False; }
  virtual Boolean isRTSPServer() const { return False; }
  virtual Boolean isServerMediaSession() const { return False; }

 protected:
  explicit Medium(UsageEnvironment& env);
  virtual ~Medium();

 private:
  UsageEnvironment& fEnviron;
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;
};

// 32 random bits from the kernel's generator (session ids, SSRCs, sequence starts).
uint32_t our_random32();

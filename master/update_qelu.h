// The update package installer: receives an update package on the serial
// port (a header listing up to 128 file records, then the records) and
// installs each record: a program file under /mnt/, a deletion, a kernel,
// boot-loader or root-file-system image left in /tmp, or an image written
// into MTD flash.
//
// Packages are authenticated: the last 32 bytes of the header (which older
// tools leave unused) carry an HMAC-SHA256 of the whole package computed with
// those 32 bytes zeroed, keyed by the device's update key. Without a key, or
// with a wrong MAC, nothing is installed.
#pragma once
#include <cstddef>
#include <cstdint>

// The update key: a file of its own directory, out of reach of the control
// port's file commands. A board whose key still lies where it used to (the
// configuration directory) keeps working: that file is read when the new one
// is missing, and the file commands refuse its name.
#define QELU_KEY_FILE "/mnt/keys/update.key"
#define QELU_KEY_FILE_OLD "/mnt/apps/configFile/update.key"

constexpr int QELU_HEADER_OLD_SIZE = 204;
constexpr int QELU_HEADER_NEW_SIZE = 1100;
constexpr int QELU_MAX_FILES = 128;
constexpr int QELU_OLD_MAX_FILES = 16;
constexpr int QELU_MAC_SIZE = 32;
constexpr int SUBPAGE_SIZE = 512;
constexpr uint32_t ERASE_SIZE = 0x20000;
constexpr int QELU_RECV_CHUNK = 102400;
constexpr int QELU_RECORD_HEAD = 276;  // Qel_con (4) + SetProgram (272)
constexpr int QELU_FLASH_RECORD = 16;

// File types of a record.
enum {
  QELU_FILE_PROGRAM = 4,
  QELU_FILE_DELETE = 5,
  QELU_FILE_KERNEL = 259,
  QELU_FILE_UBOOT1 = 267,
  QELU_FILE_UBOOT2 = 268,
  QELU_FILE_ROOTFS = 269,
  QELU_FILE_FLASH = 512,
};

// The header in its new form (an old header is taken over into it).
struct qelu_header {
  int32_t size;
  char name[32];
  int32_t boardtype;
  int32_t count;
  uint32_t offsets[QELU_MAX_FILES];
  int32_t lengths[QELU_MAX_FILES];
};

// Results of doUpdateQelu: 0 every record installed.
enum {
  QELU_ERR_HEADER_OLD_RECV = -1,  // the first 204 bytes did not arrive
  QELU_ERR_HEADER_RECV = -2,      // the rest of a new header did not arrive
  QELU_ERR_HEADER = -3,           // not a package header, or records outside the package
  QELU_ERR_BOARD = -4,            // a package for another board type
  QELU_ERR_BODY = -5,             // the package did not arrive whole (or is too large)
  QELU_ERR_AUTH = -6,             // no update key, or the package's MAC does not match
  QELU_ERR_RECORD = -7,           // at least one record failed (the others were installed)
};

// Largest package accepted (a whole package is held in memory).
constexpr uint64_t QELU_MAX_PACKAGE = 256ull << 20;

// Reads until count bytes arrived, a read gives 0 or fails, or nothing
// arrives for the read time-out (QEL_UPDATE_READ_TIMEOUT_MS, default 10000);
// returns the bytes read.
int read_data_loop(int fd, void* buf, int count);

// Receives and installs one package from fd. received/count: the bytes of
// the package that the caller already read; boardtype: this board's type.
int doUpdateQelu(int fd, const uint8_t* received, int count, int boardtype);

// Installs one file record (its bytes and length); 0 or the record's code.
int signalFileUpdate(const uint8_t* record, int length);

// Fills the header's MAC field of a whole package in place (the package
// builder's half of the authentication; used by tools and tests).
int qelu_sign_package(uint8_t* package, size_t length, const uint8_t* key, size_t key_len);

// Small board functions shared by the control protocol, the EDID code and
// the serial code: one-register I2C transfers, 32-bit access to physical
// registers through /dev/mem, the DM8107 capture-window registers, a stat
// wrapper for the mount-point test, the uptime as a broken-down time, and
// the figures of the recording medium. None keeps state between calls.
#pragma once
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// One combined transfer (write the register number, read one byte) to a
// 7-bit address on an open i2c-dev descriptor: 0, or 1 when it failed.
int getI2cRegister(int fd, uint8_t addr, uint8_t reg, uint8_t* val);
// One write of the two bytes register and value: 0, or 1.
int setI2cRegister(int fd, uint8_t addr, uint8_t reg, uint8_t value);

// Argument of the /dev/mem helpers. The caller zeroes it and fills op,
// addr, len and (to write) value.
struct MemRdwr {
  int32_t op;  // 1 read, 0 write, other values neither
  uint32_t addr;
  int32_t len;  // bytes to map beyond the address (callers pass 1)
  uint32_t map_base;  // addr with its low 15 bits cleared
  uint32_t map_len;   // len plus offset
  uint32_t offset;    // low 15 bits of addr
  uint32_t value;     // to write
  uint32_t read_value;
  int32_t fd;  // descriptor of /dev/mem
  void* map;
};
int MEM_RDWR_mapMem(MemRdwr* m);
int MEM_RDWR_readMem(MemRdwr* m);
int MEM_RDWR_writeMem(MemRdwr* m);
int MEM_RDWR_unmapMem(MemRdwr* m);
// Map, read or write one 32-bit word, unmap: 0, or -1 when /dev/mem could
// not be opened or mapped (nothing read or written then).
int memRdwr(MemRdwr* m);

// Capture window of the DM8107 board (registers 0x481055C0, 0x481055C4).
struct capture_dim {
  int16_t width;
  int16_t height;
  int16_t x;
  int16_t y;
};
// 0, or -1 when a register could not be reached.
int getDimension(capture_dim* d);
int setDimension(const capture_dim* d);

// The value of a hexadecimal text; other characters count as digit 0.
uint32_t xstrtoi(const char* s);

// stat (or lstat with nofollow): 0, or -1 with "mountpoint: %s: %s\n" on
// standard error unless quiet.
int dostat(const char* path, struct stat* st, int nofollow, int quiet);
// The system uptime converted like a time since 1970 with the local-time
// conversion: 0.
int getlocaltime(struct tm* out);
// The conversion alone, for a number of seconds.
void uptime_localtime(long seconds, struct tm* out);
int boardtype_is_dm8107enc(int boardtype);
int boardtype_is_dm8107dec(int boardtype);

// Size of a file, or 0xFFFFFFFF when its status cannot be read.
uint32_t get_file_size(const char* path);
// Megabytes of data in a directory (its text ends with '/'); *count gets the
// number of files in it (entries minus ".", ".." and one more, never below 0).
uint32_t getTotalDataMBytes(const char* dir, int* count);
// Megabytes of the file system holding path (0 when statfs fails).
uint32_t getDiskTotalSpace(const char* path);
uint32_t getDiskUsageSpace(const char* path);
uint32_t getDiskFreeSpace(const char* path);

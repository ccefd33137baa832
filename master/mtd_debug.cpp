/*
 * Reads the geometry of a flash device, erases a range and copies a file into it, on a descriptor
 * that the caller opened and keeps. The erase, the printout and the copy report a failure on
 * stderr and return 1; nothing already erased or written is undone. The copy does not erase, so
 * its target range has to be erased beforehand.
 */
#include "master/mtd_debug.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "platform/sys/sys_dev.h"

int getmeminfo(int fd, mtd_info_user* mtd) { return sys_ioctl(fd, MEMGETINFO, mtd); }

int erase_flash(int fd, uint32_t start, uint32_t length) {
  erase_info_user erase{start, length};
  if (sys_ioctl(fd, MEMERASE, &erase) < 0) {
    perror("MEMERASE");
    return 1;
  }
  fprintf(stderr, "Erased %d bytes from address 0x%.8x in flash\n", static_cast<int>(length), start);
  return 0;
}

void printsize(uint32_t x) {
  static const char units[] = "KMGT";
  printf("%u", x);
  if (x < 1024) return;
  // i names the unit and rises with each division: 131072 passes once, giving v = 128 and i = 0,
  // printed as "131072 (128K)". Values below 1024 have returned already, so units[-1] is never
  // read.
  int i = -1;
  double v = x;
  while (v >= 1024 && i < 3) {
    v /= 1024;
    ++i;
  }
  printf(" (%g%c)", v, units[i]);
}

int showinfo(int fd) {
  mtd_info_user mtd{};
  if (getmeminfo(fd, &mtd) < 0) {
    perror("MEMGETINFO");
    return 1;
  }
  static const char* const types[] = {"MTD_ABSENT", "MTD_RAM", "MTD_ROM", "MTD_NORFLASH", "MTD_NANDFLASH",
                                      "unknown",    "MTD_DATAFLASH", "MTD_UBIVOLUME", "MTD_MLCNANDFLASH"};
  printf("mtd.type = %s\n", mtd.type < sizeof types / sizeof *types ? types[mtd.type] : "unknown");
  printf("mtd.flags = 0x%x\n", mtd.flags);
  printf("mtd.size = ");
  printsize(mtd.size);
  printf("\nmtd.erasesize = ");
  printsize(mtd.erasesize);
  printf("\nmtd.writesize = ");
  printsize(mtd.writesize);
  printf("\nmtd.oobsize = ");
  printsize(mtd.oobsize);
  printf("\nregions = 0\n\n");
  return 0;
}

int file_to_flash(int fd, uint32_t mtd_offset, uint32_t length, const char* filename, uint32_t file_offset) {
  if (sys_lseek(fd, mtd_offset, SEEK_SET) != static_cast<off_t>(mtd_offset)) {
    perror("lseek()");
    return 1;
  }
  UniqueFd in(open(filename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) {
    perror("fopen()");
    return 1;
  }
  std::vector<uint8_t> buf(0x10000);
  uint32_t done = 0;
  off_t pos = file_offset;
  while (done < length) {
    size_t size = std::min<size_t>(buf.size(), length - done);
    // At the end of the file n is 0, the buffer becomes all 0xFF and the loop goes on, so length
    // bytes are written however short the file is.
    ssize_t n = pread(in.get(), buf.data(), size, pos);
    if (n < 0) {
      fprintf(stderr, "%s: fread, size %#zx, n %#x\n", __func__, size, 0);
      perror("fread()");
      return 1;
    }
    // The file may end inside the last write unit: erased flash reads 0xFF.
    if (static_cast<size_t>(n) < size) memset(buf.data() + n, 0xFF, size - static_cast<size_t>(n));
    pos += n;
    // A write may take fewer bytes than asked; off resumes after the part that was taken.
    for (size_t off = 0; off < size;) {
      ssize_t w = sys_write(fd, buf.data() + off, size - off);
      if (w <= 0) {
        fprintf(stderr, "%s: write, size %#zx, n %#zx\n", __func__, size, off);
        perror("write()");
        return 1;
      }
      off += static_cast<size_t>(w);
    }
    done += static_cast<uint32_t>(size);
  }
  printf("Copied %d bytes from %s to address 0x%.8x in flash\n", static_cast<int>(length), filename, mtd_offset);
  return 0;
}

// Flash helpers on an open MTD device (/dev/mtdN through the device-call
// layer): geometry, erase, a geometry printout and copying a file into flash.
#pragma once
#include <cstdint>

#include "platform/board/mtd_if.h"

int getmeminfo(int fd, mtd_info_user* mtd);
// Erases length bytes from start (whole erase blocks); 0, or 1 on failure.
int erase_flash(int fd, uint32_t start, uint32_t length);
void printsize(uint32_t x);
int showinfo(int fd);
// Writes length bytes of the file (from file_offset) at device offset
// mtd_offset. When the file ends first, the rest of the last write unit is
// padded with 0xFF (erased flash), never with stale memory. 0, or 1.
int file_to_flash(int fd, uint32_t mtd_offset, uint32_t length, const char* filename, uint32_t file_offset);

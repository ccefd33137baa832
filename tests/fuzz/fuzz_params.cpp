// The encoder's main configuration file as load_params2 reads it from the
// board root; the first byte picks the board type (the keys some boards
// treat differently), the rest is the file.
#include <cstddef>
#include <cstdint>

#include "encode_vga_h264/params.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  if (size < 1) return 0;
  static const int boards[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const int board = boards[data[0] % (sizeof boards / sizeof boards[0])];
  fuzz_write(QEL_CFG_SYSTEM2, data + 1, size - 1);
  encoderArgs args;
  load_params2(&args, QEL_CFG_SYSTEM2, board);
  return 0;
}

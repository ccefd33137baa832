// The simulated input's scenario-file parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/board/sim_input.h"

// Passes each input on whole, embedded zero bytes and empty input included, checking no result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim_input_parse(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

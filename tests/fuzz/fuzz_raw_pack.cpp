// The raw packager: a frame copied unchanged, a key frame's first I slice
// rewritten as an IDR slice. The first byte picks the frame type and the
// starting idr_pic_id; the rest is the encoded frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libsrc/frame_pack.h"
#include "libsrc/qel_mmnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;  // the ring hands the packager no empty frame
  std::vector<unsigned char> frame(data + 1, data + size);
  unsigned char scratch[QEL_PACK_SCRATCH] = {};
  const uint32_t counter = data[0] >> 1;
  memcpy(scratch + QEL_PACK_IDR_COUNTER, &counter, 4);
  Qel_Mmnp_AvData av{};
  av.type = (data[0] & 1) ? QEL_MMNP_FRAME_KEY : QEL_MMNP_FRAME_VIDEO;
  av.data = frame.data();
  av.len = static_cast<int32_t>(frame.size());
  std::vector<unsigned char> out(qel_pack_max_output(QEL_MMNP_PACK_RAW, frame.size()));
  packet_nil(out.data(), &av, scratch);

  // The rewrite on its own, over the whole input as one slice.
  std::vector<unsigned char> dst(size + 2);
  uint32_t c = counter;
  ConvertIToIDR(data, dst.data(), static_cast<int>(size), &c);
  return 0;
}

// Discovery datagrams as the responder takes them: the checks of header,
// length and target, and for a board configuration the network settings
// its bdinfo makes. Input: one byte choosing this board's address (none, or
// 10.77.0.5), then the datagram.
#include <cstdint>
#include <cstdlib>

#include "fuzz_root.h"
#include "master/discovery.h"
#include "master/net_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  if (size < 1) return 0;
  const uint32_t local = (data[0] & 1) ? 0x05004D0Au : 0;  // 10.77.0.5 as the interface reports it
  DiscoveryRequest rq;
  int action = discovery_decide(data + 1, size - 1, local, &rq);
  if (action != rq.action) abort();
  if (action == DISCOVERY_BOARDCONF) {
    if (size - 1 < DISCOVERY_BOARDCONF_LEN || local == 0 || rq.conf.DstIP != local) abort();
    net_cfg_rec out = defNetCfg;
    if (net_apply_bdinfo(&rq.conf.bdinfo, &out, data[0] >> 1) == 0 && !net_cfg_valid(&out)) abort();
  }
  if ((action == DISCOVERY_REBOOT || action == DISCOVERY_RESET) && size - 1 < DISCOVERY_CMDTARGET_LEN) abort();
  return 0;
}

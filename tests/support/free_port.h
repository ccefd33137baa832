// A loopback port that is free at the time of the call (the kernel's choice
// for a bound TCP socket), for a server or a receiver a test starts next.
#pragma once
#include <cstdint>

namespace qeltest {

uint16_t free_tcp_port();

}  // namespace qeltest

// The guard number of the shutdown datagram.  The shutdown tool sends it,
// big-endian, as the first four bytes of one UDP datagram to 127.0.0.1 port
// 33333; the service's shutdown listener acts only on a datagram that starts
// with it.  Its four bytes differ when read in the other byte order, so a
// datagram written in host order on this machine is not taken for it.
#pragma once

#include <cstdint>

constexpr uint32_t kVornShutdownGuard = 0x564F524EU;
constexpr uint16_t kVornShutdownPort = 33333;

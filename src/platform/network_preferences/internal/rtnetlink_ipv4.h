// The two rtnetlink requests the Linux network preferences need: make one IPv4 address the only
// one of a link, and bring a link up. Each call opens its own socket, so it acts in the network
// namespace of the calling thread.
#pragma once

#include <cstdint>

#include "support/ip.h"
#include "support/result.h"

namespace dazovo_usbd::platform::internal {

// Removes every other IPv4 address of link `ifindex` and adds `address`/`prefix_len`, so that the
// link ends up with exactly that one. An address already present with that prefix stays as it is.
support::Result<void> set_sole_ipv4_address(uint32_t ifindex, support::Ipv4Address address,
                                            uint8_t prefix_len);

// Sets the link administratively up; a link that is already up is left unchanged.
support::Result<void> set_link_up(uint32_t ifindex);

}  // namespace dazovo_usbd::platform::internal

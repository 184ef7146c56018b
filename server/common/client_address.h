// The address a request came from, for the limits of lookups by code: the peer's own, or
// behind trusted balancers the nearest address in X-Forwarded-For that no trusted balancer has.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::server {

// An IPv4 or IPv6 block ("10.0.0.0/8", "::1/128"; a bare address is a block of one). IPv4
// addresses are kept as IPv4-mapped IPv6, so "::ffff:127.0.0.1" and "127.0.0.1" are one.
struct CidrBlock {
  std::array<uint8_t, 16> prefix{};
  int bits = 0;
  bool Contains(const std::array<uint8_t, 16>& address) const;
};

std::optional<CidrBlock> ParseCidr(const std::string& text);
std::optional<std::array<uint8_t, 16>> ParseIp(const std::string& text);

// `peer` is the connection's address; `forwardedFor` the X-Forwarded-For values joined with
// commas (empty when none). Only a trusted peer's header is read, from its right end: each
// address added by a trusted balancer is skipped, and the first other one is the client. A
// malformed entry ends the walk at the balancer that added it.
std::string ClientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<CidrBlock>& trusted);

}  // namespace vt::server

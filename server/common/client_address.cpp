/*
 * Works out which address a request came from when proxies may have passed it on. Addresses are
 * held as 16 bytes, IPv4 in its IPv6-mapped form, so one prefix comparison serves both families.
 * The forwarded list counts only when the peer itself lies in a listed block; it is then walked
 * from its right end to the first address outside the blocks.
 */
#include "server/common/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vt::server {

namespace {

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool Trusted(const std::array<uint8_t, 16>& a, const std::vector<CidrBlock>& trusted) {
  for (const auto& b : trusted) {
    if (b.Contains(a)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> ParseIp(const std::string& text) {
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // After ten zero bytes this gives ::ffff:a.b.c.d, so a dotted address equals its mapped
    // spelling.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool CidrBlock::Contains(const std::array<uint8_t, 16>& address) const {
  int left = bits;
  for (size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((address[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

std::optional<CidrBlock> ParseCidr(const std::string& text) {
  const std::string t = Trimmed(text);
  const size_t slash = t.find('/');
  auto ip = ParseIp(t.substr(0, slash));
  if (!ip) return std::nullopt;
  const bool v4 = t.substr(0, slash).find(':') == std::string::npos;
  const int max = v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string::npos) {
    const std::string n = t.substr(slash + 1);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size() || bits < 0 || bits > max) return std::nullopt;
  }
  CidrBlock b;
  b.prefix = *ip;
  b.bits = v4 ? bits + 96 : bits;
  return b;
}

std::string ClientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<CidrBlock>& trusted) {
  auto peerIp = ParseIp(peer);
  if (trusted.empty() || forwardedFor.empty() || !peerIp || !Trusted(*peerIp, trusted)) return peer;
  std::string client = peer;
  size_t end = forwardedFor.size();
  while (true) {
    // With a leading comma end reaches 0; end - 1 would wrap and rfind would start over from the
    // last comma.
    const size_t comma = end == 0 ? std::string::npos : forwardedFor.rfind(',', end - 1);
    const size_t start = comma == std::string::npos ? 0 : comma + 1;
    const std::string entry = Trimmed(forwardedFor.substr(start, end - start));
    auto ip = ParseIp(entry);
    // An empty or unparsable entry ends the walk at the last address accepted.
    if (!ip) return client;
    client = entry;
    if (!Trusted(*ip, trusted)) return client;
    if (comma == std::string::npos) return client;
    end = comma;
  }
}

}  // namespace vt::server

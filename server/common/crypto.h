// Secrets of the service: password hashes, access tokens and storage URL signatures (OpenSSL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace vt::server {

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);
// A uniformly random whole number in [lo, hi] from the cryptographic source.
Result<int64_t> RandomInRange(int64_t lo, int64_t hi);

std::string HexEncode(std::string_view bytes);

// PBKDF2-HMAC-SHA256 with a 32-byte output.
Result<std::string> Pbkdf2(std::string_view password, std::string_view salt, int iterations);

std::string Sha256(std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// Equal lengths and equal bytes, compared without an early exit (CRYPTO_memcmp).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vt::server

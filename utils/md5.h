#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace vt {

// Incremental MD5 (RFC 1321) over OpenSSL's EVP interface.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* data, std::size_t len);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // 32 lower-case hex digits; the object can be reused after Reset().
  std::string HexDigest();
  void Reset();
  // Takes over the state of `other` (a snapshot to roll back to); false when that failed.
  bool CopyFrom(const Md5& other);

 private:
  EVP_MD_CTX* ctx_;
};

std::string Md5Hex(std::string_view data);
std::string Md5Hex(const void* data, std::size_t len);

// True for exactly 32 lower-case hexadecimal digits (an object sign).
bool IsMd5Sign(std::string_view s);

}  // namespace vt

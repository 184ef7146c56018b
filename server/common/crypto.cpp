#include "server/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

namespace vt::server {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("random source failed");
  }
  return out;
}

Result<int64_t> RandomInRange(int64_t lo, int64_t hi) {
  const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  for (;;) {
    auto bytes = RandomBytes(sizeof(uint64_t));
    if (!bytes) return bytes.error();
    uint64_t v = 0;
    for (unsigned char c : *bytes) v = (v << 8) | c;
    if (v < limit) return lo + static_cast<int64_t>(v % span);
  }
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> Pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Error("password hashing failed");
  }
  return out;
}

namespace {

// Algorithms fetched once: OpenSSL 3 looks an algorithm up by name (under locks) on every use of
// EVP_sha256() or HMAC(), which costs more than hashing a token or signing a URL.
const EVP_MD* FetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// HMAC-SHA256 set up for one key: the key is hashed in once, and each message is signed on a
// copy.
class KeyedHmac {
 public:
  KeyedHmac() = default;
  ~KeyedHmac() { EVP_MAC_CTX_free(ctx_); }
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;

  // A context ready for a message, or null when OpenSSL refused (the caller falls back).
  EVP_MAC_CTX* CopyFor(std::string_view key) {
    if (ctx_ == nullptr || key != key_) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      key_.clear();
      static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac == nullptr) return nullptr;
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      if (ctx == nullptr ||
          EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
      }
      ctx_ = ctx;
      key_.assign(key);
    }
    return EVP_MAC_CTX_dup(ctx_);
  }

 private:
  std::string key_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, FetchedSha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // Most calls sign with the service's one URL key: each thread keeps it set up.
  thread_local KeyedHmac keyed;
  EVP_MAC_CTX* ctx = keyed.CopyFor(key);
  const bool signedHere =
      ctx != nullptr &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      EVP_MAC_final(ctx, md, &len, sizeof md) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!signedHere) {
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), md, &n);
    len = n;
  }
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vt::server

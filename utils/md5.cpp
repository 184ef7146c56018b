/*
 * Computes MD5 digests as lower-case hex, either incrementally through a context the object owns
 * or in one call through Md5Hex. Construction allocates the context and initialises it, Update
 * feeds bytes in, and HexDigest finishes the sum and starts a new one. IsMd5Sign checks the same
 * 32-character form without hashing anything.
 */
#include "utils/md5.h"

#include <stdexcept>

namespace vt {

namespace {

// Fetched once: EVP_md5() makes OpenSSL 3 look the algorithm up by name (under locks) on every
// init, which costs more than digesting a small file.
const EVP_MD* FetchedMd5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md != nullptr ? md : EVP_md5();
}

}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::Reset() { EVP_DigestInit_ex(ctx_, FetchedMd5(), nullptr); }

// Overwrites whatever this object had hashed so far; `other` keeps its own state and can go on
// being updated.
bool Md5::CopyFrom(const Md5& other) { return EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1; }

void Md5::Update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(ctx_, data, len);
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  // Finalising ends the context's use for this sum, so it is initialised again here and the next
  // Update starts a new digest.
  Reset();
  return out;
}

std::string Md5Hex(const void* data, std::size_t len) {
  Md5 m;
  m.Update(data, len);
  return m.HexDigest();
}

std::string Md5Hex(std::string_view data) { return Md5Hex(data.data(), data.size()); }

bool IsMd5Sign(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vt

/*
 * Builds and checks tokens of 6 time characters, 15 random ones and a check character. NewToken
 * supplies the clock and random indices, MakeToken lays them out, and VerifyToken recomputes the
 * last character from the first 21.
 */
#include "api/request_token.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vt::api {

std::string Base62Encode(uint64_t n) {
  constexpr uint64_t kLimit = 56800235584ULL;  // 62^6
  if (n >= kLimit) n = 0;
  std::string digits;
  while (n > 0) {
    // Digits come out lowest first, hence the insertion at the front: 63 gives "cc", padded to
    // "0000cc". The padding '0' differs from the alphabet's zero digit, 'v'.
    digits.insert(digits.begin(), kTokenAlphabet[n % 62]);
    n /= 62;
  }
  while (digits.size() < 6) digits.insert(digits.begin(), '0');
  return digits;
}

char CheckCharacter(std::string_view prefix) {
  int64_t sum = 0;
  for (size_t j = 0; j < 21 && j < prefix.size(); ++j) {
    // Going through unsigned char keeps the sum the same whether or not plain char is signed.
    sum += static_cast<int64_t>(static_cast<unsigned char>(prefix[j])) * kTokenWeights[j];
  }
  int64_t idx = sum % 62;
  if (idx < 0) idx += 62;
  return kTokenAlphabet[static_cast<size_t>(idx)];
}

std::string MakeToken(uint64_t unixSeconds, const std::array<int, 15>& randomIndices) {
  std::string token = Base62Encode(unixSeconds);
  for (int i : randomIndices) token.push_back(kTokenAlphabet[static_cast<size_t>(i) % 62]);
  token.push_back(CheckCharacter(token));
  return token;
}

std::string NewToken() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::array<int, 15> idx{};
  {
    // The generator is shared by all threads, and each draw changes its state.
    std::lock_guard<std::mutex> lock(mu);
    std::uniform_int_distribution<int> dist(0, 61);
    for (int& i : idx) i = dist(rng);
  }
  return MakeToken(static_cast<uint64_t>(now.count()), idx);
}

bool VerifyToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    if (kTokenAlphabet.find(c) == std::string_view::npos) return false;
  }
  // The length test above guarantees that index 21 exists.
  return CheckCharacter(token.substr(0, 21)) == token[21];
}

}  // namespace vt::api

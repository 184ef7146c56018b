// The per-request token sent as "vt-sign": a time part, a random part and a check character that
// the service recomputes. The alphabet order and the weights are deployment constants shared with
// the service (the reference service includes this header).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::api {

inline constexpr std::string_view kTokenAlphabet = "vcPKyi0jTwAfJ3ODqBNaoCnRpdxz1kghsS9UQbu6lF2Ir5GZ4Em8tYLeXWHV7M";
inline constexpr std::array<int64_t, 21> kTokenWeights = {702, 733, 78,  158, 690, 359, 970, 280, 717, 62, 970,
                                                          272, 91,  505, 859, 308, 971, 476, 36,  779, 424};
inline constexpr size_t kTokenLength = 22;

// n in base 62 over the alphabet, left-padded with the character '0' to 6; 0 for n >= 62^6.
std::string Base62Encode(uint64_t n);

// A fresh 22-character token for the current time. Safe from several threads at once.
std::string NewToken();
// Same, for a given time and random indices (0..61), so the layout can be tested.
std::string MakeToken(uint64_t unixSeconds, const std::array<int, 15>& randomIndices);

// The check character over the first 21 characters (characters outside the alphabet included).
char CheckCharacter(std::string_view prefix21);

// What the service checks: length 22, every character in the alphabet, check character correct.
bool VerifyToken(std::string_view token);

}  // namespace vt::api

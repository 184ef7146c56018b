#include "upload/path_match.h"

#include <cstdint>
#include <string_view>

namespace vt::upload {

namespace {

constexpr char kSep = '/';
constexpr int32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence; an invalid byte decodes as U+FFFD of width 1.
int32_t DecodeRune(std::string_view s, size_t& width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  width = 1;
  if (s.empty()) {
    width = 0;
    return kRuneError;
  }
  unsigned char c = b(0);
  if (c < 0x80) return c;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    width = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    width = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    width = 4;
    return r;
  }
  return kRuneError;
}

// Splits off the next chunk: leading stars, then everything up to the next star outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape. False when the class is malformed here.
bool GetEsc(std::string_view& chunk, int32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0;
  r = DecodeRune(chunk, n);
  bool bad = r == kRuneError && n == 1;
  chunk.remove_prefix(n);
  if (chunk.empty()) bad = true;
  return !bad;
}

// Matches a chunk at the start of s. Keeps checking the chunk's syntax after a mismatch so a
// malformed pattern is always reported.
MatchResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        int32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          int32_t lo = 0, hi = 0;
          if (!GetEsc(chunk, lo)) return MatchResult::BadPattern;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return MatchResult::BadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSep) failed = true;
          size_t n = 0;
          DecodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return MatchResult::BadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return MatchResult::NoMatch;
  rest = s;
  return MatchResult::Match;
}

}  // namespace

MatchResult PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find(kSep) == std::string_view::npos ? MatchResult::Match : MatchResult::NoMatch;
    }
    std::string_view t;
    MatchResult r = MatchChunk(chunk, name, t);
    // The last chunk must use up the name; otherwise a star may still make it match.
    if (r == MatchResult::Match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == MatchResult::BadPattern) return r;
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != kSep; ++i) {
        MatchResult r2 = MatchChunk(chunk, name.substr(i + 1), t);
        if (r2 == MatchResult::Match) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r2 == MatchResult::BadPattern) return r2;
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      if (MatchChunk(chunk, "", ignored) == MatchResult::BadPattern) return MatchResult::BadPattern;
    }
    return MatchResult::NoMatch;
  }
  return name.empty() ? MatchResult::Match : MatchResult::NoMatch;
}

}  // namespace vt::upload

/*
 * Picks a content type by trying signatures in a fixed order and returning at the first hit.
 * DetectContentType cuts its view to the first 512 bytes, then tests HTML tags and XML after
 * leading white space, but binary signatures from byte zero. The helpers keep no state and treat
 * data too short for a signature as no match. The plain-text test has to come late, because it
 * would also accept the head of a PDF or PostScript file.
 */
#include "upload/sniff.h"

#include <cstdint>
#include <string_view>

namespace vt::upload {

namespace {

using namespace std::string_view_literals;

constexpr size_t kSniffLen = 512;

bool IsWs(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

// "<TAG" followed by a space or ">", letters compared without case, after leading white space.
bool HtmlSig(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read at the end: "<B" needs at least three bytes of data.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so "<", "!", "-" and the space in "<!DOCTYPE HTML" must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Without the terminator "<B" would also claim "<BLOCKQUOTE>".
  return IsTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// A mask byte of FF demands equality; 00 accepts any byte, given 00 in the pattern. Masked-out
// bytes still count towards the length, so the two-byte UTF-16 marks match only when four bytes
// are there.
bool Masked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (mask.size() != pat.size() || data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// substr clamps to the data's length, so shorter data compares unequal.
bool Prefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

bool Mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The box must fit in the view, which keeps the brand reads below in range. A size of 24 gives
  // brands at 8, 16 and 20.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp"sv) return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    // Three bytes are compared, so "mp41" and "mp42" both pass.
    if (data.substr(st, 3) == "mp4"sv) return true;
  }
  return false;
}

bool Text(std::string_view data) {
  for (unsigned char b : data) {
    // Tab, LF, FF, CR and ESC pass, and so do bytes from 0x80 up: UTF-8 is not checked.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

struct ExactSig {
  std::string_view sig;
  const char* type;
};
struct MaskedSig {
  std::string_view mask;
  std::string_view pat;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWs(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HtmlSig(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (Masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";

  static const ExactSig kDocs[] = {{"%PDF-"sv, "application/pdf"}, {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& s : kDocs) {
    if (Prefix(data, s.sig)) return s.type;
  }

  // The sv suffix keeps the zero bytes, at which a plain C string would end.
  static const MaskedSig kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& s : kBoms) {
    if (Masked(data, s.mask, s.pat)) return s.type;
  }

  static const ExactSig kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& s : kImages) {
    if (Prefix(data, s.sig)) return s.type;
  }
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (Prefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (Prefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // The literals are split before "AIFF" and "AVI " because "A" is a hex digit and would be drawn
  // into the \x00 escape; "WAVE" needs no split. RIFF kinds differ from byte 8 on, after the
  // masked-out size.
  static const MaskedSig kMedia[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
  };
  for (const auto& s : kMedia) {
    if (Masked(data, s.mask, s.pat)) return s.type;
  }
  if (Mp4(data)) return "video/mp4";
  if (Prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // 34 bytes of anything, then "LP".
  static constexpr std::string_view kEotMask =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
  static constexpr std::string_view kEotPat =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
  if (Masked(data, kEotMask, kEotPat)) return "application/vnd.ms-fontobject";

  static const ExactSig kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& s : kRest) {
    if (Prefix(data, s.sig)) return s.type;
  }

  // White space alone, or no data, leaves trimmed empty, which counts as text.
  if (Text(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vt::upload

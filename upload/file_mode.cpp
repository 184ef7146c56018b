/*
 * Translates st_mode piece by piece into the mode word, then spells such a word out from its
 * highest bit down.
 */
#include "upload/file_mode.h"

#include "transfer/records.h"

namespace vt::upload {

uint32_t ModeFromStat(const struct stat& st) {
  uint32_t m = static_cast<uint32_t>(st.st_mode) & mode::kPerm;
  // The type is one value within S_IFMT, not a set of flags, so it is compared whole: S_IFBLK
  // (0060000) contains the bit of S_IFDIR (0040000).
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      m |= mode::kDir;
      break;
    case S_IFLNK:
      m |= mode::kSymlink;
      break;
    case S_IFIFO:
      m |= mode::kNamedPipe;
      break;
    case S_IFSOCK:
      m |= mode::kSocket;
      break;
    case S_IFBLK:
      m |= mode::kDevice;
      break;
    case S_IFCHR:
      m |= mode::kDevice | mode::kCharDevice;
      break;
    default:
      m |= mode::kIrregular;
      break;
  }
  if (st.st_mode & S_ISUID) m |= mode::kSetuid;
  if (st.st_mode & S_ISGID) m |= mode::kSetgid;
  if (st.st_mode & S_ISVTX) m |= mode::kSticky;
  return m;
}

std::string ModeString(uint32_t m) {
  static constexpr char kLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    // Letter i stands for bit 31 - i, from 'd' at bit 31 to '?' at bit 19.
    if (m & (1u << (31 - i))) out.push_back(kLetters[i]);
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out.push_back((m & (1u << (8 - i))) ? kRwx[i] : '-');
  return out;
}

}  // namespace vt::upload

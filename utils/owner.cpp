/*
 * Reads an entry's owner and group with lstat and turns a failure into an Error value with
 * readable text.
 */
#include "utils/owner.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace vt {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Only the first letter is lowered; the rest stays as the system words it.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Result<FileOwner> GetFileUIDGID(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // errno is saved first because building the message may change it.
    int err = errno;
    return Error("lstat " + path + ": " + ErrnoText(err));
  }
  return FileOwner{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
}

}  // namespace vt

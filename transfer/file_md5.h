// The MD5 of a whole file, shared by the upload (the entry's sign) and the download (verification).
#pragma once

#include <string>

#include "utils/result.h"

namespace vt {

enum class FileMd5Failure { None, Open, Read };

// Streams the file's content through MD5 and returns 32 lower-case hex digits. On failure the
// error's text is the system's ("open <path>: no such file or directory", "read <path>: is a
// directory"), already logged ("打开文件失败: %s" / "计算文件md5失败: %s"); `failure` (optional)
// tells whether opening or reading failed. Only regular files are read: anything else (a named
// pipe, a device) fails to open with "open <path>: not a regular file".
Result<std::string> FileMd5(const std::string& path, FileMd5Failure* failure = nullptr);

}  // namespace vt

/*
 * Sends text straight to the file descriptors under one mutex and remembers how many rows the last
 * progress frame took. Lines, results and errors erase that frame before they print, so finished
 * text scrolls up and the next DrawFrame starts below it. JSON lines skip the erasing, because
 * DrawsProgress is false in JSON mode and no frame can be on screen.
 */
#include "cli/output.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vt::cli {

std::string JsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Output::Output(bool json, bool quiet) : json_(json), quiet_(quiet), tty_(::isatty(STDOUT_FILENO) == 1) {}

// The caller holds mu_. One write may take only part of the text, so the loop goes on from where
// it stopped.
void Output::WriteLocked(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe or a full disk: nothing more to say
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The cursor rests on the row below the frame, so a frame of 3 lines needs 3 rows up.
void Output::ClearFrameLocked() {
  if (frameLines_ == 0) return;
  // Up to the frame's first line, then erase to the end of the screen.
  WriteLocked(STDOUT_FILENO, fmt::format("\x1b[{}F\x1b[J", frameLines_));
  frameLines_ = 0;
}

std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 these controls are 0xC2 plus a second byte, and the pair becomes a single '?'. The
    // bytes C2 A9 pass unchanged.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

void Output::Line(const std::string& text) {
  if (json_ || quiet_) return;
  std::lock_guard<std::mutex> lock(mu_);
  ClearFrameLocked();
  // The newline is added after Printable, which would turn it into '?'.
  WriteLocked(STDOUT_FILENO, Printable(text) + "\n");
}

void Output::Result(const std::string& text) {
  if (json_) return;
  std::lock_guard<std::mutex> lock(mu_);
  ClearFrameLocked();
  WriteLocked(STDOUT_FILENO, Printable(text) + "\n");
}

void Output::Error(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  ClearFrameLocked();
  WriteLocked(STDERR_FILENO, "vt: " + Printable(text) + "\n");
}

void Output::Json(const nlohmann::json& object) {
  if (!json_) return;
  std::lock_guard<std::mutex> lock(mu_);
  WriteLocked(STDOUT_FILENO, JsonText(object) + "\n");
}

void Output::DrawFrame(const std::string& frame) {
  if (!DrawsProgress()) return;
  std::lock_guard<std::mutex> lock(mu_);
  ClearFrameLocked();
  WriteLocked(STDOUT_FILENO, frame);
  int lines = 0;
  for (char c : frame) lines += c == '\n' ? 1 : 0;
  frameLines_ = lines;
}

void Output::ClearFrame() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearFrameLocked();
}

int Output::Columns() const {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace vt::cli

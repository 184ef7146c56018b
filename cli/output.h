// Where `vt` writes: human lines on stdout, errors on stderr, a progress frame redrawn in place
// on a terminal, or JSON lines for scripts. One lock keeps lines and frames from interleaving.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::cli {

// Texts from the service (names, paths, error messages) may hold control characters: C0
// controls, DEL and the C1 controls (U+0080..U+009F, which some terminals obey as CSI or OSC)
// become '?', so that no text can drive the terminal.
std::string Printable(const std::string& s);

class Output {
 public:
  Output(bool json, bool quiet);

  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  // Progress frames are drawn: stdout is a terminal, and neither --json nor -q.
  bool DrawsProgress() const { return tty_ && !json_ && !quiet_; }
  // Finished lines ("downloaded a/b.txt") are printed: not a terminal, neither --json nor -q.
  bool PrintsPlainProgress() const { return !tty_ && !json_ && !quiet_; }

  // A line for people on stdout (nothing with --json or -q). Lines, results and errors are
  // written Printable, whatever their source.
  void Line(const std::string& text);
  // A line on stdout even with -q (the result a script wants), not with --json.
  void Result(const std::string& text);
  // "vt: " + text on stderr, always.
  void Error(const std::string& text);
  // One JSON object on one line of stdout (only with --json).
  void Json(const nlohmann::json& object);

  // Replaces the frame on the terminal with `frame` (lines ending in newlines).
  void DrawFrame(const std::string& frame);
  // Removes the frame, so that what follows starts where it began.
  void ClearFrame();
  // Columns of the terminal (80 when unknown).
  int Columns() const;

 private:
  void ClearFrameLocked();
  void WriteLocked(int fd, const std::string& text);

  const bool json_;
  const bool quiet_;
  const bool tty_;
  std::mutex mu_;
  int frameLines_ = 0;
};

// Dumps JSON for a line of output: invalid UTF-8 (names from the service) becomes U+FFFD.
std::string JsonText(const nlohmann::json& j);

}  // namespace vt::cli

/*
 * Builds disposable surroundings for tests and takes them down in destructors: temporary
 * directories, environment variables, a loopback TCP server and an in-memory shell. The fake shell
 * keeps its records and prepared dialog answers under one mutex. Emitting an event records it,
 * wakes waiting tests and then hands it to the listeners, which the destructor joins. The TCP
 * server has one accept thread that passes connections to a callback in turn.
 */
#include "tests/support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace vt::test {

// A xorshift generator, so equal arguments give equal bytes and a shorter pattern is a prefix of a
// longer one. Seed 0 starts at 7, because a zero state would stay zero; its first step gives
// 0x1CE0E7, whose low byte 0xE7 is stored.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mode is set after writing, so the umask does not alter it and a read-only mode does not
// block the write.
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.path().filename().string().find(".vtdl-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests chmod things to 000).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory when it is incremented, after this body, so a 000 directory
    // is opened up in time. Symlinks are skipped because changing permissions would follow them to
    // their target.
    if (!it->is_symlink(ec) && it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  // Keeps a variable that was unset apart from one that was empty, so the destructor restores the
  // right one.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// HOME is already replaced when the body runs, so the paths are reloaded from the temporary one.
ScopedHome::ScopedHome() : home_("HOME", dir_.path().c_str()) { ReloadPaths(); }
ScopedHome::~ScopedHome() = default;  // HOME is restored by home_; paths reloaded lazily by the next test

LoopbackListener::LoopbackListener(std::function<void(int index, int fd)> onConnection)
    : onConnection_(std::move(onConnection)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Connections are handled one at a time, numbered from 0. The descriptor is closed once the
  // callback returns, so the callback must neither close nor keep it.
  thread_ = std::thread([this] {
    for (int index = 0;; ++index) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      onConnection_(index, c);
      ::close(c);
    }
  });
}

LoopbackListener::~LoopbackListener() {
  // Set before the shutdown that wakes accept, so the thread sees it and returns; otherwise the
  // join could not finish.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

// A zero linger time makes close send a reset instead of an orderly end. Calling it inside the
// callback is enough, as the listener closes the descriptor afterwards.
void LoopbackListener::ResetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

FakeShell::~FakeShell() { listeners_.JoinAll(); }

void FakeShell::Emit(const std::string& name, const nlohmann::ordered_json& ordered) {
  // Plain json sorts object keys, so {"b":1,"a":2} is kept as {"a":2,"b":1} and tests need not
  // care about their order.
  const nlohmann::json args(ordered);
  std::vector<shell::EventListener> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({name, args});
    auto range = listenersByName_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
  }
  cv_.notify_all();
  for (auto& l : targets) listeners_.Spawn([l, args] { l(args); });
}

void FakeShell::EventsOn(const std::string& name, shell::EventListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listenersByName_.emplace(name, std::move(listener));
}

void FakeShell::Notify(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  notifications_.emplace_back(title, body);
}

std::vector<std::pair<std::string, std::string>> FakeShell::Notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_;
}

void FakeShell::LogInfo(const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  shellLog_.push_back("INFO: " + msg);
}

void FakeShell::LogError(const std::string& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  shellLog_.push_back("ERROR: " + msg);
}

// Answers are used up in the order they were queued; with none left the result is a successful
// empty list, like a cancelled dialog.
Result<std::vector<std::string>> FakeShell::OpenMultipleFilesDialog(const shell::OpenDialogOptions& opts) {
  std::lock_guard<std::mutex> lock(mu_);
  dialogsOpened.push_back(opts);
  if (fileDialogAnswers.empty()) return std::vector<std::string>{};
  auto r = fileDialogAnswers.front();
  fileDialogAnswers.erase(fileDialogAnswers.begin());
  return r;
}

Result<std::string> FakeShell::OpenDirectoryDialog(const shell::OpenDialogOptions& opts) {
  std::lock_guard<std::mutex> lock(mu_);
  dialogsOpened.push_back(opts);
  if (dirDialogAnswers.empty()) return std::string();
  auto r = dirDialogAnswers.front();
  dirDialogAnswers.erase(dirDialogAnswers.begin());
  return r;
}

void FakeShell::OnFileDrop(shell::FileDropHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  dropHandlers_.push_back(std::move(handler));
}

void FakeShell::Drop(int x, int y, const std::vector<std::string>& paths) {
  std::vector<shell::FileDropHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so the handlers run without the lock and may call back into this object, for example
    // Emit, without a deadlock.
    handlers = dropHandlers_;
  }
  for (auto& h : handlers) h(x, y, paths);
}

std::vector<FakeShell::Event> FakeShell::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<FakeShell::Event> FakeShell::EventsNamed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Counts events recorded before the call too, so it returns at once if enough have already
// arrived, and false on timeout.
bool FakeShell::WaitFor(const std::string& name, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

std::vector<std::string> FakeShell::ShellLog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shellLog_;
}

}  // namespace vt::test

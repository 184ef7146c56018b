/*
 * Starts the outside programs a window test needs and turns their replies into results. The
 * display name from Display::Open goes through EnvWith into the environment of the programs that
 * use it. WebDriver::Start sets the base address and NewSession the session id; page commands
 * build their URLs from both, so they need those two calls first, in that order. Their requests
 * pass through Send, which unwraps the reply or makes an Error of it. The xdotool and xclip
 * helpers go through RunCapture instead, which blocks until the command ends.
 */
#include "tests/shell/window_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

extern char** environ;

namespace vt::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The pointers refer to the strings inside v, so v must outlive the result and stay unchanged
// while it is used. The closing null is what exec-style calls use to find the end.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a short command and returns its standard output.
Result<std::string> RunCapture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  // Both ends close on exec; dup2 clears that flag on the copy, so the child keeps the pipe only
  // as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = argv, envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto cargs = CStrings(args), cenv = CStrings(envs);
  pid_t pid;
  // The return value is itself the error number; errno is not the place to look. The program is
  // searched for in this process's PATH, not in the one passed in env.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reading to the end comes before waiting: a child with more output than the pipe holds would
  // otherwise block while we wait for it. The end is seen only because our own write end is
  // already closed.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The status is collected only to reap the child. A command that exits with a failure still
  // yields its output, as when xdotool search matches nothing.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// libcurl may deliver one body in several pieces, not null-terminated. Returning any other count
// than the one received would abort the transfer.
size_t CollectBody(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

std::string Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of unread bits minus 8, so a byte is ready once it reaches 0. For "TWFu", T
  // (19) gives -2; W (22) makes val 1238 and bits 4, and 1238 >> 4 is 77, "M"; bits then drops to
  // -4.
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (c == '=') break;
    size_t pos = chars.find(static_cast<char>(c));
    // Characters outside the alphabet, such as line breaks, are skipped.
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> EnvWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  return env;
}

// Must not be called while a child is still held, because pid_ is overwritten and the earlier
// process could no longer be stopped. The file actions run in the child in the order they are
// added.
Status Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& logFile, int extraFd, int stdoutFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!logFile.empty()) {
    // Appending lets several starts share one log, as the retries in WebDriver::Start do.
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error is copied from descriptor 1 before stdoutFd replaces it, so with both given,
    // errors still go to the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
  std::vector<std::string> args = argv, envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto cargs = CStrings(args), cenv = CStrings(envs);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // The pid is not defined after a failed spawn; -1 means "no process" and turns Stop and
    // WaitExit into no-ops.
    pid_ = -1;
    return Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  return Status::Ok();
}

// The child is checked before the clock, so a timeout of 0 still polls once. With no process held
// it returns true and leaves status untouched.
bool Process::WaitExit(std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // ECHILD means there is nothing left to reap, which counts as ended; the reported status is
    // then 0.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      // Once reaped, the number may be given to another process, so it must be forgotten before
      // anything sends it a signal.
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Reaps a child that has ended, so pid() becomes -1 and a later WaitExit can no longer report its
// status.
bool Process::Running() { return pid_ > 0 && !WaitExit(0ms); }

void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(grace)) return;
  ::kill(pid_, SIGKILL);
  WaitExit(10s);
}

Status Display::Open() {
  const char* existing = std::getenv("DISPLAY");
  if (existing && *existing) {
    name_ = existing;
    return Status::Ok();
  }
  // Xvfb picks a free display number itself and writes it to the descriptor we give it.
  int p[2];
  if (::pipe(p) != 0) return Error("pipe failed");
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // The write end is passed as extraFd and thus becomes descriptor 3, matching "-displayfd 3". The
  // read end is closed on exec and stays ours alone.
  Status st = xvfb_.Start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, EnvWith({}),
                          "/dev/null", p[1]);
  ::close(p[1]);
  if (!st.ok()) {
    ::close(p[0]);
    return st;
  }
  std::string number;
  pollfd pfd{p[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number may arrive in pieces, so only the newline shows it is complete. Polling in 200 ms
  // slices keeps the deadline in force while Xvfb is silent.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      // A read of 0 means that Xvfb closed its end, for example by exiting, so waiting longer is
      // pointless.
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(p[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return Error("Xvfb did not report a display");
  name_ = ":" + number;
  return Status::Ok();
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The port is
// free only at the moment of closing; another process may take it before the caller does.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  // A driver that is not running has pid -1 and therefore no children.
  if (parent <= 0) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to use. From "12 (a) b) S 7", skipping two characters leaves "S 7": the state and
    // the parent. A process that vanished meanwhile gives no line and is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A zombie counts as not alive: it has ended and only waits to be reaped by its parent.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

WebDriver::~WebDriver() {
  if (!session_.empty()) (void)DeleteSession();
  // The program the driver launched goes with the driver; whatever is left is ended by PID.
  std::vector<pid_t> left = BrowserPids();
  driver_.Stop();
  for (pid_t p : left) {
    // Each process gets up to about 5 seconds (100 times 50 ms) to end by itself.
    for (int i = 0; i < 100 && Alive(p); ++i) std::this_thread::sleep_for(50ms);
    if (Alive(p)) ::kill(p, SIGKILL);
  }
}

Status WebDriver::Start(const std::map<std::string, std::string>& env, const std::string& logFile) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port can be lost between FreePort and the driver's own bind, so each attempt picks a new
    // one.
    int port = FreePort();
    Status st = driver_.Start({"WebKitWebDriver", "--host=127.0.0.1", fmt::format("--port={}", port)}, env, logFile);
    // A driver that cannot even be spawned will not start on a second attempt either, so this is
    // not retried.
    if (!st.ok()) return st;
    base_ = fmt::format("http://127.0.0.1:{}", port);
    // Checking Running ends the wait early when the driver exits, instead of polling a dead port
    // for all 100 rounds.
    for (int i = 0; i < 100 && driver_.Running(); ++i) {
      auto status = Send("GET", "/status", nullptr, 2);
      if (status.ok()) return Status::Ok();
      std::this_thread::sleep_for(100ms);
    }
    driver_.Stop();  // the port was taken meanwhile, or the driver failed: try again
  }
  return Error("WebKitWebDriver did not come up");
}

// Returns the "value" member of the reply; a null value is still a success. The strings and the
// header list must live until the transfer is done, because libcurl does not copy the request body
// or the list.
Result<json> WebDriver::Send(const std::string& method, const std::string& path, const json* body,
                             long timeoutSeconds) {
  CURL* h = curl_easy_init();
  if (!h) return Error("curl_easy_init failed");
  std::string url = base_ + path;
  std::string response, payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Turns proxies off for every host, so proxy variables in the environment cannot divert requests
  // meant for the local driver.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Covers the whole request, including the time the driver works on it, so slow commands need a
  // larger value.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return Error(fmt::format("{} {}: {}", method, path, curl_easy_strerror(rc)));
  // Parses without exceptions; malformed text comes back as a discarded value and is reported
  // below with the HTTP code and the raw body.
  json j = json::parse(response, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("value")) {
    return Error(fmt::format("{} {}: HTTP {} {}", method, path, code, response));
  }
  if (code >= 400) {
    // Error replies carry a code and a text inside "value", so the message reads like "POST
    // /session/1/element: no such element: ...".
    const json& v = j["value"];
    return Error(fmt::format("{} {}: {}: {}", method, path, v.value("error", "error"), v.value("message", "")));
  }
  return j["value"];
}

Status WebDriver::NewSession(const std::string& binary, const std::vector<std::string>& args) {
  json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // The driver launches the program within this request, hence the longer limit.
  auto got = Send("POST", "/session", &caps, 120);
  if (!got) return got.error();
  session_ = got->value("sessionId", "");
  if (session_.empty()) return Error("no session id in " + got->dump());
  return Status::Ok();
}

Status WebDriver::DeleteSession() {
  if (session_.empty()) return Status::Ok();
  auto got = Send("DELETE", "/session/" + session_, nullptr, 30);
  // Forgotten even when the request failed, so the destructor does not try a second time.
  session_.clear();
  if (!got) return got.error();
  return Status::Ok();
}

// The session id is kept, so the destructor still asks the driver to end the session and ignores
// the answer.
Status WebDriver::CloseWindow() {
  auto got = Send("DELETE", "/session/" + session_ + "/window", nullptr, 30);
  if (!got) return got.error();
  return Status::Ok();
}

// The script is the body of a function: it needs its own "return" to give a value and finds args
// in "arguments".
Result<json> WebDriver::Execute(const std::string& script, const json& args) {
  json body = {{"script", script}, {"args", args}};
  return Send("POST", "/session/" + session_ + "/execute/sync", &body);
}

Result<json> WebDriver::ExecuteAsync(const std::string& script, const json& args) {
  json body = {{"script", script}, {"args", args}};
  return Send("POST", "/session/" + session_ + "/execute/async", &body);
}

Result<json> WebDriver::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<json> last = Error("not evaluated");
  while (std::chrono::steady_clock::now() < deadline) {
    // An expression that throws, perhaps because the page is not ready, becomes null and is simply
    // tried again.
    last = Execute("try { return (" + expression + ") } catch (e) { return null }");
    // These are the values JavaScript treats as false. An empty array is truthy there and ends the
    // wait, so callers test a length first. Driver errors do not end the polling either.
    if (last.ok() && !last->is_null() && *last != json(false) && *last != json(0) && *last != json("")) return last;
    std::this_thread::sleep_for(100ms);
  }
  // An error from the last evaluation says more than a timeout would, so it is returned as it is.
  if (!last.ok()) return last;
  return Error("timed out waiting for " + expression + " (last value " + last->dump() + ")");
}

Result<std::string> WebDriver::Url() {
  auto got = Send("GET", "/session/" + session_ + "/url", nullptr);
  if (!got) return got.error();
  return got->get<std::string>();
}

Result<std::string> WebDriver::FindCss(const std::string& selector) {
  json body = {{"using", "css selector"}, {"value", selector}};
  auto got = Send("POST", "/session/" + session_ + "/element", &body);
  if (!got) return got.error();
  // The reply is an object whose single key is a fixed identifier from the WebDriver standard;
  // taking the first member avoids spelling it out.
  for (const auto& [k, v] : got->items()) return v.get<std::string>();
  return Error("no element id in " + got->dump());
}

Status WebDriver::Click(const std::string& elementId) {
  // WebDriver expects a JSON object as the body of a POST, even when the command has no
  // parameters.
  json body = json::object();
  auto got = Send("POST", "/session/" + session_ + "/element/" + elementId + "/click", &body);
  if (!got) return got.error();
  return Status::Ok();
}

Result<std::string> WebDriver::ScreenshotPng() {
  auto got = Send("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (!got) return got.error();
  return Base64Decode(got->get<std::string>());
}

// The title is put into a regular expression, so characters special there keep their meaning. When
// xdotool cannot be started the list is empty, just as when no window matches.
std::vector<std::string> WindowsTitled(const std::string& display, const std::string& title) {
  auto out =
      RunCapture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, EnvWith({{"DISPLAY", display}}));
  std::vector<std::string> ids;
  if (!out) return ids;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

Result<std::pair<int, int>> WindowSize(const std::string& display, const std::string& windowId) {
  auto out = RunCapture({"xdotool", "getwindowgeometry", "--shell", windowId}, EnvWith({{"DISPLAY", display}}));
  if (!out) return out.error();
  // -1 marks a value not seen yet. A line "WIDTH=1024" gives 1024 after its 6-character prefix;
  // "HEIGHT=" has 7.
  int w = -1, h = -1;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
  }
  if (w < 0 || h < 0) return Error("no geometry in: " + *out);
  return std::make_pair(w, h);
}

}  // namespace vt::test

namespace vt::test {

// Success means that xdotool was started and has ended; its exit status and output are not passed
// on. Since it blocks until then, consecutive calls act in order.
Status Xdo(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunCapture(argv, EnvWith({{"DISPLAY", display}}));
  if (!out) return out.error();
  return Status::Ok();
}

// The text is returned untrimmed. It is also empty when xclip fails after starting, so callers
// should compare the content and not just check for success.
Result<std::string> ClipboardText(const std::string& display) {
  return RunCapture({"xclip", "-o", "-selection", "clipboard"}, EnvWith({{"DISPLAY", display}}));
}

}  // namespace vt::test

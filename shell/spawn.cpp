#include "shell/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace vt::shell {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// errno text in the lower-case form the rest of the program's messages use.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps a descriptor clear of 0, 1 and 2, which the child rearranges (our own standard descriptors
// may have been closed by whoever started us).
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void WriteErrno(int fd, int err) {
  ssize_t n;
  do {
    n = ::write(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Status StartDetached(const std::vector<std::string>& argv, const std::string& outputPath) {
  if (argv.empty() || argv[0].empty()) return Error("exec: no command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    program = *found;
  }

  // Everything the children use is prepared here: between fork and exec only async-signal-safe
  // calls are allowed (other threads may hold allocator locks).
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error(fmt::format("fork/exec {}: {}", program, ErrnoText(errno)));
  errPipe[0] = AboveStandard(errPipe[0]);
  errPipe[1] = AboveStandard(errPipe[1]);
  if (errPipe[0] < 0 || errPipe[1] < 0) {
    int err = errno;
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    return Error(fmt::format("fork/exec {}: {}", program, ErrnoText(err)));
  }
  int devNull = AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int output = -1;
  if (!outputPath.empty()) {
    output = AboveStandard(
        ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (output < 0) {
      int err = errno;
      ::close(errPipe[0]);
      ::close(errPipe[1]);
      if (devNull >= 0) ::close(devNull);
      return Error(fmt::format("open {}: {}", outputPath, ErrnoText(err)));
    }
  }

  pid_t middle = ::fork();
  if (middle == 0) {
    // Intermediate: leaves our session and exits at once, so the program is re-parented to the
    // system's reaper and never becomes our zombie.
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      WriteErrno(errPipe[1], errno);
      ::_exit(1);
    }
    if (child > 0) ::_exit(0);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (devNull >= 0) ::dup2(devNull, 0);
    if (output >= 0) {
      ::dup2(output, 1);
      ::dup2(output, 2);
    }
    // Only the error pipe (closed by exec) stays open besides the standard descriptors.
    int keep = errPipe[1];
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    ::execve(program.c_str(), cargv.data(), environ);
    WriteErrno(errPipe[1], errno);
    ::_exit(127);
  }

  int forkErr = errno;
  ::close(errPipe[1]);
  if (devNull >= 0) ::close(devNull);
  if (output >= 0) ::close(output);
  if (middle < 0) {
    ::close(errPipe[0]);
    return Error(fmt::format("fork/exec {}: {}", program, ErrnoText(forkErr)));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // Closed without a word when exec succeeded; the errno of the failure otherwise.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr))
    return Error(fmt::format("fork/exec {}: {}", program, ErrnoText(childErr)));
  return Status::Ok();
}

}  // namespace vt::shell

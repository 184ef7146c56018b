// Upload benchmark: starts vantor-server on 127.0.0.1 (free port, temporary data directory) and
// uploads through it (a) one large file and (b) many small files, printing wall time, throughput,
// peak resident memory, the number of "reader-with-progress" events, and the time md5sum takes
// over the same data in the same run.
//
//   upload_bench [--server PATH] [--work DIR] [--big-mib N] [--files N] [--file-kib N] [--only a|b]
//
// With rclone on PATH each run is followed by the same data through `rclone serve webdav` on
// 127.0.0.1 and `rclone copy --transfers N`, and the ratio of the two times. `--rtt-ms MS` puts both behind a relay
// on 127.0.0.1 that delays each direction by MS/2 (the service's storage URLs name the relay, so
// object bytes cross it too); the large file is then 256 MiB unless --big-mib says otherwise.
// `--transfers N` is the worker count of both (default 5).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/service_client.h"
#include "base/paths.h"
#include "bench/bench_common.h"
#include "upload/pipeline.h"
#include "upload/scan.h"

extern char** environ;

namespace {

using namespace bench;
namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
  std::string server = VT_SERVER_BINARY;
  std::string work;
  int64_t bigMiB = -1;  // 1024 on loopback, 256 through a relay
  int rttMs = 0;
  int transfers = 5;
  int files = 2000;
  int fileKiB = 64;
  // Empty runs both parts; a value other than "a" or "b" runs neither.
  std::string only;
};

// Stands in for the window shell: counts events and serialises each, as the bridge would.
class CountingSink : public vt::EventSink {
 public:
  // Each event is dumped to a string even when nothing is printed, so the cost of serialising it
  // is part of the measured time.
  void Emit(const std::string& name, const nlohmann::ordered_json& ordered) override {
    const json args(ordered);
    bytes_ += args.dump().size();
    if (name == "reader-with-progress")
      progress_++;
    else if (name == "api-error") {
      errors_++;
      std::fprintf(stderr, "api-error: %s\n", args.dump().c_str());
    }
  }
  // Atomic so that events emitted from several threads at once are all counted.
  std::atomic<int64_t> progress_{0}, errors_{0}, bytes_{0};
};

double md5sumCpu = 0;  // CPU seconds of the last TimeMd5sum
int g_workers = 5;     // --transfers: workers of this program (and rclone's --transfers)

// Filled from two sources: the child's text over the pipe gives wall, scan and the event counts,
// while memory and CPU come from wait4. ok stays false unless all five numbers arrived.
struct Figures {
  double wall = 0, scan = 0;
  int64_t events = 0, errors = 0, eventBytes = 0;
  long peakRssKiB = 0;
  double cpu = 0;  // user + system seconds of the client process
  bool ok = false;
};

// Runs one upload in a child process, so that its peak resident memory is its own.
Figures RunUpload(const std::string& baseUrl, const std::string& home, const std::string& path) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::setenv("HOME", home.c_str(), 1);
    vt::ReloadPaths();
    vt::ConfigStore config(home + "/config");
    vt::AppConfig c = config.Get();
    c.username = "bench";
    config.Replace(c);
    vt::api::ServiceClient client(
        config, [&] { return baseUrl; }, [] { return std::string("bench"); });
    auto login = client.SendRequest("login", json{{"username", "bench"}, {"password", "bench-password"}}.dump());
    if (login.ok()) {
      json d = json::parse(*login, nullptr, false);
      if (d.is_object() && d.contains("token")) {
        c.token = d["token"];
        config.Replace(c);
      }
    }
    CountingSink sink;
    auto t0 = Clock::now();
    vt::GetFileTreeRequest req;
    req.paths = std::vector<std::string>{path};
    auto tree = vt::upload::GetFileTree(req);
    if (!tree.ok()) {
      std::fprintf(stderr, "scan of %s failed: %s\n", path.c_str(), tree.message().c_str());
      ::_exit(1);
    }
    auto t1 = Clock::now();
    vt::upload::UploadEnv env;
    env.requester = &client;
    env.events = &sink;
    env.workers = g_workers;
    if (!vt::upload::StartUpload(sink, json::array({json{{"fileTree", json(vt::ToJson(*tree))}}})).ok()) ::_exit(1);
    vt::upload::RunUploadJob(env, vt::UploadSystemUserInfo{}, json::array({json(vt::ToJson(*tree))}));
    auto t2 = Clock::now();
    std::string out = fmt::format("{} {} {} {} {}", Seconds(t0, t2), Seconds(t0, t1), sink.progress_.load(),
                                  sink.errors_.load(), sink.bytes_.load());
    [[maybe_unused]] auto n = ::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.peakRssKiB = ru.ru_maxrss;
  f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (std::sscanf(text.c_str(), "%lf %lf %ld %ld %ld", &f.wall, &f.scan, &f.events, &f.errors, &f.eventBytes) == 5)
    f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server")
      o.server = v;
    else if (k == "--work")
      o.work = v;
    else if (k == "--big-mib")
      o.bigMiB = std::atoll(v.c_str());
    else if (k == "--files")
      o.files = std::atoi(v.c_str());
    else if (k == "--file-kib")
      o.fileKiB = std::atoi(v.c_str());
    else if (k == "--only")
      o.only = v;
    else if (k == "--rtt-ms")
      o.rttMs = std::atoi(v.c_str());
    else if (k == "--transfers")
      o.transfers = g_workers = std::atoi(v.c_str());
  }
  std::string work =
      o.work.empty() ? (fs::temp_directory_path() / fmt::format("vt-upload-bench-{}", ::getpid())).string() : o.work;
  fs::create_directories(work + "/server");
  fs::create_directories(work + "/home");
  if (o.bigMiB < 0) o.bigMiB = o.rttMs > 0 ? 256 : 1024;
  Service service;
  if (!StartService(o.server, work + "/server", o.rttMs, service)) {
    std::fprintf(stderr, "cannot start %s\n", o.server.c_str());
    return 1;
  }
  Server& server = service.server;
  if (o.rttMs > 0)
    std::printf(
        "link: a relay on %s delays each direction by %d ms (round trip %d ms); the service's storage URLs "
        "name it too\n",
        service.clientUrl.c_str(), o.rttMs / 2, o.rttMs);
  std::printf("service: %s (data in %s)\n", server.baseUrl.c_str(), (work + "/server").c_str());
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("machine: %ld cores, load average %.2f (figures under load are not those of an idle machine)\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), load[0]);

  int rc = 0;
  if (o.only.empty() || o.only == "a") {
    std::string big = work + "/big/big.bin";
    fs::create_directories(work + "/big");
    if (!WriteRandomFile(big, o.bigMiB << 20, 1)) return 1;
    double md5 = TimeMd5sum({big}, &md5sumCpu);
    double serverCpu0 = ProcessCpu(server.pid);
    Figures f = RunUpload(service.clientUrl, work + "/home", big);
    double serverCpu = ProcessCpu(server.pid) - serverCpu0;
    if (!f.ok) {
      std::printf("(a): the upload did not finish (see above)\n");
      rc = 1;
    } else {
      double mb = static_cast<double>(o.bigMiB << 20) / 1e6;
      std::printf("(a) one file of %lld MiB\n", static_cast<long long>(o.bigMiB));
      std::printf(
          "    wall %.2f s (scan %.3f s), %.1f MB/s, peak RSS %.1f MiB, reader-with-progress %lld (%.0f per GiB), "
          "api-error %lld\n",
          f.wall, f.scan, mb / f.wall, f.peakRssKiB / 1024.0, static_cast<long long>(f.events),
          static_cast<double>(f.events) * 1024.0 / static_cast<double>(o.bigMiB), static_cast<long long>(f.errors));
      std::printf("    md5sum %.2f s (%.1f MB/s); upload / md5sum = %.2f\n", md5, mb / md5, f.wall / md5);
      std::printf("    CPU: client %.2f s, server %.2f s, md5sum %.2f s; client / md5sum CPU = %.2f\n", f.cpu,
                  serverCpu, md5sumCpu, f.cpu / md5sumCpu);
      if (f.errors) rc = 1;
      // The same file through rclone into a WebDAV folder.
      fs::create_directories(work + "/rclone-a");
      std::printf(
          "%s",
          RcloneLine(RcloneCopy(work + "/rclone-a", work + "/big", true, o.transfers, o.rttMs), f.wall, 1).c_str());
    }
    fs::remove_all(work + "/rclone-a");
    fs::remove_all(work + "/big");
  }
  if (o.only.empty() || o.only == "b") {
    std::string dir = work + "/small";
    std::vector<std::string> paths;
    for (int i = 0; i < o.files; ++i) {
      std::string sub = dir + "/d" + std::to_string(i / 100);
      fs::create_directories(sub);
      std::string p = sub + "/f" + std::to_string(i);
      if (!WriteRandomFile(p, static_cast<int64_t>(o.fileKiB) << 10, 1000 + static_cast<uint64_t>(i))) return 1;
      paths.push_back(p);
    }
    double md5 = TimeMd5sum(paths, &md5sumCpu);
    double serverCpu0 = ProcessCpu(server.pid);
    Figures f = RunUpload(service.clientUrl, work + "/home", dir);
    double serverCpu = ProcessCpu(server.pid) - serverCpu0;
    if (!f.ok) {
      std::printf("(b): the upload did not finish (see above)\n");
      rc = 1;
    } else {
      double mb = static_cast<double>(static_cast<int64_t>(o.files) * (static_cast<int64_t>(o.fileKiB) << 10)) / 1e6;
      std::printf("(b) %d files of %d KiB\n", o.files, o.fileKiB);
      std::printf(
          "    wall %.2f s (scan %.3f s), %.0f files/s, %.1f MB/s, peak RSS %.1f MiB, reader-with-progress %lld, "
          "api-error %lld\n",
          f.wall, f.scan, o.files / f.wall, mb / f.wall, f.peakRssKiB / 1024.0, static_cast<long long>(f.events),
          static_cast<long long>(f.errors));
      std::printf("    md5sum %.2f s; upload / md5sum = %.2f\n", md5, f.wall / md5);
      std::printf("    CPU: client %.2f s (%.2f ms per file), server %.2f s, md5sum %.2f s\n", f.cpu,
                  1000 * f.cpu / o.files, serverCpu, md5sumCpu);
      if (f.errors) rc = 1;
      fs::create_directories(work + "/rclone-b");
      std::printf("%s",
                  RcloneLine(RcloneCopy(work + "/rclone-b", dir, true, o.transfers, o.rttMs), f.wall, o.files).c_str());
    }
    fs::remove_all(work + "/rclone-b");
    fs::remove_all(dir);
  }
  if (o.work.empty()) {
    ::kill(server.pid, SIGTERM);
    int st = 0;
    ::waitpid(server.pid, &st, 0);
    server.pid = -1;
    fs::remove_all(work);
  }
  return rc;
}

// Download benchmark: starts vantor-server on 127.0.0.1 (free port, temporary data directory),
// uploads (a) one large file and (b) many small files through it, then times the download of
// each task and prints wall time, throughput, files per second, peak resident memory of the
// downloading process, and the time one md5sum pass over the same data takes in the same run.
//
//   download_bench [--server PATH] [--work DIR] [--big-mib N] [--files N] [--file-kib N] [--only a|b]
//                  [--detail 1]   (run (a) again piece by piece: service calls, GETs, digest pass)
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/service_client.h"
#include "base/constants.h"
#include "base/paths.h"
#include "bench/bench_client.h"
#include "bench/bench_common.h"
#include "download/downloader.h"
#include "download/task_queries.h"
#include "transfer/file_md5.h"
#include "transfer/go_format.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/md5.h"

extern char** environ;

namespace {

using namespace bench;
namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
  // The default path is fixed by a macro at build time; --server replaces it.
  std::string server = VT_SERVER_BINARY;
  std::string work;
  int64_t bigMiB = -1;  // 1024 on loopback, 256 through a relay
  int rttMs = 0;
  int transfers = 5;
  int files = 2000;
  int fileKiB = 64;
  std::string only;
  bool detail = false;
};

// TimeMd5sum resets this on entry, so it holds the figure of the latest pass only and has to be
// printed before the next one.
double g_md5sumCpu = 0;
int g_workers = 5;  // --transfers: workers of this program (and rclone's --transfers)

// A signed-in client in a fresh home (run in a child process).
std::unique_ptr<vt::api::ServiceClient> SignIn(const std::string& baseUrl, const std::string& home,
                                               std::unique_ptr<vt::ConfigStore>& config) {
  ::setenv("HOME", home.c_str(), 1);
  // setenv changes HOME for the whole process. Both callers run inside InChild, so the benchmark's
  // own environment stays as it was.
  vt::ReloadPaths();
  config = std::make_unique<vt::ConfigStore>(home + "/config");
  vt::AppConfig c = config->Get();
  c.username = "bench";
  config->Replace(c);
  // The caller owns the configuration and declares it before the client, so it is destroyed after
  // the client built on it. The URL is captured by value because the client outlives this call.
  auto client = std::make_unique<vt::api::ServiceClient>(
      *config, [baseUrl] { return baseUrl; }, [] { return std::string("bench"); });
  auto login = client->SendRequest("login", json{{"username", "bench"}, {"password", "bench-password"}}.dump());
  if (login.ok()) {
    // With exceptions turned off, bad JSON gives a discarded value, which is no object and so
    // fails the test below. The client is returned after a failed login as well, with the token
    // left as it was in the configuration.
    json d = json::parse(*login, nullptr, false);
    if (d.is_object() && d.contains("token")) {
      c.token = d["token"];
      config->Replace(c);
    }
  }
  return client;
}

// Runs `fn` in a child process; returns what it wrote and its peak resident memory.
struct ChildResult {
  // All that comes back from the child's memory; variables that fn changes there keep their old
  // values in the parent.
  std::string text;
  // In KiB, the unit Linux uses for ru_maxrss.
  long peakRssKiB = 0;
  double cpu = 0;
  bool ok = false;
};
// A process per run makes the memory peak and CPU time from wait4 belong to that run and not to
// the benchmark or to earlier runs. fn returns its result as a string, with an empty one meaning
// failure.
template <class Fn>
ChildResult InChild(Fn fn) {
  int pipefd[2];
  ChildResult r;
  if (::pipe(pipefd) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The child leaves through _exit, which skips exit handlers and does not flush stdio;
    // otherwise text still buffered in the parent at the fork could be printed twice.
    std::string out = fn();
    [[maybe_unused]] auto n = ::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The pipe is read to its end before waiting: a child with more output than the pipe holds would
  // block in write and never exit. The parent's write end has to be closed first, or the end would
  // never come.
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.peakRssKiB = ru.ru_maxrss;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Empty output counts as failure even when the exit status is 0.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !r.text.empty();
  return r;
}

// Uploads a file or a whole directory as one task in a child process and returns the task's code,
// or "" when the scan failed or no code arrived.
std::string Upload(const std::string& baseUrl, const std::string& home, const std::string& path) {
  ChildResult r = InChild([&] {
    std::unique_ptr<vt::ConfigStore> config;
    auto client = SignIn(baseUrl, home, config);
    vt::GetFileTreeRequest req;
    req.paths = std::vector<std::string>{path};
    auto tree = vt::upload::GetFileTree(req);
    if (!tree.ok()) {
      std::fprintf(stderr, "scan of %s failed: %s\n", path.c_str(), tree.message().c_str());
      return std::string();
    }
    // Sink, client and configuration are locals that outlive the job, since the code is read only
    // after RunUploadJob has returned.
    TaskCodeSink sink;
    vt::upload::UploadEnv env;
    env.requester = client.get();
    env.events = &sink;
    env.workers = g_workers;
    vt::upload::RunUploadJob(env, LocalMachine(), json::array({json(vt::ToJson(*tree))}));
    return sink.code;
  });
  return r.ok ? r.text : "";
}

// The window shell as far as a download needs it: hands "StartDownloadTaskFile" to the handler
// on a fresh thread and tells when "download-completed" arrived.
class DownloadSink : public vt::EventSink {
 public:
  explicit DownloadSink(vt::Downloader& d) : dl_(d) {}
  // The threads use dl_ and this sink, so they are joined before any member goes. The Downloader
  // must therefore outlive the sink.
  ~DownloadSink() override {
    for (auto& t : threads_) t.join();
  }
  void Emit(const std::string& name, const nlohmann::ordered_json& ordered) override {
    const json args(ordered);
    if (name == "StartDownloadTaskFile") {
      vt::DownloadTaskFileRequest req;
      (void)vt::FromJson(args[0], req);
      // Emit may be called from several threads, so the list of threads is changed under the lock.
      std::lock_guard<std::mutex> lock(mu_);
      // The request is copied because it ends with this call. The handler gets this same sink, and
      // a "download-completed" sent from inside it needs mu_; run directly here, it would wait for
      // a lock its own thread holds.
      threads_.emplace_back([this, req] { dl_.HandleDownload(*this, {req}, LocalMachine()); });
    } else if (name == "download-completed") {
      std::lock_guard<std::mutex> lock(mu_);
      // Any value but null marks the download as finished, which is what Wait() tests.
      done_ = args[0];
      cv_.notify_all();
    } else if (name == "api-error") {
      std::fprintf(stderr, "api-error: %s\n", args.dump().c_str());
    } else if (name == "download-with-progress") {
      // Only the total matters and it orders no other data, so relaxed counting is enough.
      events_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The predicate also covers a completion that arrived before this call. There is no time limit,
  // so Download calls this only after the start was accepted.
  json Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !done_.is_null(); });
    return done_;
  }
  int64_t events() const { return events_.load(); }

 private:
  // Borrowed; Download declares the Downloader before the sink, so it is destroyed after it.
  vt::Downloader& dl_;
  std::mutex mu_;
  std::condition_variable cv_;
  json done_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> events_{0};
};

struct Figures {
  double wall = 0;
  // -1 means that no count arrived; main treats it as a failed run, like any value other than 0.
  int64_t failed = -1;
  int64_t events = 0;
  long peakRssKiB = 0;
  double cpu = 0;
  bool ok = false;
  std::string detail;
};

// Where the time of a one-file download goes: the service calls alone, the object GETs with
// their digest alone (nothing written), and one digest pass over the finished file.
std::string Breakdown(vt::api::Requester& requester, const std::string& code, const std::string& file) {
  // Any failure along the way gives "", so the extra lines are left out instead of showing partial
  // sums.
  auto entries = vt::FetchAllTaskFiles(requester, code);
  if (!entries.ok() || entries->empty()) return "";
  const vt::UploadTaskFile* big = nullptr;
  // Takes the largest regular entry, passing over directories and links; on equal sizes the first
  // one stays.
  for (const auto& e : *entries)
    if (!e.dir && !e.link && (big == nullptr || e.size > big->size)) big = &e;
  if (big == nullptr || !big->shard) return "";
  double tCalls = 0, tGet = 0;
  int64_t bytes = 0;
  // The objects are fetched one after another on this thread, so the two sums are plain sequential
  // times and can exceed the wall time of a download that uses several workers.
  for (const auto& sign : *big->shard) {
    auto t0 = Clock::now();
    auto reply =
        requester.SendRequest("download_file_object", json{{"sign", sign}, {"storage_id", big->storageId}}.dump());
    tCalls += Seconds(t0, Clock::now());
    if (!reply.ok()) return "";
    json rec = json::parse(*reply, nullptr, false);
    const json& other = rec["other"];
    // The reply carries the address in parts: base URL, query and headers are put together here
    // for the GET.
    std::string url =
        vt::gofmt::AppendQuery(other.value("download_url", ""), vt::gofmt::EncodeQuery(other["download_query"]));
    curl_slist* headers = nullptr;
    for (auto it = other["download_header"].begin(); it != other["download_header"].end(); ++it)
      headers = curl_slist_append(headers, (it.key() + ": " + it.value().get<std::string>()).c_str());
    // Digests and counts the bytes as they arrive, so neither disk writes nor a buffer for the
    // whole object enter the timing.
    struct Sink {
      vt::Md5 md5;
      int64_t n = 0;
    } sink;
    // A new handle per object shares no connection with the one before, so each GET also pays for
    // connecting, which shows behind a relay.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // curl_easy_setopt is variadic and takes a plain function pointer; the leading + turns the
    // lambda without captures into one. The callback must return the full byte count, as curl ends
    // the transfer on any other number.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t nm, void* u) {
          auto* k = static_cast<Sink*>(u);
          k->md5.Update(d, sz * nm);
          k->n += static_cast<int64_t>(sz * nm);
          return sz * nm;
        });
    auto t1 = Clock::now();
    curl_easy_perform(h);
    tGet += Seconds(t1, Clock::now());
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    // The sign is the MD5 of the object's bytes, so a transfer that failed or was cut short is
    // noticed here.
    if (sink.md5.HexDigest() != sign) return "";
    bytes += sink.n;
  }
  auto t2 = Clock::now();
  auto digest = vt::FileMd5(file);
  // One digest over the finished file, compared with the entry's own sign; a difference adds the
  // MISMATCH mark below.
  double tWhole = Seconds(t2, Clock::now());
  // Rates use 10^6 bytes: 1 GiB in 2 s prints 537 MB/s.
  return fmt::format(
      "    breakdown: {} service calls {:.2f} s; GET + object digest {:.2f} s ({:.0f} MB/s); "
      "whole-file digest {:.2f} s{}\n",
      big->shard->size(), tCalls, tGet, static_cast<double>(bytes) / 1e6 / tGet, tWhole,
      digest.ok() && *digest == big->sign ? "" : " (MISMATCH)");
}

Figures Download(const std::string& baseUrl, const std::string& home, const std::string& code,
                 const std::string& savePath, const std::string& detailFile = "") {
  // The child sends its figures as text: a first line such as "2.5 0 340" with seconds, failed
  // entries and progress events, then the breakdown, if asked for.
  ChildResult r = InChild([&] {
    std::unique_ptr<vt::ConfigStore> config;
    auto client = SignIn(baseUrl, home, config);
    std::string out;
    {
      // The inner scope ends both objects, and joins their threads, before the breakdown runs, so
      // that it is timed alone.
      vt::Downloader dl(*client, *config, vt::DownloaderOptions{.workers = g_workers});
      DownloadSink sink(dl);
      auto t0 = Clock::now();
      auto started = dl.StartDownloadTaskWithPath(sink, code, savePath, false);
      if (!started.success) {
        std::fprintf(stderr, "start refused: %s\n", started.message.c_str());
        return std::string();
      }
      json done = sink.Wait();
      // The clock stops at the completion event; joining the workers is not part of the wall time.
      auto t1 = Clock::now();
      dl.JoinWorkers();
      out = fmt::format("{} {} {}\n", Seconds(t0, t1), done.value("failedFiles", int64_t{-1}), sink.events());
    }
    // This runs in the same child, so with --detail the peak memory and client CPU include the
    // breakdown's share.
    if (!detailFile.empty()) out += Breakdown(*client, code, detailFile);
    return out;
  });
  Figures f;
  f.peakRssKiB = r.peakRssKiB;
  f.cpu = r.cpu;
  long long failed = -1, events = 0;
  // All three numbers must be there; otherwise ok stays false and failed stays -1.
  if (r.ok && std::sscanf(r.text.c_str(), "%lf %lld %lld", &f.wall, &failed, &events) == 3) {
    f.ok = true;
    f.failed = failed;
    f.events = events;
    auto nl = r.text.find('\n');
    // Everything after the first newline is the breakdown, printed later as it stands.
    if (nl != std::string::npos) f.detail = r.text.substr(nl + 1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options come in pairs of name and value. An unknown name is passed over with its value, and a
  // last name without a value is ignored.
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
    else if (k == "--detail")
      o.detail = v == "1" || v == "yes";
  }
  // The process id in the default name keeps runs at the same time apart.
  std::string work =
      o.work.empty() ? (fs::temp_directory_path() / fmt::format("vt-download-bench-{}", ::getpid())).string() : o.work;
  fs::create_directories(work + "/server");
  fs::create_directories(work + "/home");
  // Decided after all options are read, so --rtt-ms may stand before or after the others.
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

  int rc = 0;
  if (o.only.empty() || o.only == "a") {
    const std::string src = work + "/src-a";
    fs::create_directories(src);
    const std::string big = src + "/big.bin";
    // The shift turns MiB into bytes: 256 becomes 268435456. Seed 1 lies below the seeds of (b),
    // which start at 1000, so the two runs share no content.
    if (!WriteRandomFile(big, o.bigMiB << 20, 1)) return 1;
    std::string code = Upload(service.clientUrl, work + "/home", big);
    if (code.empty()) {
      std::fprintf(stderr, "upload of (a) failed\n");
      return 1;
    }
    double md5 = TimeMd5sum({big}, &g_md5sumCpu);
    // Read after the upload, so the difference covers only the service's work for the download.
    double serviceCpu0 = ProcessCpu(server.pid);
    Figures f =
        Download(service.clientUrl, work + "/home", code, work + "/dst-a", o.detail ? work + "/dst-a/big.bin" : "");
    double serviceCpu = ProcessCpu(server.pid) - serviceCpu0;
    // MB here is 10^6 bytes: 1024 MiB are 1073.7 MB, the base of both rates below.
    double mb = static_cast<double>(o.bigMiB << 20) / 1e6;
    std::printf("(a) one file of %lld MiB (task %s)\n", static_cast<long long>(o.bigMiB), code.c_str());
    std::printf("    wall %.2f s, %.1f MB/s, peak RSS %.1f MiB, client CPU %.2f s, failed entries %lld\n", f.wall,
                mb / f.wall, f.peakRssKiB / 1024.0, f.cpu, static_cast<long long>(f.failed));
    std::printf("    md5sum %.2f s (%.1f MB/s); download / md5sum = %.2f (target <= 1.8)\n", md5, mb / md5,
                f.wall / md5);
    std::printf("    CPU: client %.2f s, service %.2f s, md5sum %.2f s\n", f.cpu, serviceCpu, g_md5sumCpu);
    std::printf("%s", f.detail.c_str());
    // A failed run only sets the exit code; the rclone comparison, the cleanup and run (b) still
    // follow.
    if (!f.ok || f.failed != 0) rc = 1;
    // The same file through rclone out of a WebDAV folder.
    std::printf("%s", RcloneLine(RcloneCopy(src, work + "/rclone-a", false, o.transfers, o.rttMs), f.wall, 1).c_str());
    // Removed at once, so that run (b) does not need disk space for both sets.
    fs::remove_all(work + "/rclone-a");
    fs::remove_all(src);
    fs::remove_all(work + "/dst-a");
  }
  if (o.only.empty() || o.only == "b") {
    const std::string dir = work + "/src-b/small";
    std::vector<std::string> paths;
    for (int i = 0; i < o.files; ++i) {
      // At most 100 files per directory: file 250 goes to d2/f250, and the default 2000 files fill
      // d0 to d19.
      std::string sub = dir + "/d" + std::to_string(i / 100);
      fs::create_directories(sub);
      std::string p = sub + "/f" + std::to_string(i);
      // A seed per file gives each its own content; equal files could be recognised as already
      // stored and would not be transferred again.
      if (!WriteRandomFile(p, static_cast<int64_t>(o.fileKiB) << 10, 1000 + static_cast<uint64_t>(i))) return 1;
      paths.push_back(p);
    }
    // The directory goes up as a single task, so one code covers all the files in the download
    // below.
    std::string code = Upload(service.clientUrl, work + "/home", dir);
    if (code.empty()) {
      std::fprintf(stderr, "upload of (b) failed\n");
      return 1;
    }
    double md5 = TimeMd5sum(paths, &g_md5sumCpu);
    double serviceCpu0 = ProcessCpu(server.pid);
    Figures f = Download(service.clientUrl, work + "/home", code, work + "/dst-b");
    double serviceCpu = ProcessCpu(server.pid) - serviceCpu0;
    // Widened before multiplying, as the product of two ints could overflow. 2000 files of 64 KiB
    // are 131.1 MB.
    double mb = static_cast<double>(static_cast<int64_t>(o.files) * (static_cast<int64_t>(o.fileKiB) << 10)) / 1e6;
    std::printf("(b) %d files of %d KiB (task %s)\n", o.files, o.fileKiB, code.c_str());
    std::printf(
        "    wall %.2f s, %.0f files/s (target >= 400), %.1f MB/s, peak RSS %.1f MiB, client CPU %.2f s, "
        "failed entries %lld, progress events %lld\n",
        f.wall, o.files / f.wall, mb / f.wall, f.peakRssKiB / 1024.0, f.cpu, static_cast<long long>(f.failed),
        static_cast<long long>(f.events));
    std::printf("    md5sum %.2f s; download / md5sum = %.2f\n", md5, f.wall / md5);
    std::printf("    CPU: client %.2f s, service %.2f s, md5sum %.2f s\n", f.cpu, serviceCpu, g_md5sumCpu);
    if (!f.ok || f.failed != 0) rc = 1;
    std::printf("%s",
                RcloneLine(RcloneCopy(dir, work + "/rclone-b", false, o.transfers, o.rttMs), f.wall, o.files).c_str());
    fs::remove_all(work + "/rclone-b");
    fs::remove_all(work + "/src-b");
    fs::remove_all(work + "/dst-b");
  }
  // Only a directory made by this run is deleted; one given with --work stays. The server is
  // stopped and reaped first because its data lies inside.
  if (o.work.empty()) {
    ::kill(server.pid, SIGTERM);
    int st = 0;
    ::waitpid(server.pid, &st, 0);
    // The destructor must not signal this pid again: once reaped, the number may belong to another
    // process.
    server.pid = -1;
    fs::remove_all(work);
  }
  return rc;
}

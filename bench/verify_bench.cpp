// Verify and repair benchmark: starts vantor-server on 127.0.0.1 (free port, temporary data
// directory), uploads a folder of one large file and three small ones, then on that same folder
// (identical to what a download of the task makes):
//   (a) times VerifyFolder against one md5sum pass over the folder's files (both on warm pages);
//   (a1) the same with a digest cache that knows none of the files, twice;
//   (a2) downloads the task into a second folder, keeping the signs of what it writes in a digest
//        cache, and times VerifyFolder of that folder with the cache (it reads no file);
//   (b) changes one 8 MiB region of the large file and times RepairFolder (with the digest cache,
//       as the program runs it), printing the objects it fetched and the result of a verify after it;
//   (c) times the look before an upload (PreviewUpload: the digest pass and "reusable_files") of
//       N small files against one md5sum pass over them.
//
//   verify_bench [--server PATH] [--work DIR] [--big-mib N] [--files N]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/service_client.h"
#include "base/constants.h"
#include "base/paths.h"
#include "bench/bench_client.h"
#include "bench/bench_common.h"
#include "download/downloader.h"
#include "download/verify.h"
#include "transfer/digest_cache.h"
#include "upload/dry_run.h"
#include "upload/pipeline.h"
#include "upload/scan.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;
using nlohmann::json;

int Usage() {
  std::fprintf(stderr, "usage: verify_bench [--server PATH] [--work DIR] [--big-mib N] [--files N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = VT_SERVER_BINARY;
  std::string work;
  int64_t bigMiB = 1024;
  int smallFiles = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--server")
      server = argv[++i];
    else if (a == "--work")
      work = argv[++i];
    else if (a == "--big-mib")
      bigMiB = std::atoll(argv[++i]);
    else if (a == "--files")
      smallFiles = std::atoi(argv[++i]);
    else
      return Usage();
  }
  if (bigMiB < 16) return Usage();
  bool ownWork = work.empty();
  if (ownWork) {
    char tmpl[] = "/tmp/vt-verify-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    work = tmpl;
  }
  const std::string home = work + "/home", data = work + "/data", save = work + "/save";
  const std::string folder = save + "/folder";
  fs::create_directories(home);
  fs::create_directories(folder);
  fs::create_directories(data);
  ::setenv("HOME", home.c_str(), 1);
  vt::ReloadPaths();

  const std::string big = folder + "/big.bin";
  std::vector<std::string> files = {big, folder + "/a.bin", folder + "/b.bin", folder + "/c.bin"};
  if (!WriteRandomFile(big, bigMiB << 20, 1)) return 1;
  for (size_t i = 1; i < files.size(); ++i)
    if (!WriteRandomFile(files[i], 64 << 10, 10 + i)) return 1;

  Server srv;
  if (!StartServer(server, data, srv)) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  vt::ConfigStore config(home + "/config");
  vt::AppConfig c = config.Get();
  c.username = "bench";
  config.Replace(c);
  vt::api::ServiceClient client(
      config, [&] { return srv.baseUrl; }, [] { return std::string("bench"); });
  auto login = client.SendRequest("login", json{{"username", "bench"}, {"password", "bench-password"}}.dump());
  if (login.ok()) {
    json d = json::parse(*login, nullptr, false);
    if (d.is_object() && d.contains("token")) {
      c.token = d["token"];
      config.Replace(c);
    }
  }

  vt::GetFileTreeRequest req;
  req.paths = std::vector<std::string>{folder};
  auto tree = vt::upload::GetFileTree(req);
  if (!tree.ok()) return 1;
  TaskCodeSink sink;
  vt::upload::UploadEnv env;
  env.requester = &client;
  env.events = &sink;
  auto t0 = Clock::now();
  vt::upload::RunUploadJob(env, LocalMachine(), json::array({json(vt::ToJson(*tree))}));
  if (sink.code.empty()) {
    std::fprintf(stderr, "upload failed\n");
    return 1;
  }
  std::printf("uploaded %lld MiB + 3 small files as task %s in %.1f s\n", static_cast<long long>(bigMiB),
              sink.code.c_str(), Seconds(t0, Clock::now()));
  auto task = vt::LoadTaskWithEntries(client, sink.code);
  if (!task.ok()) return 1;

  // (a) verify against md5sum, each on warm pages (one pass of each first).
  double md5Cpu = 0;
  (void)TimeMd5sum(files, &md5Cpu);
  double md5Wall = TimeMd5sum(files, &md5Cpu);
  (void)vt::VerifyFolder(task->task, task->entries, save, LocalMachine());
  double cpu0 = ProcessCpu(::getpid());
  auto t1 = Clock::now();
  auto v = vt::VerifyFolder(task->task, task->entries, save, LocalMachine());
  double verifyWall = Seconds(t1, Clock::now());
  double verifyCpu = ProcessCpu(::getpid()) - cpu0;
  if (!v.ok()) {
    std::fprintf(stderr, "verify failed: %s\n", v.message().c_str());
    return 1;
  }
  std::printf(
      "(a) verify %lld MiB folder, no digest cache: %.2f s (CPU %.2f s), %zu difference(s); md5sum %.2f s "
      "(CPU %.2f s); ratio %.2f\n",
      static_cast<long long>(bigMiB), verifyWall, verifyCpu, v->differences.size(), md5Wall, md5Cpu,
      verifyWall / md5Wall);

  // (a1) the same folder with a digest cache that knows none of it: read once (as without the
  // cache, with the block checks besides), its signs kept; then read no more.
  {
    vt::DigestCache fresh(work + "/fresh_digest_cache.db");
    vt::VerifyOptions vopts;
    vopts.digests = &fresh;
    auto tf = Clock::now();
    auto first = vt::VerifyFolder(task->task, task->entries, save, LocalMachine(), vopts);
    double firstWall = Seconds(tf, Clock::now());
    auto ts = Clock::now();
    auto second = vt::VerifyFolder(task->task, task->entries, save, LocalMachine(), vopts);
    double secondWall = Seconds(ts, Clock::now());
    if (!first.ok() || !second.ok()) return 1;
    std::printf("(a1) verify with an empty digest cache: %.2f s (ratio %.2f to md5sum); again: %.3f s\n", firstWall,
                firstWall / md5Wall, secondWall);
  }

  // (a2) a folder this program downloaded, verified with the signs the download kept.
  vt::DigestCache digests(work + "/digest_cache.db");
  {
    const std::string saved = work + "/downloaded";
    fs::create_directories(saved);
    vt::DownloaderOptions dopts;
    dopts.cacheDir = work + "/cache";
    dopts.journalDir = "-";
    dopts.digests = [&digests] { return &digests; };
    vt::DownloadTaskFileRequest req;
    req.task = task->task;
    req.files = task->entries;
    req.savePath = saved;
    auto td = Clock::now();
    {
      vt::Downloader dl(client, config, dopts);
      dl.HandleDownload(sink, {req}, LocalMachine());
    }
    double downloadWall = Seconds(td, Clock::now());
    vt::VerifyOptions vopts;
    vopts.digests = &digests;
    double cpuV = ProcessCpu(::getpid());
    auto tv = Clock::now();
    auto dv = vt::VerifyFolder(task->task, task->entries, saved, LocalMachine(), vopts);
    double cachedWall = Seconds(tv, Clock::now());
    double cachedCpu = ProcessCpu(::getpid()) - cpuV;
    if (!dv.ok()) {
      std::fprintf(stderr, "verify of the download failed: %s\n", dv.message().c_str());
      return 1;
    }
    auto usage = digests.Measure();
    std::printf(
        "(a2) download of the task: %.2f s; verify of the downloaded folder with its kept signs: %.3f s "
        "(CPU %.3f s), %zu difference(s); digest cache %lld entries, %lld bytes of signs\n",
        downloadWall, cachedWall, cachedCpu, dv->differences.size(), static_cast<long long>(usage.entries),
        static_cast<long long>(usage.bytes));
    if (!dv->differences.empty()) return 1;
  }

  // (b) one 8 MiB region changed, starting inside one object and ending in the next.
  {
    const int64_t at = (40 << 20) + 12345;
    std::vector<char> junk(8 << 20, 'x');
    int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, junk.data(), junk.size(), at) != static_cast<ssize_t>(junk.size())) return 1;
    ::close(fd);
  }
  vt::RepairOptions ro;
  ro.cacheDir = work + "/cache";
  ro.digests = &digests;  // as the program repairs: what is written again is not read again after
  auto t2 = Clock::now();
  auto r = vt::RepairFolder(client, task->task, task->entries, save, LocalMachine(), ro);
  double repairWall = Seconds(t2, Clock::now());
  if (!r.ok()) {
    std::fprintf(stderr, "repair failed: %s\n", r.message().c_str());
    return 1;
  }
  std::printf(
      "(b) repair of the %lld MiB file with one 8 MiB region changed: %.2f s, %lld object(s) fetched "
      "(%lld bytes), %lld file(s) fetched whole; differences before %zu, after %zu\n",
      static_cast<long long>(bigMiB), repairWall, static_cast<long long>(r->objectsFetched),
      static_cast<long long>(r->bytesFetched), static_cast<long long>(r->filesFetched), r->before.differences.size(),
      r->after.differences.size());

  // (c) the look before an upload of many small files, none of them held yet.
  const std::string many = work + "/many";
  fs::create_directories(many);
  std::vector<std::string> manyFiles;
  for (int i = 0; i < smallFiles; ++i) {
    manyFiles.push_back(fmt::format("{}/f{:05d}.bin", many, i));
    if (!WriteRandomFile(manyFiles.back(), 64 << 10, 1000 + static_cast<uint64_t>(i))) return 1;
  }
  vt::GetFileTreeRequest manyReq;
  manyReq.paths = std::vector<std::string>{many};
  auto manyTree = vt::upload::GetFileTree(manyReq);
  if (!manyTree.ok()) return 1;
  (void)TimeMd5sum(manyFiles, &md5Cpu);
  double manyMd5 = TimeMd5sum(manyFiles, &md5Cpu);
  auto t3 = Clock::now();
  auto p = vt::upload::PreviewUpload(client, *manyTree);
  double previewWall = Seconds(t3, Clock::now());
  if (!p.ok()) {
    std::fprintf(stderr, "preview failed: %s\n", p.message().c_str());
    return 1;
  }
  std::printf("(c) look before uploading %d files of 64 KiB: %.2f s (%s); md5sum %.2f s; ratio %.2f\n", smallFiles,
              previewWall, p->text.c_str(), manyMd5, previewWall / manyMd5);

  if (ownWork) fs::remove_all(work);
  return r->after.differences.empty() ? 0 : 1;
}

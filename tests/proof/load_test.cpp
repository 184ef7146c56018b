// The load run: many clients at once against one service, each mixing uploads, downloads, lists
// and deletes for a bounded time. Every download is compared with what was sent, the service's
// memory is watched, and it must stop cleanly on SIGTERM. Prints requests per second, latency
// percentiles and peak memory.
//
// Short form (the test command): 50 clients for 20 s. Long form:
//   VT_LOAD_SECONDS=300 VT_LOAD_CLIENTS=50 build/tests/proof/proof_tests --gtest_filter='Load*'
// VT_LOAD_URL=http://HOST:PORT aims the clients at a running service (a balancer in front of
// several) instead of starting one; the memory and exit checks then do not apply. Either way
// every object of every task still held at the end is fetched through the service and checked
// against its sign, whatever the service's back ends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "tests/proof/proof_util.h"
#include "tests/server/test_util.h"
#include "utils/md5.h"

namespace vt::test {
namespace {

using Clock = std::chrono::steady_clock;

// What a client remembers of a task it finished: the id for deleting it, the uuid for reading its
// entries and the bytes to compare with. An entry joins tasks_ once task_completed has succeeded.
struct Sent {
  int64_t id = 0;
  std::string uuid;
  std::map<std::string, std::string> files;  // name -> content
};

// Latencies of every request, per kind, and the failures seen.
struct Tally {
  // Guards the fields below while client threads run. It is not recursive, so a caller must
  // release it before calling Error or Record, which lock it themselves.
  std::mutex mu;
  std::vector<double> ms;
  int64_t uploads = 0, downloads = 0, lists = 0, deletes = 0, bytesUp = 0, bytesDown = 0;
  std::vector<std::string> errors;
  // Keeps the list at no more than 20 entries: from the 21st error on, the last slot is
  // overwritten with the marker instead of growing.
  void Error(const std::string& e) {
    std::lock_guard l(mu);
    if (errors.size() < 20)
      errors.push_back(e);
    else
      errors.back() = "... and more";
  }
};

class Client {
 public:
  Client(ReferenceServer& server, const std::string& prefix, int index, Tally& tally,
         const std::vector<std::string>& pool)
      : user_(User::SignIn(server, prefix + std::to_string(index))),
        rng_(1000 + index),
        tally_(tally),
        pool_(pool),
        index_(index) {}

  void Run(Clock::time_point until) {
    while (Clock::now() < until) {
      const int op = static_cast<int>(rng_() % 10);
      if (op < 4 || tasks_.empty())
        Upload();
      else if (op < 7)
        Download(tasks_[rng_() % tasks_.size()]);
      else if (op < 9)
        List();
      else
        Delete();
    }
  }
  // Every task still held downloads intact; each object's bytes are checked against its sign.
  void CheckAll(std::map<std::string, bool>& objects) {
    checked_ = &objects;
    for (const auto& t : tasks_) Download(t);
    checked_ = nullptr;
  }

 private:
  // One request, timed; the reply's data or an error.
  std::optional<ojson> Api(const std::string& action, const json& data) {
    // The time is recorded before the reply is judged, so refused requests count in the latencies
    // too.
    auto t0 = Clock::now();
    json r = user_.Call(action, data);
    Record(t0);
    // A reply without a code reads as -1 and so as a failure. The data field is JSON text inside
    // the JSON envelope, hence the second parse on success.
    if (r.value("code", -1) != 0 || !r["data"].is_string()) {
      tally_.Error(user_.name() + " " + action + ": " + r.dump().substr(0, 300));
      return std::nullopt;
    }
    return ojson::parse(r["data"].get<std::string>());
  }
  void Record(Clock::time_point t0) {
    // Measured before taking the lock, so waiting for other clients' bookkeeping does not show up
    // as service latency.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::lock_guard l(tally_.mu);
    tally_.ms.push_back(ms);
  }

  std::string Content() {
    // Some content is shared with other clients (each sends it once more) or repeated by this
    // one (offered as held); the rest is new.
    const int pick = static_cast<int>(rng_() % 10);
    if (pick < 3) return pool_[rng_() % pool_.size()];
    // The sizes include an empty file and, last, one that spans two 1 MiB shards. That last size
    // can be drawn only when pick is 9, about once in 70 calls, which keeps big bodies rare.
    static const size_t sizes[] = {0, 1, 700, 4096, 65536, 300000, (1u << 20) + 12345};
    const size_t size = sizes[rng_() % (pick == 9 ? 7 : 6)];
    return Bytes(size, static_cast<uint32_t>(rng_()));
  }

  // Follows the client's upload order: prepare the task, then for each file prepare it, send the
  // shards the service lacks and complete it, and finally complete the task. Any failed step has
  // already been tallied and ends the upload.
  void Upload() {
    Sent sent;
    std::vector<UploadTaskFile> entries;
    const int n = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      // The second file repeats the first file of the newest finished task, so the service is
      // offered content this user has already sent.
      sent.files[name] = i == 1 && !tasks_.empty() ? tasks_.back().files.begin()->second : Content();
      entries.push_back(FileEntry(name, static_cast<int64_t>(sent.files[name].size())));
    }
    auto task = Api("prepare_upload",
                    TaskPayload(entries, "/load/" + std::to_string(index_), std::to_string(100000 + rng_() % 900000)));
    if (!task) return;
    sent.id = (*task)["id"];
    // The code sent was a proposal between 100000 and 999999. The service may settle on another,
    // so later lookups must use the one in the reply.
    sent.uuid = (*task)["uuid"];
    for (auto e : entries) {
      const std::string& content = sent.files[e.name];
      // The sign, task id and storage are filled in here because the id exists only after
      // prepare_upload has answered.
      e.sign = Md5Hex(content);
      e.taskId = sent.id;
      e.storageId = 1;
      auto prepared = Api("prepare_upload_task_file", json::parse(ToJson(e).dump()));
      if (!prepared) return;
      // The service already holds this content, so there are no shards to send and no
      // task_file_completed to call.
      if ((*prepared)["status"] == "completed") continue;
      // shard_size is in MiB: 1 becomes 1048576 bytes.
      const size_t shard = static_cast<size_t>((*prepared)["shard_size"].get<int64_t>()) << 20;
      UploadTaskFile done;
      done.id = (*prepared)["id"];
      done.taskId = sent.id;
      std::vector<std::string> signs;
      // A file of 1060921 bytes gives pieces of 1048576 and 12345 bytes. An empty file skips the
      // loop, leaves done.shard unset and still goes on to task_file_completed.
      for (size_t off = 0; off < content.size(); off += shard) {
        std::string piece = content.substr(off, shard);
        signs.push_back(Md5Hex(piece));
        auto obj = Api("prepare_upload_file_objects", ShardPayload(signs.back(), static_cast<int64_t>(piece.size())));
        if (!obj) return;
        // A shard that is already stored is not sent again, but its sign is in the list by now,
        // since the file's record needs every shard in order.
        if ((*obj)["status"] == "completed") continue;
        // The transfer goes straight to storage and not through Api, so it is timed here.
        auto t0 = Clock::now();
        HttpResult r = UploadByInstructions(json::parse((*obj)["other"].dump()), signs.back(), piece);
        Record(t0);
        if (r.status != 200)
          return tally_.Error("upload " + signs.back() + ": " + std::to_string(r.status) + " " + r.error);
        {
          // The inner block frees the lock before the next Api call, whose Record would otherwise
          // deadlock on it.
          std::lock_guard l(tally_.mu);
          tally_.bytesUp += static_cast<int64_t>(piece.size());
        }
        if (!Api("file_object_completed", {{"id", (*obj)["id"]}})) return;
      }
      if (!signs.empty()) done.shard = signs;
      if (!Api("task_file_completed", json::parse(ToJson(done).dump()))) return;
    }
    if (!Api("task_completed", {{"id", sent.id}})) return;
    // tasks_ needs no lock: it is touched by this client's own thread and, after the join, by the
    // main thread.
    tasks_.push_back(std::move(sent));
    std::lock_guard l(tally_.mu);
    ++tally_.uploads;
  }

  void Download(const Sent& t) {
    auto files = Api("task_detail", FilesFilter(t.uuid, 1, 100));
    if (!files) return;
    if ((*files)["count"] != static_cast<int64_t>(t.files.size())) {
      return tally_.Error("task " + t.uuid + " lists " + (*files)["count"].dump() + " entries");
    }
    for (const auto& e : (*files)["records"]) {
      std::string got;
      for (const auto& s : e["shard"]) {
        auto obj = Api("download_file_object", {{"sign", s}, {"storage_id", 1}});
        if (!obj) return;
        auto t0 = Clock::now();
        HttpResult r = DownloadByInstructions(json::parse((*obj)["other"].dump()));
        Record(t0);
        if (r.status != 200) return tally_.Error("download " + s.get<std::string>() + ": " + std::to_string(r.status));
        if (checked_) (*checked_)[s.get<std::string>()] = Md5Hex(r.body) == s.get<std::string>();
        got += r.body;
      }
      auto it = t.files.find(e["name"].get<std::string>());
      if (it == t.files.end() || got != it->second) {
        return tally_.Error("task " + t.uuid + " file " + e["name"].get<std::string>() + " differs from what was sent");
      }
      std::lock_guard l(tally_.mu);
      tally_.bytesDown += static_cast<int64_t>(got.size());
    }
    std::lock_guard l(tally_.mu);
    ++tally_.downloads;
  }

  void List() {
    auto r = Api("list_task", TaskFilter("", false, 1, 20));
    if (!r) return;
    // count is the total over all pages, so it can be compared although the page holds 20. The
    // comparison works because each client has a user of its own.
    if ((*r)["count"] != static_cast<int64_t>(tasks_.size())) {
      tally_.Error(user_.name() + " lists " + (*r)["count"].dump() + " tasks, holds " + std::to_string(tasks_.size()));
    }
    std::lock_guard l(tally_.mu);
    ++tally_.lists;
  }

  // Needs at least one held task, which Run ensures. The task is forgotten only after the service
  // has accepted the delete, so List's comparison stays right.
  void Delete() {
    const size_t i = rng_() % tasks_.size();
    if (!Api("delete_task", {{"id", tasks_[i].id}})) return;
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
    std::lock_guard l(tally_.mu);
    ++tally_.deletes;
  }

  User user_;
  std::mt19937 rng_;
  Tally& tally_;
  const std::vector<std::string>& pool_;
  int index_;
  std::vector<Sent> tasks_;
  std::map<std::string, bool>* checked_ = nullptr;  // sign -> intact, while CheckAll runs
};

TEST(Load, ClientsMixingUploadsDownloadsListsAndDeletes) {
  const int seconds = EnvInt("VT_LOAD_SECONDS", 20);
  const int clients = EnvInt("VT_LOAD_CLIENTS", 50);
  const char* url = std::getenv("VT_LOAD_URL");
  const bool external = url && *url;
  ReferenceServer server;
  if (external)
    server.Attach(url);
  else
    ASSERT_TRUE(server.Start({.shardSizeMiB = 1, .cleanupInterval = "2s"}).ok());
  std::vector<std::string> pool;
  for (uint32_t i = 0; i < 16; ++i) pool.push_back(Bytes(i % 4 == 0 ? (1u << 20) + 999 : 20000 + i, 9000 + i));

  Tally tally;
  std::vector<std::unique_ptr<Client>> all;
  // A running service keeps the accounts of earlier runs: each run has names of its own there.
  const std::string prefix = external ? "load" + std::to_string(::getpid()) + "-" : "load";
  for (int i = 0; i < clients; ++i) all.push_back(std::make_unique<Client>(server, prefix, i, tally, pool));
  std::optional<RssWatch> watch;
  if (!external) watch.emplace(server.pid());
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (auto& c : all) threads.emplace_back([&c, until] { c->Run(until); });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, bool> checked;
  for (auto& c : all) c->CheckAll(checked);
  const int64_t peakKiB = watch ? watch->Stop() : 0;
  const int64_t hwmKiB = external ? 0 : ProcStatusKiB(server.pid(), "VmHWM:");

  // Every object the held tasks use, as the service hands it out, is what its name says; and
  // where the objects are files of this service's data directory, every file too.
  int64_t objects = static_cast<int64_t>(checked.size()), bad = 0, files = 0;
  for (const auto& [sign, intact] : checked) bad += intact ? 0 : 1;
  if (!external) {
    for (const auto& path : StoredObjectPaths(server.dataDir())) {
      ++files;
      std::ifstream in(path, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), {}};
      if (Md5Hex(bytes) != path.substr(path.rfind('/') + 1)) ++bad;
    }
  }
  const int exit = external ? 0 : server.Stop(SIGTERM);

  std::vector<double> ms = tally.ms;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf(
      "load: %d clients, %.1f s: %zu requests (%.0f/s), latency p50 %.1f ms p99 %.1f ms max %.1f ms; "
      "%lld uploads, %lld downloads, %lld lists, %lld deletes; %.1f MiB up, %.1f MiB down; "
      "service peak RSS %.1f MiB (VmHWM %.1f MiB); %lld objects checked through the service, %lld files in "
      "the data directory, %lld bad; exit %d\n",
      clients, wall, ms.size(), static_cast<double>(ms.size()) / wall, pct(0.5), pct(0.99), ms.empty() ? 0 : ms.back(),
      static_cast<long long>(tally.uploads), static_cast<long long>(tally.downloads),
      static_cast<long long>(tally.lists), static_cast<long long>(tally.deletes), tally.bytesUp / 1048576.0,
      tally.bytesDown / 1048576.0, peakKiB / 1024.0, hwmKiB / 1024.0, static_cast<long long>(objects),
      static_cast<long long>(files), static_cast<long long>(bad), exit);
  for (const auto& e : tally.errors) ADD_FAILURE() << e;
  EXPECT_EQ(bad, 0);
  EXPECT_GT(tally.uploads, 0);
  EXPECT_GT(tally.downloads, 0);
  EXPECT_GT(objects, 0);
  // Bodies are bounded and streamed: the service stays small whatever the clients do.
  if (!external) EXPECT_LT(hwmKiB, 256 * 1024);
  EXPECT_EQ(exit, 0);
}

}  // namespace
}  // namespace vt::test

// Test doubles for downloads: an object storage on 127.0.0.1, a scripted task service (the
// request envelope's interface) answering from an in-memory task, a raw TCP server for transport
// faults, and builders of entries.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/requester.h"
#include "tests/support/test_support.h"
#include "transfer/records.h"
#include "utils/md5.h"
#include "utils/result.h"

namespace vt::test {

// Objects by sign at GET /o/<sign>. Every request is recorded; `hook` may answer instead.
class ObjectStorage {
 public:
  // Copied out of the live request, so tests can look at it after the response is sent. The path
  // has no query string, the target keeps it. The header map compares names case-sensitively and
  // keeps one value for a repeated name.
  struct Received {
    std::string path;
    std::string target;
    std::map<std::string, std::string> headers;
  };
  using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

  // Routes are registered and the port is bound before the thread starts, so base() is valid as
  // soon as the constructor returns.
  ObjectStorage() {
    server_.Get(R"(/o/([0-9A-Za-z._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      Hook hook;
      {
        // The request is recorded and the hook copied under one lock, and the hook then runs
        // without it. A hook can therefore block, or call Put or Hits, without deadlocking on the
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(mu_);
        Received r{req.path, req.target, {}};
        for (const auto& [k, v] : req.headers) r.headers[k] = v;
        received_.push_back(std::move(r));
        hook = hook_;
      }
      // A hook that returns false lets the stored object be served, so a test can count or delay
      // requests and still get the normal answer.
      if (hook && hook(req, res)) return;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = objects_.find(req.matches[1].str());
      if (it == objects_.end()) {
        res.status = 404;
        res.set_content("<html>404 page not found</html>", "text/html");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // This route bypasses the record and the hook. It lets a test see what a client does with a
    // redirect to a scheme other than HTTP.
    server_.Get("/redirect-to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost: wait until it does.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ObjectStorage() {
    // stop() makes listen_after_bind() return, which lets the join finish. Destroying a thread
    // that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The sign is the MD5 of the bytes, so equal contents share one object: putting the same shard
  // twice stores it once and returns the same sign.
  std::string Put(const std::string& bytes) {
    std::string sign = Md5Hex(bytes);
    std::lock_guard<std::mutex> lock(mu_);
    objects_[sign] = bytes;
    return sign;
  }
  // Here the sign need not be the MD5 of the bytes, so an object can be made to disagree with its
  // name.
  void PutAs(const std::string& sign, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[sign] = bytes;
  }
  void SetHook(Hook h) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(h);
  }
  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Counts by path, so the query does not matter, and requests answered by the hook or with 404
  // count too. Requests() takes the lock itself; holding it here as well would deadlock.
  int Hits(const std::string& sign) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.path == "/o/" + sign ? 1 : 0;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards objects_, received_ and hook_, which the test thread and the server's threads both use.
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<Received> received_;
  Hook hook_;
};

// A task service answering "list_task", "task_detail" (paged), "download_file_object" and
// "delete_task" from an in-memory task. Every call is recorded; `failures` makes an action fail.
class ScriptedService : public api::Requester {
 public:
  struct Call {
    std::string action;
    nlohmann::json data;
  };

  // SendRequest reads these public fields without the lock, so change them only while no download
  // is running.
  PrepareUploadResponse task;
  std::vector<UploadTaskFile> entries;
  std::string storageBase;
  nlohmann::json downloadHeader = nlohmann::json::object();
  nlohmann::json downloadQuery = nlohmann::json::object();
  // Replaces the whole "other" of a "download_file_object" reply when set.
  std::function<nlohmann::json(const std::string& sign)> objectOther;
  std::map<std::string, std::string> failures;    // action -> error text
  std::map<std::string, ErrorKind> failureKinds;  // action -> that error's kind (else Other)
  bool listFindsNothing = false;

  Result<std::string> SendRequest(const std::string& action, const std::string& data) override {
    nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    {
      // Recorded before the scripted failures are looked up, so failed and unknown actions show up
      // in Calls() too.
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({action, j});
    }
    if (auto it = failures.find(action); it != failures.end()) {
      auto kind = failureKinds.find(action);
      return Error(it->second, kind == failureKinds.end() ? ErrorKind::Other : kind->second);
    }
    if (action == "list_task") {
      nlohmann::ordered_json r;
      r["page"] = j.value("page", 0);
      r["pages"] = listFindsNothing ? 0 : 1;
      r["limit"] = j.value("limit", 0);
      r["count"] = listFindsNothing ? 0 : 1;
      // The task is returned whatever uuid was asked for.
      r["records"] = listFindsNothing ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({ToJson(task)});
      return r.dump();
    }
    if (action == "task_detail") {
      int64_t page = j.value("page", int64_t{0});
      int64_t limit = j.value("limit", int64_t{0});
      // Pages count from 1. A missing or non-positive page becomes 1, and such a limit becomes 20,
      // which also keeps the division below away from zero.
      if (page < 1) page = 1;
      if (limit < 1) limit = 20;
      nlohmann::ordered_json r;
      auto count = static_cast<int64_t>(entries.size());
      r["page"] = page;
      // Rounds up: 1301 entries at a limit of 1000 give (1301 + 999) / 1000 = 2 pages, and no
      // entries give 0.
      r["pages"] = (count + limit - 1) / limit;
      r["limit"] = limit;
      r["count"] = count;
      r["records"] = nlohmann::ordered_json::array();
      // Page 2 at a limit of 1000 starts at index 1000 and stops at the last entry. A page past
      // the end yields an empty array.
      for (int64_t i = (page - 1) * limit; i < count && i < page * limit; ++i)
        r["records"].push_back(ToJson(entries[static_cast<size_t>(i)]));
      return r.dump();
    }
    if (action == "download_file_object") {
      std::string sign = j.value("sign", "");
      nlohmann::ordered_json r;
      r["id"] = 1;
      nlohmann::json other = objectOther ? objectOther(sign)
                                         : nlohmann::json{{"download_url", storageBase + "/o/" + sign},
                                                          {"download_header", downloadHeader},
                                                          {"download_query", downloadQuery}};
      // The reply is ordered JSON and `other` is not, so the value is converted by way of its
      // text.
      r["other"] = nlohmann::ordered_json::parse(other.dump());
      r["sign"] = sign;
      // SizeOf locks mu_, which works because the lock taken for recording was released at the end
      // of its block. A sign without a known size reports 0.
      r["size"] = SizeOf(sign);
      r["storage_id"] = j.value("storage_id", 0);
      return r.dump();
    }
    // Reports success but leaves task and entries as they are, so later calls still see them.
    if (action == "delete_task") return std::string("{}");
    return Error("unknown action " + action);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& action) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.action == action) out.push_back(c);
    return out;
  }
  void SetObjectSize(const std::string& sign, int64_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    sizes_[sign] = size;
  }

 private:
  int64_t SizeOf(const std::string& sign) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sizes_.find(sign);
    return it == sizes_.end() ? 0 : it->second;
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, int64_t> sizes_;
};

// Entry builders. A file's content is cut into shards of `shardSize` bytes, put into the
// storage, and the service learns each object's size.
inline UploadTaskFile FileEntry(const std::string& name, const std::string& content, ObjectStorage& storage,
                                ScriptedService& service, size_t shardSize = 1 << 20, int64_t mode = 0644) {
  UploadTaskFile e;
  e.name = name;
  e.file = true;
  e.size = static_cast<int64_t>(content.size());
  // The MD5 of the whole content. A non-empty file that fits in one shard therefore has the same
  // sign as that shard.
  e.sign = Md5Hex(content);
  e.mode = mode;
  e.storageId = 7;
  e.status = "completed";
  std::vector<std::string> shards;
  // Five bytes with a shardSize of 2 give pieces of 2, 2 and 1. Empty content gives an empty shard
  // list that is still set. shardSize must be above zero, or off would not advance.
  for (size_t off = 0; off < content.size(); off += shardSize) {
    std::string piece = content.substr(off, shardSize);
    std::string sign = storage.Put(piece);
    service.SetObjectSize(sign, static_cast<int64_t>(piece.size()));
    shards.push_back(sign);
  }
  e.shard = shards;
  return e;
}

inline UploadTaskFile DirEntry(const std::string& name, int64_t mode = 0x800001ED /* dir 0755 */) {
  UploadTaskFile e;
  e.name = name;
  e.dir = true;
  e.mode = mode;
  // A directory has no content to hash, so its name supplies the sign.
  e.sign = Md5Hex(name);
  e.size = 4096;
  e.status = "completed";
  return e;
}

inline UploadTaskFile LinkEntry(const std::string& name, const std::string& target) {
  UploadTaskFile e;
  e.name = name;
  e.link = true;
  e.mode = 0x080001FF;
  e.sign = Md5Hex(name);
  e.size = static_cast<int64_t>(target.size());
  // The target travels in the entry itself; nothing is put into the storage for a link.
  e.other = nlohmann::json{{"target", target}};
  e.status = "completed";
  return e;
}

// A TCP server on 127.0.0.1 whose every connection is handed to `serve(fd, n)` (n counts
// connections from 0); the server closes the socket afterwards.
class RawServer {
 public:
  // The listener passes the connection number first and the socket second; the lambda swaps them
  // for `serve`.
  explicit RawServer(std::function<void(int fd, int n)> serve)
      : listener_([serve = std::move(serve)](int n, int fd) { serve(fd, n); }) {}
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return listener_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Reads one request's head (up to the blank line).
  static std::string ReadHead(int fd) {
    // Reading byte by byte leaves whatever follows the blank line, such as a body, unread in the
    // socket. If the peer closes early, the partial head is returned.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
    return head;
  }
  // write() may take part of the data, so the loop goes on from where it stopped. On an error it
  // gives up silently, since a client may hang up in the middle of a transport test.
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Ends the connection with a reset instead of an orderly close.
  static void Reset(int fd) { test::LoopbackListener::ResetOnClose(fd); }

 private:
  test::LoopbackListener listener_;
};

}  // namespace vt::test

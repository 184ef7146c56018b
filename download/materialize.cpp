#include "download/materialize.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "download/download_records.h"
#include "utils/strings.h"

namespace vt {

using nlohmann::json;

namespace {

using safefs::SplitEntryName;

enum class Kind { Dir, Link, File };

json Report(const DownloadContext& ctx, Kind kind, const UploadTaskFile& e, bool done, int64_t completed,
            int64_t total, const std::string* failure) {
  json j;
  j["taskUuid"] = ctx.taskUuid;
  j["fileName"] = e.name;
  j["currentFile"] = e.name;
  j["fileSize"] = kind == Kind::File ? e.size : 0;
  if (!done) {
    j["status"] = kind == Kind::Dir ? "creating_dir" : kind == Kind::Link ? "creating_link" : "downloading";
    j["progress"] = 0;
  } else {
    // A failed entry is not reported as done: the page shows it as an error.
    j["status"] = failure ? "error" : "completed";
    j["progress"] = 100;
  }
  j["completed"] = completed;
  j["total"] = total;
  if (done) j["percent"] = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
  if (kind == Kind::Dir) j["fileType"] = "directory";
  if (kind == Kind::Link) j["fileType"] = "link";
  if (done && failure) j["error"] = *failure;
  // Names come from the service: make sure the event holds valid text whatever they contain.
  return json::parse(DumpText(j));
}

void Send(const DownloadContext& ctx, const json& report) {
  if (ctx.events) ctx.events->Emit("download-with-progress", json::array({report}));
}

// One phase: a queue of every entry, `ctx.workers` workers, an atomic counter, the failures in
// the order workers add them. `handle` returns the entry's failures (empty: success).
template <class Handle>
PhaseOutcome RunPhase(const std::vector<UploadTaskFile>& entries, const DownloadContext& ctx, Kind kind,
                      Handle handle) {
  PhaseOutcome out;
  if (entries.empty()) return out;
  const auto total = static_cast<int64_t>(entries.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> counter{0};
  std::mutex failMu;
  std::vector<Error> failures;
  int64_t failedEntries = 0;

  auto worker = [&] {
    while (true) {
      size_t i = next.fetch_add(1);
      if (i >= entries.size()) return;
      const UploadTaskFile& e = entries[i];
      std::vector<Error> errs;
      try {
        errs = handle(e, [&] { Send(ctx, Report(ctx, kind, e, false, counter.load(), total, nullptr)); });
      } catch (const std::exception& ex) {
        errs.emplace_back(std::string("处理条目失败 ") + e.name + ": " + ex.what());
      }
      int64_t done = counter.fetch_add(1) + 1;
      std::string firstText = errs.empty() ? "" : errs.front().message;
      Send(ctx, Report(ctx, kind, e, true, done, total, errs.empty() ? nullptr : &firstText));
      if (!errs.empty()) {
        std::lock_guard<std::mutex> lock(failMu);
        ++failedEntries;
        for (auto& err : errs) failures.push_back(std::move(err));
      }
    }
  };

  size_t n = std::min<size_t>(static_cast<size_t>(std::max(ctx.workers, 1)), entries.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  out.failed = failedEntries;
  if (!failures.empty()) out.first = failures.front();
  return out;
}

std::vector<Error> HandleDir(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start) {
  std::string shown = LocalPathText(ctx.saveDir, e.name);
  log::Info("创建目录: " + shown);
  start();
  auto parts = SplitEntryName(e.name);
  if (!parts.ok()) {
    std::string msg = fmt::format("拒绝不安全的名称 {}: {}", DumpText(json(e.name)), parts.message());
    log::Error(msg);
    return {Error(msg)};
  }
  auto dir = safefs::OpenDirBeneath(ctx.rootFd, *parts, true);
  if (!dir.ok()) {
    std::string msg = dir.error.throughLink ? "拒绝经由软链接写入 " + shown
                                            : "创建目录失败: " + shown + ": " + dir.error.Text();
    log::Error(msg);
    return {Error(msg)};
  }
  // Owner before mode: a change of owner may clear set-id bits that the mode restores.
  if (ctx.needChangeOwner) ChangeOwnerFd(dir.value.get(), shown, e.uid, e.gid);
  if (ctx.needChangeMode) ChangeModeFd(dir.value.get(), shown, e.mode);
  return {};
}

std::vector<Error> HandleLink(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start) {
  std::string shown = LocalPathText(ctx.saveDir, e.name);
  log::Info("创建软链接: " + shown);
  start();
  PlaceResult pr = PlaceEntry(ctx, e.name, true);
  if (pr.failure == PlaceFailure::Refused || pr.failure == PlaceFailure::ThroughLink) {
    log::Error(pr.message);
    return {Error(pr.message)};
  }
  std::vector<Error> errs;
  if (pr.failure == PlaceFailure::Io) {
    log::Error("createAllLink 创建软链接失败 " + shown + ": " + pr.message);
    errs.emplace_back("createAllLink 创建软链接失败 " + shown);
    return errs;
  }
  const EntryPlace& p = pr.place;
  int parent = p.parent.get();
  const char* leaf = p.leaf.c_str();

  struct stat st {};
  if (::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent, leaf, flags) != 0) {
      log::Error("createAllLink 删除软链接失败 " + p.localPath + ": " + std::strerror(errno));
      errs.emplace_back("createAllLink 删除软链接失败 " + p.localPath);
    }
  }

  const json* target = nullptr;
  if (e.other && e.other->is_object()) {
    auto it = e.other->find("target");
    if (it != e.other->end() && it->is_string()) target = &*it;
  }
  bool created = false;
  if (target == nullptr) {
    log::Error("createAllLink 创建软链接失败 " + p.localPath + ": no target");
  } else {
    const std::string& text = target->get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
      log::Error("createAllLink 创建软链接失败 " + p.localPath + ": target holds a NUL character");
    } else if (::symlinkat(text.c_str(), parent, leaf) != 0) {
      log::Error("createAllLink 创建软链接失败 " + p.localPath + ": " + std::strerror(errno));
    } else {
      created = true;
    }
  }
  if (!created) {
    errs.emplace_back("createAllLink 创建软链接失败 " + p.localPath);
    return errs;
  }
  // The link's own owner; a link has no permission bits of its own here, so its mode is left.
  if (ctx.needChangeOwner &&
      ::fchownat(parent, leaf, e.uid, e.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    log::Error("ChangeOwner 修改所有者失败 " + p.localPath);
  }
  return errs;
}

std::vector<Error> HandleFile(const UploadTaskFile& e, const DownloadContext& ctx, const std::function<void()>& start) {
  log::Info("下载文件: " + LocalPathText(ctx.saveDir, e.name));
  start();
  Status st = downloadFile(e, ctx);
  if (!st.ok()) {
    log::Error(st.message());
    return {st.error()};
  }
  return {};
}

}  // namespace

PhaseOutcome createAllDir(const std::vector<UploadTaskFile>& dirs, const DownloadContext& ctx) {
  PhaseOutcome out = RunPhase(dirs, ctx, Kind::Dir, [&](const UploadTaskFile& e, const std::function<void()>& start) {
    return HandleDir(e, ctx, start);
  });
  // Directory failures are logged and counted, not reported as the phase's failure.
  out.first.reset();
  return out;
}

PhaseOutcome createAllLink(const std::vector<UploadTaskFile>& links, const DownloadContext& ctx) {
  return RunPhase(links, ctx, Kind::Link, [&](const UploadTaskFile& e, const std::function<void()>& start) {
    return HandleLink(e, ctx, start);
  });
}

PhaseOutcome createAllFile(const std::vector<UploadTaskFile>& files, const DownloadContext& ctx) {
  return RunPhase(files, ctx, Kind::File, [&](const UploadTaskFile& e, const std::function<void()>& start) {
    return HandleFile(e, ctx, start);
  });
}

}  // namespace vt

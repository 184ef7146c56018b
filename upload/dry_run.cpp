/*
 * Works out how much of a file tree still has to be sent, without sending any file content.
 * PreviewUpload runs in three stages: worker threads fill one sign per file through
 * UploadFileSign, the calling thread asks the service about those signs in batches, and the
 * replies are added up into held and to-send figures. The stages share index-aligned vectors, so
 * position i means the same file throughout. A file that cannot be digested fails the whole
 * preview, while a failed or unreadable reply only leaves the result unknown.
 */
#include "upload/dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/json_util.h"
#include "base/log.h"
#include "upload/pipeline.h"
#include "upload/source_file.h"
#include "utils/fd.h"
#include "utils/md5.h"
#include "utils/owner.h"
#include "utils/strings.h"

namespace vt::upload {

namespace {

// As many signs as the service takes in one request.
constexpr size_t kSignsPerAsk = 5000;

// The buffers of the digest pass, one set per thread.
ShardBuffer& ThreadBuffer() {
  // One buffer per thread is reused from file to file, so workers need no lock around it.
  thread_local ShardBuffer buffer;
  return buffer;
}

}  // namespace

Result<std::string> UploadFileSign(const UploadTaskFile& e, DigestCache* digests) {
  // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the S_ISREG check below
  // then rejects it. O_NOFOLLOW makes a symbolic link in the last path component fail here.
  UniqueFd fd(::open(e.fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return Error("open " + e.fullPath + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("open " + e.fullPath + ": not a regular file");
  if (st.st_size != e.size) return Error(ChangedMessage(e.fullPath, fmt::format("size {} -> {}", e.size, st.st_size)));
  const FileStamp stamp = FileStampOf(st);
  // A cached sign that does not have the MD5 form is ignored and the file is read again.
  if (digests != nullptr)
    if (auto cached = digests->Find(stamp); cached && IsMd5Sign(cached->fileSign)) return cached->fileSign;
  auto kept = ReadAndDigest(fd.get(), e.fullPath, IdentityOf(st), kDefaultShardSizeMiB * kShardUnit, ThreadBuffer());
  if (!kept) return kept.error();
  // Kept as the upload keeps its own read pass, when nothing about the file moved meanwhile.
  if (struct stat now{}; digests != nullptr && ::fstat(fd.get(), &now) == 0 && FileStampOf(now) == stamp)
    digests->Store(stamp, CachedSigns{kept->fileSign, kept->shardBytes, kept->shardSigns,
                                      kept->blockCrcs.empty() ? 0 : kCheckBlock, kept->blockCrcs});
  return kept->fileSign;
}

std::string PreviewText(const UploadPreview& p) {
  std::string head = fmt::format("即将上传 {} 个文件，总大小 {}", p.files, ShortFileSize(p.totalSize));
  if (!p.known) return head + "，需要上传的大小未知";
  return head + fmt::format("，其中 {} 需要上传", ShortFileSize(p.sendSize));
}

Result<UploadPreview> PreviewUpload(api::Requester& requester, const FileTree& tree, DigestCache* digests,
                                    int workers) {
  const std::vector<UploadTaskFile> none;
  const std::vector<UploadTaskFile>& files = tree.uploadFiles ? *tree.uploadFiles : none;
  UploadPreview p;
  p.files = static_cast<int64_t>(files.size());
  for (const auto& e : files) p.totalSize += e.size;

  std::vector<std::string> signs(files.size());
  std::atomic<size_t> next{0};
  std::mutex failMu;
  std::optional<Error> failure;
  auto worker = [&] {
    // Each index is claimed by one worker, so writing signs[i] needs no lock; the joins below make
    // the signs visible to the calling thread.
    for (size_t i = next++; i < files.size(); i = next++) {
      auto sign = UploadFileSign(files[i], digests);
      if (sign) {
        signs[i] = std::move(*sign);
        continue;
      }
      std::lock_guard<std::mutex> lock(failMu);
      if (!failure) failure = sign.error();
      next = files.size();  // nothing more to read: the preview has failed
    }
  };
  // The calling thread is one of the n workers: 4 workers and 2 files give n = 2 and one extra
  // thread. No files give n = 0, and nothing runs.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), files.size());
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) threads.emplace_back(worker);
  if (n > 0) worker();
  for (auto& t : threads) t.join();
  if (failure) return *failure;

  // Empty files have nothing to send whatever the service holds.
  std::vector<size_t> ask;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].size > 0) ask.push_back(i);
  std::vector<bool> held(files.size(), false);
  // 12000 non-empty files go out as [0, 5000), [5000, 10000) and [10000, 12000).
  for (size_t from = 0; from < ask.size(); from += kSignsPerAsk) {
    nlohmann::json list = nlohmann::json::array();
    const size_t to = std::min(ask.size(), from + kSignsPerAsk);
    for (size_t k = from; k < to; ++k) list.push_back({{"sign", signs[ask[k]]}, {"size", files[ask[k]].size}});
    auto reply = requester.SendRequest("reusable_files", nlohmann::json{{"files", list}}.dump());
    if (!reply) {
      log::Warn("reusable_files: " + reply.message());
      p.reason = reply.message();
      break;
    }
    auto j = api::ParseReplyJson(*reply);
    const nlohmann::json* answered = j.ok() && j->is_object() && j->contains("files") ? &(*j)["files"] : nullptr;
    // Answers are matched to questions by position, so a reply of another length is rejected
    // whole.
    if (answered == nullptr || !answered->is_array() || answered->size() != to - from) {
      p.reason = "服务的回答无法读取";
      break;
    }
    for (size_t k = from; k < to; ++k) {
      const nlohmann::json& a = (*answered)[k - from];
      // Only an answer about the very sign and size asked counts.
      auto it = a.is_object() ? a.find("reusable") : a.end();
      if (a.is_object() && it != a.end() && it->is_boolean() && it->get<bool>() &&
          a.value("sign", "") == signs[ask[k]] && a.value("size", int64_t{-1}) == files[ask[k]].size)
        held[ask[k]] = true;
    }
  }
  // After a failed batch, marks from earlier batches are disregarded too, and everything counts as
  // to be sent.
  p.known = p.reason.empty();
  for (size_t i = 0; i < files.size(); ++i) {
    if (p.known && held[i]) {
      ++p.heldFiles;
      p.heldSize += files[i].size;
    } else {
      // Empty files land here with 0 bytes: sizes 10, 0 and 30 with the last held give sendFiles
      // 2, sendSize 10.
      ++p.sendFiles;
      p.sendSize += files[i].size;
    }
  }
  p.text = PreviewText(p);
  return p;
}

}  // namespace vt::upload

// Whole-file MD5s kept while a file's shards arrive at this process's own storage endpoint, so
// that "task_file_completed" can check the file without reading its content back.
//
// The client does not say which file a shard belongs to. A received shard is taken into a
// file's digest only when exactly one open file of the same account can take it next (right
// size for the next position, not in the middle of another shard); otherwise it is not taken.
// A digest is used at completion only when the shards it took are exactly the completed list,
// in order and complete; anything else (shards out of order, shards held from other files,
// several large files of one account at once, the shards or the completion handled by another
// service process, a restart) falls back to reading the content, so a wrong guess costs time,
// never correctness. State lives in this process only and is lost with it, by design.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::server {

class RunningDigests;

// One shard being received into one file's digest: a copy of the digest so far, fed with the
// shard's bytes and put in place only once the shard was checked and stored.
class ShardDigest {
 public:
  ~ShardDigest();
  ShardDigest(const ShardDigest&) = delete;
  ShardDigest& operator=(const ShardDigest&) = delete;
  void Update(const char* data, size_t n);

 private:
  friend class RunningDigests;
  ShardDigest(RunningDigests& owner, int64_t entryId, uint64_t generation, void* ctx, std::string sign, int64_t size);

  RunningDigests& owner_;
  int64_t entryId_;
  uint64_t generation_;
  void* ctx_;  // EVP_MD_CTX
  std::string sign_;
  int64_t size_;
  int64_t fed_ = 0;
  bool committed_ = false;
};

class RunningDigests {
 public:
  RunningDigests() = default;
  ~RunningDigests();
  RunningDigests(const RunningDigests&) = delete;
  RunningDigests& operator=(const RunningDigests&) = delete;

  // A file entry of `size` bytes whose content will come as shards of `shardBytes` (the last
  // one shorter) from `uploader`. An entry open already for the same uploader, size and shard
  // size goes on from the shards it took (its held shards are not sent again); otherwise it
  // starts again from nothing.
  void Open(int64_t entryId, int64_t uploader, int64_t size, int64_t shardBytes);
  void Drop(int64_t entryId);
  // The digest a received shard should feed, or null when no single open file takes it next.
  std::unique_ptr<ShardDigest> Take(int64_t uploader, const std::string& sign, int64_t size);
  // The shard was checked against its sign and stored: the file's digest moves on. A shard
  // whose body was short or whose file was opened again meanwhile changes nothing.
  void Commit(std::unique_ptr<ShardDigest> shard);
  // The whole-file MD5 when the entry's digest took exactly `shards`, in order, up to the file's
  // size; nullopt otherwise. The entry is closed either way.
  std::optional<std::string> Finish(int64_t entryId, int64_t uploader, const std::vector<std::string>& shards);

  size_t OpenCount();

 private:
  friend class ShardDigest;
  struct Stream {
    int64_t uploader = 0, size = 0, shardBytes = 0, fed = 0;
    uint64_t generation = 0, opened = 0;
    void* ctx = nullptr;  // EVP_MD_CTX
    std::vector<std::string> signs;
    bool busy = false;  // a shard is being received into it
  };
  void Release(int64_t entryId, uint64_t generation);
  static void Free(Stream& s);

  // Files whose shards stop coming (cancelled uploads) are forgotten oldest first.
  static constexpr size_t kMaxOpen = 4096;
  std::mutex mu_;
  std::map<int64_t, Stream> streams_;
  uint64_t nextGeneration_ = 1;
};

}  // namespace vt::server

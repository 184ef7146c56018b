// Whole-file MD5s kept while a file's shards arrive at this process's own storage endpoint, so
// that "task_file_completed" can check the file without reading its content back.
//
// The client does not say which file a shard belongs to. A received shard is taken into a
// file's digest only when exactly one open file of the same account can take it next (right
// size for the next position, not in the middle of another shard); otherwise it is not taken.
// A shard that arrives while an earlier one is still being received (a client sends several at
// once) waits its turn, in the order the shards arrived: once stored it is read back into the
// digest after the one before it, off the completion's path (for files the service would read
// back at completion anyway; for larger ones the digest is given up).
// A digest is used at completion only when the shards it took are exactly the completed list,
// in order and complete; anything else (shards out of order, shards held from other files,
// several large files of one account at once, the shards or the completion handled by another
// service process, a restart) falls back to reading the content, so a wrong guess costs time,
// never correctness. State lives in this process only and is lost with it, by design.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // Taken while an earlier shard was being received: fed from its stored bytes (CatchUp).
  bool waiting() const { return ticket_ != 0; }

 private:
  friend class RunningDigests;
  ShardDigest(RunningDigests& owner, int64_t entryId, uint64_t generation, void* ctx, std::string sign, int64_t size,
              uint64_t ticket);

  RunningDigests& owner_;
  int64_t entryId_;
  uint64_t generation_;
  void* ctx_;  // EVP_MD_CTX
  std::string sign_;
  int64_t size_;
  int64_t fed_ = 0;
  uint64_t ticket_ = 0;  // its place among the shards waiting; 0: fed as it is received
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
  // With `catchUp`, shards that arrive while an earlier one is still coming in wait their turn
  // and are read back into the digest; without, the digest is given up at the first such shard
  // (for files too large to be read back at completion either).
  void Open(int64_t entryId, int64_t uploader, int64_t size, int64_t shardBytes, bool catchUp = true);
  void Drop(int64_t entryId);
  // The digest a received shard should feed, or null when no single open file takes it next.
  std::unique_ptr<ShardDigest> Take(int64_t uploader, const std::string& sign, int64_t size);
  // The shard was checked against its sign and stored: the file's digest moves on. A shard
  // whose body was short or whose file was opened again meanwhile changes nothing.
  void Commit(std::unique_ptr<ShardDigest> shard);
  // A waiting shard, checked and stored in `path`: waits (at most kMaxWait) until the shards
  // before it are in, then feeds its bytes from the file. On any failure the file's digest is
  // given up (its completion reads the content back).
  void CatchUp(ShardDigest& shard, const std::string& path);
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
    bool busy = false;             // a shard is being received into it
    bool broken = false;           // a waiting shard gave up its turn: the digest cannot be used
    bool catchUp = true;           // shards arriving while one is received wait (else: the digest is given up)
    int64_t ahead = 0;             // bytes of shards taken and not yet in (the one received, those waiting)
    std::deque<uint64_t> waiting;  // tickets of waiting shards, in the order they arrived
  };
  static constexpr std::chrono::seconds kMaxWait{30};
  void Release(ShardDigest& shard);
  static void Free(Stream& s);

  // Files whose shards stop coming (cancelled uploads) are forgotten oldest first.
  static constexpr size_t kMaxOpen = 4096;
  std::mutex mu_;
  std::condition_variable turn_;  // a shard went in or gave up
  std::map<int64_t, Stream> streams_;
  uint64_t nextGeneration_ = 1;
  uint64_t nextTicket_ = 1;
};

}  // namespace vt::server

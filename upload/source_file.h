// What the upload knows of a regular file between the scan and the last shard: the identity the
// scan saw, and the signs of the one read pass over its content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/crc32c.h"
#include "utils/result.h"

namespace vt::upload {

// Device, inode, size and modification time: when any of them differs, it is not the file that
// was looked at (or its content may have changed since).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const struct stat& st);
// "inode 12 -> 13, size 4 -> 5" etc.: what differs, for messages.
std::string DescribeChange(const FileIdentity& was, const FileIdentity& now);

// A regular file the scan listed, as the scan saw it.
struct ScannedFile {
  FileIdentity id;
  // A chosen path that is itself a symbolic link: the scan followed it (the user picked the link),
  // so the upload may follow it too, and then checks that it leads to the same file.
  bool viaLink = false;
};

// The scans remember what they listed, so that the upload can check each file against what the
// user confirmed. The last kRememberedScans scans are kept (newest wins for a path seen twice).
inline constexpr size_t kRememberedScans = 8;
void RememberScan(std::vector<std::pair<std::string, ScannedFile>> files);
std::optional<ScannedFile> FindScanned(const std::string& path);

// The outcome of the one read pass over a file: the whole file's sign, the signs of its shards at
// the size the service is expected to name, and a CRC of every block, all from the same bytes.
struct KeptSigns {
  FileIdentity id;
  std::string fileSign;
  int64_t shardBytes = 0;
  std::vector<std::string> shardSigns;
  std::vector<uint32_t> blockCrcs;
  // The whole content is still in the caller's buffer (a file of at most one shard).
  bool bytesInBuffer = false;

  // The kept shard signs, when they describe a file of identity `now` cut into shards of
  // `shardBytes`; nullptr otherwise (the shards are then digested as they are sent).
  const std::vector<std::string>* For(const FileIdentity& now, int64_t shardBytes) const;
  // Whether n bytes read at `offset` (a multiple of kCheckBlock) are the bytes of the pass.
  bool Matches(int64_t offset, const char* data, size_t n) const;
};

// Buffers of one upload worker, reused from entry to entry: the whole-file buffer for files of at
// most one shard and kWholeInBuffer bytes (its pages are only touched by reads), and two small
// chunk buffers for the read pass over larger files, which then also serve their sends.
class ShardBuffer {
 public:
  static constexpr size_t kChunkSize = 2u << 20;
  // Larger files are never held whole, whatever the shard size.
  static constexpr int64_t kWholeInBuffer = 8 << 20;
  // A buffer of at least n bytes, or nullptr when it cannot be had.
  char* Get(size_t n);
  size_t Capacity() const { return cap_; }
  // Chunk buffer 0 or 1 (nullptr when it cannot be had).
  char* Chunk(int i);

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  std::unique_ptr<char[]> chunks_;
};

// Reads the open file `fd` (whose identity `id` was checked by the caller) once from start to end
// and computes everything of KeptSigns with shards of `shardBytes`. A file of at most one shard
// and ShardBuffer::kWholeInBuffer bytes is read into the buffer and stays there; a larger one goes
// through the chunk buffers, its whole-file digest on the calling thread and its shard digests and
// block checks on a helper thread. Fails with a
// read error, or when the file changed while it was read (its text then says so).
// `onShardSigned`, when given, hears each shard's sign and size as soon as the pass has it, in
// file order (from the helper thread).
Result<KeptSigns> ReadAndDigest(int fd, const std::string& path, const FileIdentity& id, int64_t shardBytes,
                                ShardBuffer& buffer,
                                const std::function<void(const std::string&, int64_t)>& onShardSigned = nullptr);

// The bytes of one shard of an open file as the transport asks for them: read one check block at a
// time into a buffer of kCheckBlock bytes and handed out only once the block is the block of the
// read pass (KeptSigns::Matches), so that the bytes sent are the bytes the sign was taken of. A
// rewind reads again and checks again.
class ShardReader {
 public:
  // Shard number `index` (from 0, for messages) of `size` bytes at `offset` (a multiple of
  // kCheckBlock); `block` holds at least kCheckBlock bytes and outlives the reader.
  ShardReader(int fd, std::string path, const KeptSigns& kept, size_t index, int64_t offset, size_t size, char* block);
  size_t size() const { return size_; }
  // Copies n bytes at shard position pos into dst; false when they cannot be read or are no
  // longer the bytes of the read pass (failure() then holds the entry's error).
  bool Read(size_t pos, char* dst, size_t n);
  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool Load(int64_t blockOffset);
  int fd_;
  std::string path_;
  const KeptSigns& kept_;
  size_t index_;
  int64_t offset_;
  size_t size_;
  char* block_;
  int64_t loaded_ = -1;  // file offset of the checked block in block_
  size_t loadedSize_ = 0;
  std::optional<Error> failure_;
};

// The message of an entry whose file is no longer what it was.
std::string ChangedMessage(const std::string& path, const std::string& detail);

}  // namespace vt::upload

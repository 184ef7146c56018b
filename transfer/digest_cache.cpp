/*
 * Keeps files' MD5 signs and block CRCs in one SQLite table, a row per device and inode. StoreMany
 * packs both lists into a text and a blob, writes the rows in one transaction and then trims; Find
 * compares the stamp, unpacks with checks and renews used_at, the order in which TrimLocked drops
 * rows. The methods ending in Locked expect mu_ to be held, and as it is not recursive they must
 * not call a method that takes it. A null db_ is the off state: lookups miss and stores do
 * nothing.
 */
#include "transfer/digest_cache.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "utils/md5.h"
#include "utils/strings.h"

namespace vt {

namespace {

constexpr int kSignLen = 32;

int64_t NsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds up, since the last piece may be short: 10 bytes in pieces of 4 make 3, and an empty file
// makes 0. A piece size of 0 also gives 0, so Unpack refuses a non-empty list that has no size.
int64_t PiecesOf(int64_t size, int64_t piece) { return piece <= 0 ? 0 : (size + piece - 1) / piece; }

// One prepared statement, finalized on every way out.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // A failed prepare leaves the statement null, so callers test ok() before they bind or step.
    // Finalizing a null statement does nothing.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() { return st_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go before Step.
    // Bind positions count from 1, result columns from 0.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* p, size_t n) {
    // A null pointer would bind NULL, which the NOT NULL column block_crcs refuses; the empty
    // literal binds a blob of no bytes.
    sqlite3_bind_blob(st_, i, n == 0 ? "" : p, static_cast<int>(n), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(st_); }
  int64_t Int(int i) { return sqlite3_column_int64(st_, i); }
  std::string Text(int i) {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i));
  }
  std::string Blob(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, i));
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The shard signs are kept as one text of 32-digit signs; the block checks as little-endian words.
std::string JoinSigns(const std::vector<std::string>& signs) {
  std::string out;
  out.reserve(signs.size() * kSignLen);
  for (const auto& s : signs) out += s;
  return out;
}

// Lowest byte first whatever the machine's own order: 0x11223344 is kept as 44 33 22 11. Unpack
// reverses it.
std::string PackCrcs(const std::vector<uint32_t>& crcs) {
  std::string out(crcs.size() * 4, '\0');
  for (size_t i = 0; i < crcs.size(); ++i) {
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((crcs[i] >> (8 * b)) & 0xff);
  }
  return out;
}

// Reads one row back into signs; "" or what is wrong with it.
std::string Unpack(const FileStamp& stamp, const std::string& fileSign, int64_t shardBytes,
                   const std::string& shardText, int64_t blockBytes, const std::string& crcBlob, CachedSigns& out) {
  // Lengths and counts are checked before anything is copied to `out`. A later bad shard sign can
  // still leave `out` half filled, so the caller must not use it unless the result is "".
  if (!IsMd5Sign(fileSign)) return "整个文件的摘要无效";
  if (shardBytes < 0 || blockBytes < 0) return "大小无效";
  if (shardText.size() % kSignLen != 0) return "分片摘要长度无效";
  const int64_t shards = static_cast<int64_t>(shardText.size() / kSignLen);
  // An empty list passes for any size, as signs may be kept without shards. Otherwise the count
  // must fit: 10 MiB at 4 MiB a shard needs 3 signs, which is 96 characters.
  if (shards != 0 && shards != PiecesOf(stamp.size, shardBytes)) return "分片数与文件大小不符";
  if (crcBlob.size() % 4 != 0) return "块校验长度无效";
  const int64_t blocks = static_cast<int64_t>(crcBlob.size() / 4);
  if (blocks != 0 && blocks != PiecesOf(stamp.size, blockBytes)) return "块数与文件大小不符";
  out.fileSign = fileSign;
  out.shardBytes = shards != 0 ? shardBytes : 0;
  out.blockBytes = blocks != 0 ? blockBytes : 0;
  out.shardSigns.clear();
  for (int64_t i = 0; i < shards; ++i) {
    std::string s = shardText.substr(static_cast<size_t>(i) * kSignLen, kSignLen);
    if (!IsMd5Sign(s)) return "分片摘要无效";
    out.shardSigns.push_back(std::move(s));
  }
  out.blockCrcs.assign(static_cast<size_t>(blocks), 0);
  for (int64_t i = 0; i < blocks; ++i) {
    uint32_t v = 0;
    // The step through unsigned char matters: where char is signed, a byte such as 0x80 would
    // widen to 0xFFFFFF80 and spoil the higher bytes.
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<unsigned char>(crcBlob[i * 4 + b])) << (8 * b);
    out.blockCrcs[static_cast<size_t>(i)] = v;
  }
  return "";
}

// The key on device and inode is what lets INSERT OR REPLACE displace a file's older row. IF NOT
// EXISTS lets every open run this text.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS signs ("
    " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " file_sign TEXT NOT NULL, shard_bytes INTEGER NOT NULL, shard_signs TEXT NOT NULL,"
    " block_bytes INTEGER NOT NULL, block_crcs BLOB NOT NULL,"
    " bytes INTEGER NOT NULL, used_at INTEGER NOT NULL,"
    " PRIMARY KEY (dev, ino));"
    "CREATE INDEX IF NOT EXISTS signs_used ON signs(used_at);";

}  // namespace

FileStamp FileStampOf(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtimeNs = NsOf(st.st_mtim);
  s.ctimeNs = NsOf(st.st_ctim);
  return s;
}

std::string DefaultDigestCachePath() { return JoinPath({Paths().dataDir, "digest_cache.db"}); }

DigestCache::DigestCache(std::string path, int64_t limitBytes) : path_(std::move(path)), limitBytes_(limitBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (OpenLocked()) return;
  // Not a database of ours (cut short, overwritten): it held only what can be computed again.
  log::Warn("摘要缓存无法打开，重新建立: " + path_);
  // Closed before the files are removed. The -wal and -shm files go with the database, so that an
  // old log is not left beside the new one.
  CloseLocked();
  ::unlink(path_.c_str());
  ::unlink((path_ + "-wal").c_str());
  ::unlink((path_ + "-shm").c_str());
  if (!OpenLocked()) {
    log::Error("摘要缓存无法建立，不使用缓存: " + path_);
    CloseLocked();
  }
}

DigestCache::~DigestCache() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

bool DigestCache::OpenLocked() {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) Mkdir(path_.substr(0, slash));
  // Made owner-only before SQLite opens it: its journal files take the database's mode. A link
  // in its place is not followed.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Error(fmt::format("摘要缓存无法打开 {}: {}", path_, std::strerror(errno)));
    return false;
  }
  // Asked of the open descriptor, not the path, so the answer is about the very file that was
  // opened. An existing file with a wider mode is narrowed to 0600 here.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
  if (!regular) return false;
  // Our own descriptor is closed by now: closing any descriptor of a file drops the process's
  // POSIX locks on it, including those SQLite would hold.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return false;
  // Another process may hold the store; SQLite retries for up to two seconds before it reports
  // busy.
  sqlite3_busy_timeout(db_, 2000);
  // A lost last entry after a power cut costs one read pass; a slow write per file would cost more.
  (void)sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  char* err = nullptr;
  // SQLite reads the file lazily, so one that is not a database can pass the open and fail only
  // here. Returning false lets the constructor start afresh.
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    log::Warn(fmt::format("摘要缓存无法使用 {}: {}", path_, err ? err : "?"));
    sqlite3_free(err);
    return false;
  }
  return true;
}

void DigestCache::CloseLocked() {
  // SQLite usually hands back a connection even when opening fails, so this also runs after a
  // failed OpenLocked.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<CachedSigns> DigestCache::Find(const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  Stmt q(db_,
         "SELECT size, mtime_ns, ctime_ns, file_sign, shard_bytes, shard_signs, block_bytes, block_crcs "
         "FROM signs WHERE dev = ? AND ino = ?");
  if (!q.ok()) return std::nullopt;
  // SQLite integers are signed. The same cast is used when storing and deleting, so a device or
  // inode number above the signed range still finds its row.
  q.Bind(1, static_cast<int64_t>(stamp.dev));
  q.Bind(2, static_cast<int64_t>(stamp.ino));
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  // Device and inode chose the row; size and both times decide whether it still describes the
  // file. The row goes on any difference, or when Unpack objects.
  const bool same = q.Int(0) == stamp.size && q.Int(1) == stamp.mtimeNs && q.Int(2) == stamp.ctimeNs;
  CachedSigns out;
  std::string wrong;
  if (same) wrong = Unpack(stamp, q.Text(3), q.Int(4), q.Text(5), q.Int(6), q.Blob(7), out);
  if (!same || !wrong.empty()) {
    if (!wrong.empty())
      log::Warn(fmt::format("忽略损坏的摘要缓存条目 {}:{}: {}", stamp.dev, stamp.ino, wrong));
    else
      log::Debug(fmt::format("摘要缓存条目已过期 {}:{}", stamp.dev, stamp.ino));
    Stmt del(db_, "DELETE FROM signs WHERE dev = ? AND ino = ?");
    if (del.ok()) {
      del.Bind(1, static_cast<int64_t>(stamp.dev));
      del.Bind(2, static_cast<int64_t>(stamp.ino));
      (void)del.Step();
    }
    return std::nullopt;
  }
  // Moves the entry to the young end of the trim order. If this write fails the signs are still
  // returned; the entry merely keeps its older place.
  Stmt touch(db_, "UPDATE signs SET used_at = ? WHERE dev = ? AND ino = ?");
  if (touch.ok()) {
    touch.Bind(1, NowNs());
    touch.Bind(2, static_cast<int64_t>(stamp.dev));
    touch.Bind(3, static_cast<int64_t>(stamp.ino));
    (void)touch.Step();
  }
  return out;
}

void DigestCache::Store(const FileStamp& stamp, const CachedSigns& signs) { StoreMany({{stamp, signs}}); }

void DigestCache::StoreMany(const std::vector<std::pair<FileStamp, CachedSigns>>& files) {
  if (files.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  Stmt put(db_,
           "INSERT OR REPLACE INTO signs (dev, ino, size, mtime_ns, ctime_ns, file_sign, shard_bytes, shard_signs,"
           " block_bytes, block_crcs, bytes, used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!put.ok()) return;
  // One transaction for all: a write of its own per file costs more than the file's signs are worth.
  (void)sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  const int64_t now = NowNs();
  for (const auto& [stamp, signs] : files) {
    // Skips this file only; the others in the batch are still written.
    if (!IsMd5Sign(signs.fileSign)) continue;
    const std::string shardText = JoinSigns(signs.shardSigns);
    const std::string crcBlob = PackCrcs(signs.blockCrcs);
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(put.get());
    put.Bind(1, static_cast<int64_t>(stamp.dev));
    put.Bind(2, static_cast<int64_t>(stamp.ino));
    put.Bind(3, stamp.size);
    put.Bind(4, stamp.mtimeNs);
    put.Bind(5, stamp.ctimeNs);
    put.Bind(6, signs.fileSign);
    // An empty list is stored with size 0, the form Unpack gives back.
    put.Bind(7, signs.shardSigns.empty() ? 0 : signs.shardBytes);
    put.Bind(8, shardText);
    put.Bind(9, signs.blockCrcs.empty() ? 0 : signs.blockBytes);
    put.BindBlob(10, crcBlob.data(), crcBlob.size());
    // What a row costs in the store, roughly: its signs, its checks and the fixed columns.
    put.Bind(11, static_cast<int64_t>(shardText.size() + crcBlob.size() + 96));
    // The whole batch shares one time, so TrimLocked falls back on device and inode to order its
    // rows. For the column before, 3 shard signs and 10 block checks count as 96 + 40 + 96 = 232
    // bytes.
    put.Bind(12, now);
    if (put.Step() != SQLITE_DONE) log::Debug(fmt::format("摘要缓存写入失败 {}: {}", path_, sqlite3_errmsg(db_)));
  }
  // Nothing of the batch is kept when the commit fails, so there is nothing to trim either.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    log::Debug(fmt::format("摘要缓存写入失败 {}: {}", path_, sqlite3_errmsg(db_)));
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  TrimLocked();
}

void DigestCache::TrimLocked() {
  Stmt total(db_, "SELECT COALESCE(SUM(bytes), 0) FROM signs");
  if (!total.ok() || total.Step() != SQLITE_ROW) return;
  int64_t bytes = total.Int(0);
  // The sum is of the estimated `bytes` column, not the size of the database file. With the
  // default limit of 67108864, trimming starts above that figure and stops at 60397974 or less.
  if (bytes <= limitBytes_) return;
  // Down to nine tenths, so that the next entries do not trim again at once.
  const int64_t target = limitBytes_ / 10 * 9;
  Stmt oldest(db_, "SELECT dev, ino, bytes FROM signs ORDER BY used_at, dev, ino");
  Stmt del(db_, "DELETE FROM signs WHERE dev = ? AND ino = ?");
  if (!oldest.ok() || !del.ok()) return;
  // The rows to drop are collected first and the query is reset before deleting, so the table is
  // not changed under a running scan.
  std::vector<std::pair<int64_t, int64_t>> drop;
  while (bytes > target && oldest.Step() == SQLITE_ROW) {
    drop.emplace_back(oldest.Int(0), oldest.Int(1));
    bytes -= oldest.Int(2);
  }
  sqlite3_reset(oldest.get());
  (void)sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  for (const auto& [dev, ino] : drop) {
    sqlite3_reset(del.get());
    del.Bind(1, dev);
    del.Bind(2, ino);
    (void)del.Step();
  }
  (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

// Goes by device and inode alone: the entry is removed even if its size or times differ from the
// stamp's.
void DigestCache::Forget(const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  Stmt del(db_, "DELETE FROM signs WHERE dev = ? AND ino = ?");
  if (!del.ok()) return;
  del.Bind(1, static_cast<int64_t>(stamp.dev));
  del.Bind(2, static_cast<int64_t>(stamp.ino));
  (void)del.Step();
}

Status DigestCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) {
    // Nothing usable is open: whatever lies there goes.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Error(fmt::format("清空摘要缓存失败 {}: {}", path_, std::strerror(errno)));
    // A file that was already absent counts as cleared. db_ stays null, so this object goes on
    // keeping nothing.
    return {};
  }
  char* err = nullptr;
  // The checkpoint moves the log into the database and cuts the log to nothing. The VACUUM after
  // it returns the freed pages to the file system; its failure is ignored because the rows are
  // already gone.
  if (sqlite3_exec(db_, "DELETE FROM signs; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = fmt::format("清空摘要缓存失败 {}: {}", path_, err ? err : "?");
    sqlite3_free(err);
    return Error(text);
  }
  (void)sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
  log::Info("摘要缓存已清空: " + path_);
  return {};
}

DigestCache::Usage DigestCache::Measure() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays all zero when the store is off or the query fails, so zero entries do not prove an empty
  // store.
  Usage u;
  if (db_ == nullptr) return u;
  Stmt q(db_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM signs");
  if (q.ok() && q.Step() == SQLITE_ROW) {
    u.entries = q.Int(0);
    u.bytes = q.Int(1);
  }
  return u;
}

DigestCache& ProcessDigestCache() {
  // A function-local static is built once even if several threads arrive together, and its
  // destructor closes the store at normal exit.
  static DigestCache cache(DefaultDigestCachePath());
  return cache;
}

}  // namespace vt

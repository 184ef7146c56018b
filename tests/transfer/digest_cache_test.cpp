// The digest cache: found only by the exact stamp, entries that do not read back whole ignored and
// dropped, owner-only, bounded (least recently used first), emptied on request.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "transfer/digest_cache.h"
#include "utils/md5.h"

namespace vt {
namespace {

FileStamp Stamp(uint64_t ino, int64_t size = 20 << 20) { return FileStamp{42, ino, size, 1000000001, 1000000002}; }

// Signs of a 20 MiB file: three shards of 8 MiB, twenty blocks of 1 MiB.
CachedSigns Signs(const std::string& seed = "a") {
  CachedSigns c;
  c.fileSign = Md5Hex(seed);
  c.shardBytes = 8 << 20;
  for (int i = 0; i < 3; ++i) c.shardSigns.push_back(Md5Hex(seed + std::to_string(i)));
  c.blockBytes = 1 << 20;
  for (uint32_t i = 0; i < 20; ++i) c.blockCrcs.push_back(0x01020304u * (i + 1));
  return c;
}

void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(DigestCache, FoundOnlyByTheSameStamp) {
  test::TempDir dir;
  DigestCache cache(dir.Sub("vt/cache.db"));
  cache.Store(Stamp(7), Signs());
  auto hit = cache.Find(Stamp(7));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->fileSign, Signs().fileSign);
  EXPECT_EQ(hit->shardSigns, Signs().shardSigns);
  EXPECT_EQ(hit->blockCrcs, Signs().blockCrcs);
  EXPECT_EQ(hit->shardBytes, 8 << 20);

  struct Change {
    const char* what;
    std::function<void(FileStamp&)> apply;
  };
  const Change changes[] = {
      {"size", [](FileStamp& s) { s.size += 1; }},
      {"mtime", [](FileStamp& s) { s.mtimeNs += 1; }},
      {"ctime", [](FileStamp& s) { s.ctimeNs += 1; }},
      {"device", [](FileStamp& s) { s.dev += 1; }},
  };
  for (const Change& c : changes) {
    cache.Store(Stamp(7), Signs());
    FileStamp other = Stamp(7);
    c.apply(other);
    EXPECT_FALSE(cache.Find(other)) << c.what;
  }
  // A changed file's old entry is gone, not kept for a later match.
  cache.Store(Stamp(8), Signs());
  FileStamp touched = Stamp(8);
  touched.ctimeNs += 5;
  EXPECT_FALSE(cache.Find(touched));
  EXPECT_FALSE(cache.Find(Stamp(8)));
  EXPECT_FALSE(cache.Find(Stamp(9))) << "never stored";
}

TEST(DigestCache, EntriesThatDoNotReadBackWholeAreDropped) {
  test::TempDir dir;
  const std::string path = dir.Sub("cache.db");
  const char* cases[] = {
      "UPDATE signs SET file_sign = '../../etc/passwd'",
      "UPDATE signs SET file_sign = 'ABCDEF0123456789ABCDEF0123456789'",
      "UPDATE signs SET shard_signs = substr(shard_signs, 1, 64)",      // two signs for three shards
      "UPDATE signs SET shard_signs = substr(shard_signs, 1, 80)",      // not whole signs
      "UPDATE signs SET shard_signs = replace(shard_signs, 'a', 'z')",  // not hexadecimal
      "UPDATE signs SET block_crcs = substr(block_crcs, 1, 7)",
      "UPDATE signs SET block_bytes = 4194304",  // twenty checks do not fit blocks of 4 MiB
      "UPDATE signs SET shard_bytes = -1",
  };
  for (const char* sql : cases) {
    {
      DigestCache cache(path);
      cache.Store(Stamp(7), Signs());
    }
    Sql(path, sql);
    DigestCache cache(path);
    EXPECT_FALSE(cache.Find(Stamp(7))) << sql;
    EXPECT_EQ(cache.Measure().entries, 0) << sql << ": dropped";
  }
}

TEST(DigestCache, AStoreThatIsNoDatabaseStartsAfreshOwnerOnly) {
  test::TempDir dir;
  const std::string path = dir.Sub("cache.db");
  std::ofstream(path) << "not a database at all, just text that a crash or a user left here";
  ::chmod(path.c_str(), 0644);
  DigestCache cache(path);
  EXPECT_FALSE(cache.Find(Stamp(7)));
  cache.Store(Stamp(7), Signs());
  EXPECT_TRUE(cache.Find(Stamp(7)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link in the store's place is not followed: it is replaced, and what it pointed at is untouched.
  const std::string target = dir.Sub("elsewhere");
  std::ofstream(target) << "keep";
  const std::string linked = dir.Sub("linked.db");
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
  {
    DigestCache viaLink(linked);
    viaLink.Store(Stamp(7), Signs());
  }
  EXPECT_EQ(test::Slurp(target), "keep");
  ASSERT_EQ(::lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(DigestCache, BoundedLeastRecentlyUsedFirstAndCleared) {
  test::TempDir dir;
  // Each entry holds 272 bytes: room for fourteen.
  DigestCache cache(dir.Sub("cache.db"), 4000);
  for (uint64_t i = 1; i <= 8; ++i) cache.Store(Stamp(i), Signs(std::to_string(i)));
  ASSERT_TRUE(cache.Find(Stamp(1)));  // used again: now the newest
  for (uint64_t i = 9; i <= 16; ++i) cache.Store(Stamp(i), Signs(std::to_string(i)));
  DigestCache::Usage u = cache.Measure();
  EXPECT_LE(u.bytes, 4000);
  EXPECT_GT(u.entries, 10);
  EXPECT_TRUE(cache.Find(Stamp(1))) << "recently used";
  EXPECT_TRUE(cache.Find(Stamp(16))) << "newest";
  EXPECT_FALSE(cache.Find(Stamp(2))) << "oldest use";

  ASSERT_TRUE(cache.Clear().ok());
  EXPECT_EQ(cache.Measure().entries, 0);
  EXPECT_FALSE(cache.Find(Stamp(16)));
}

}  // namespace
}  // namespace vt

// The whole-file check of a download taken from the objects as they are written: objects from the
// cache and objects fetched again still give the right digest, a wrong object is still named, and
// the file is read back only where the chain was lost.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "download/file_digest.h"
#include "download/materialize.h"
#include "download/safe_fs.h"
#include "tests/download/download_fixture.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using test::Slurp;

namespace fs = std::filesystem;

void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The i * 7 term alone repeats every 256 bytes, so the i >> 8 term shifts each further block: byte
// 0 is the seed, byte 256 the seed plus one. Data moved by a whole block therefore does not
// compare equal.
std::string Piece(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

// Each case feeds the same 8000-byte file in its own way. The file on disk is whole throughout, so
// the digest must come out right every time; only chained() tells whether the feed sufficed or the
// file had to be read back.
TEST(RunningFileDigest, FollowsTheObjectsAndReadsBackOnlyWhenTheChainIsLost) {
  const std::string a = Piece(3000, 'a'), b = Piece(5000, 'b');
  test::TempDir dir;
  Spit(dir.Sub("f"), a + b);
  safefs::UniqueFd fd(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::string junk = Piece(1000, 'z');
  struct Case {
    const char* what;
    std::function<void(RunningFileDigest&)> feed;
    bool chained;
  };
  const Case cases[] = {
      {"objects in order",
       [&](RunningFileDigest& d) {
         d.BeginObject(0);
         d.Update(a.data(), a.size(), 0);
         d.BeginObject(3000);
         // Offsets count from the start of the file, not of the object: 2000 bytes at 3000, then
         // the rest at 5000.
         d.Update(b.data(), 2000, 3000);
         d.Update(b.data() + 2000, 3000, 5000);
       },
       true},
      {"an object written again from its start",
       [&](RunningFileDigest& d) {
         d.BeginObject(0);
         d.Update(a.data(), a.size(), 0);
         d.BeginObject(3000);
         d.Update(junk.data(), junk.size(), 3000);
         // Takes the digest back to where BeginObject(3000) found it, so the 1000 junk bytes drop
         // out and the next update starts at 3000 again, not at 4000.
         d.RestartObject();
         d.Update(b.data(), b.size(), 3000);
       },
       true},
      {"bytes out of order",
       [&](RunningFileDigest& d) {
         d.BeginObject(3000);
         d.Update(b.data(), b.size(), 3000);
         d.BeginObject(0);
         d.Update(a.data(), a.size(), 0);
       },
       false},
      {"a gap",
       [&](RunningFileDigest& d) {
         d.BeginObject(0);
         d.Update(a.data(), 100, 0);
         // The chain ended at 100 and this update starts at 200, so bytes 100 to 199 were never
         // fed.
         d.Update(a.data() + 200, 100, 200);
       },
       false},
      {"less than the file",
       [&](RunningFileDigest& d) {
         // Nothing is out of order here; only the size given to Finish shows that 3000 of 8000
         // bytes came.
         d.BeginObject(0);
         d.Update(a.data(), a.size(), 0);
       },
       false},
  };
  for (bool beside : {false, true}) {
    for (const Case& c : cases) {
      RunningFileDigest d(beside);
      c.feed(d);
      EXPECT_EQ(d.Finish(fd.get(), 8000), Md5Hex(a + b)) << c.what << (beside ? " (beside)" : "");
      // Asked after Finish, since a feed that is merely short looks intact until then.
      EXPECT_EQ(d.chained(), c.chained) << c.what << (beside ? " (beside)" : "");
      const std::string whole = a + b;
      // A file of 8000 bytes yields a single block check, and it must be right after a read-back
      // too.
      EXPECT_EQ(d.BlockChecks(), std::vector<uint32_t>{Crc32c(whole.data(), whole.size())})
          << c.what << (beside ? " (beside)" : "");
    }
  }
  {
    RunningFileDigest abandoned(true);  // a failed file: dropped without Finish
    abandoned.BeginObject(0);
    abandoned.Update(a.data(), a.size(), 0);
  }
  EXPECT_EQ(DigestOfRange(fd.get(), 3000, 5000), Md5Hex(b));
  // The range would end at 8001, one byte past the file; the answer is empty, not a digest of the
  // bytes that exist.
  EXPECT_EQ(DigestOfRange(fd.get(), 3000, 5001), "") << "past the end of the file";
}

// One file of four objects, the second and the fourth shared with other entries of the download.
struct CachedDownload {
  test::TempDir save, cache;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  test::FakeShell shell;
  safefs::UniqueFd root;
  // Holds the addresses of svc and shell and the bare descriptor of root, so those are declared
  // before it and the struct must stay where it was built.
  DownloadContext ctx;
  std::vector<std::string> pieces;
  UploadTaskFile file;

  CachedDownload() {
    svc.storageBase = storage.base();
    root = safefs::OpenRoot(save.path()).value();
    ctx.requester = &svc;
    ctx.events = &shell;
    ctx.taskUuid = "100200";
    ctx.saveDir = save.path();
    ctx.rootFd = root.get();
    ctx.cacheDir = cache.path();
    ctx.retryWait = [](std::chrono::milliseconds) { return true; };
    for (char c : {'p', 'q', 'r', 's'}) pieces.push_back(Piece(4096, c));
    // The cut of 4096 equals the piece length, so Sign(i) belongs to pieces[i]. Sign reads
    // file.shard, hence the shared counts are filled in only afterwards.
    file = test::FileEntry("f.bin", pieces[0] + pieces[1] + pieces[2] + pieces[3], storage, svc, 4096);
    ctx.sharedShards[Sign(1)] = 2;
    ctx.sharedShards[Sign(3)] = 2;
  }
  const std::string& Sign(size_t i) const { return (*file.shard)[i]; }
  std::string Content() const { return pieces[0] + pieces[1] + pieces[2] + pieces[3]; }
};

TEST(DownloadDigest, ObjectsPartlyFromTheCacheStillVerifyTheWholeFile) {
  CachedDownload d;
  Spit(d.cache.Sub(d.Sign(1)), d.pieces[1]);  // a good cached copy
  std::string damaged = d.pieces[3];
  // One flipped bit keeps the size at 4096, so only a check of the content can reject the copy.
  damaged[100] ^= 1;
  Spit(d.cache.Sub(d.Sign(3)), damaged);  // a damaged one of the right size

  Status st = downloadFile(d.file, d.ctx);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Slurp(d.save.Sub("f.bin")) == d.Content());
  EXPECT_EQ(d.storage.Hits(d.Sign(1)), 0) << "taken from the cache";
  EXPECT_EQ(d.storage.Hits(d.Sign(3)), 1) << "the damaged copy is fetched anew";
  EXPECT_TRUE(Slurp(d.cache.Sub(d.Sign(3))) == d.pieces[3]) << "and replaced by a verified one";

  // The file's own sign is still what decides, cached objects or not.
  fs::remove(d.save.Sub("f.bin"));
  // All four objects stay correct and only the file's sign differs, so the failure can come from
  // nothing but the whole-file check.
  UploadTaskFile wrong = d.file;
  wrong.sign = Md5Hex("another file");
  st = downloadFile(wrong, d.ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "下载文件校验失败 " + d.save.Sub("f.bin") + " sign " + wrong.sign + " size 16384");
  EXPECT_FALSE(fs::exists(d.save.Sub("f.bin")));
}

TEST(DownloadDigest, AWrongObjectBesideCachedOnesFailsAndIsNamed) {
  struct Case {
    const char* what;
    size_t object;
    bool sameSize;     // a flipped byte, else a short error page
    int laterFetches;  // GETs of the last object: a wrong size is seen at once
  };
  const Case cases[] = {
      {"a flipped byte in an object fetched between cached ones", 2, true, 1},
      {"a short error page for the first object", 0, false, 0},
  };
  for (const Case& c : cases) {
    CachedDownload d;
    // Object 3 is left out of the cache, so its hit count shows how far the download went before
    // it failed.
    Spit(d.cache.Sub(d.Sign(1)), d.pieces[1]);
    std::string bad = d.pieces[c.object];
    if (c.sameSize)
      bad[4000] ^= 0x40;
    else
      bad = "<html>502 bad gateway</html>";
    d.storage.PutAs(d.Sign(c.object), bad);
    Spit(d.save.Sub("f.bin"), "previous");

    Status st = downloadFile(d.file, d.ctx);
    ASSERT_FALSE(st.ok()) << c.what;
    // The message names the wrong object by its sign, even when its size was right.
    EXPECT_EQ(st.message(), "下载分片文件 " + d.Sign(c.object) + " 校验失败") << c.what;
    // The earlier file survives because a failed download must not replace what stands under the
    // final name.
    EXPECT_EQ(Slurp(d.save.Sub("f.bin")), "previous") << c.what;
    EXPECT_EQ(d.storage.Hits(d.Sign(3)), c.laterFetches) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.save.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.bin"}) << c.what << ": no temporary is left";
  }
}

}  // namespace
}  // namespace vt

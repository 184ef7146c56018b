/*
 * Checks how transfer records pass between C++ values and JSON. FromJson fills a record and
 * returns an error text that is empty on success, and ToJson writes the record back with its keys
 * in a fixed order. The progress a file record derives from its shards is checked on its own,
 * without JSON.
 */
#include <gtest/gtest.h>

#include "transfer/records.h"

namespace vt {
namespace {

using nlohmann::json;

// The share is divided first, then multiplied by 100 and rounded up: 7 of 25 gives 0.28 * 100 =
// 28.000000000000004 and so 29, where multiplying first would give exactly 28. An empty file
// counts as complete, while a sized file without shards stays at 0 percent.
TEST(Records, CalcProgressFollowsTheFloatingPointOrder) {
  struct Case {
    int64_t size;
    std::vector<int64_t> shardProgress;
    int64_t progress, percent;
    std::string status;
  } cases[] = {
      {10, {}, 0, 0, "processing"},     {10, {4, 6}, 10, 100, "complete"}, {25, {7}, 7, 29, "processing"},
      {20, {11}, 11, 56, "processing"}, {3, {1}, 1, 34, "processing"},     {0, {}, 0, 100, "complete"},
  };
  for (const auto& c : cases) {
    UploadTaskFile f;
    f.size = c.size;
    f.status = "processing";
    if (!c.shardProgress.empty()) {
      f.shards.emplace();
      for (auto p : c.shardProgress) {
        UploadTaskFileShard s;
        s.progress = p;
        f.shards->push_back(s);
      }
    }
    // This call also updates percent and status, so it must come before their checks.
    EXPECT_EQ(f.CalcProgress(), c.progress);
    EXPECT_EQ(f.percent, c.percent) << c.size;
    EXPECT_EQ(f.status, c.status) << c.size;
  }
}

TEST(Records, NeverFilledListsAreNullAndFieldsKeepTableOrder) {
  UploadTaskFile f;
  ojson j = ToJson(f);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"full_path",  "id",       "dir",        "file",       "gid",     "link",
                                      "mode",       "name",     "other",      "shard",      "sign",    "size",
                                      "status",     "uid",      "created_at", "updated_at", "task_id", "storage_id",
                                      "shard_size", "progress", "percent",    "shards"}));
  EXPECT_TRUE(j["shard"].is_null());
  EXPECT_TRUE(j["shards"].is_null());
  EXPECT_TRUE(j["other"].is_null());

  FileTree t;
  ojson tj = ToJson(t);
  // An unfilled files list is written as an empty array, while the two lists after it become null.
  EXPECT_EQ(tj["files"], ojson::array());
  EXPECT_TRUE(tj["uploadFiles"].is_null());
  EXPECT_TRUE(tj["dirs"].is_null());
}

TEST(Records, ReadersTakeWhatTheyFind) {
  UploadTaskFile f;
  std::string err = FromJson(json::parse(R"({"id":7,"name":"a/b","unknown":1,"shard":["x","y"],
      "other":{"target":"/t"},"shards":[{"sign":"s","size":3}],"size":"oops"})"),
                             f);
  EXPECT_EQ(f.id, 7);
  EXPECT_EQ(f.name, "a/b");
  ASSERT_TRUE(f.shard.has_value());
  EXPECT_EQ(f.shard->size(), 2u);
  EXPECT_EQ((*f.other)["target"], "/t");
  ASSERT_TRUE(f.shards.has_value());
  EXPECT_EQ((*f.shards)[0].size, 3);
  // A value of the wrong type leaves the field at 0 and is reported, yet the fields checked above
  // are still filled.
  EXPECT_EQ(f.size, 0);
  EXPECT_FALSE(err.empty()) << "a wrong type is reported";

  PrepareUploadResponse r;
  EXPECT_FALSE(FromJson(json::parse("[1]"), r).empty());
  EXPECT_TRUE(FromJson(json::parse(R"({"id":1,"uuid":"123456","storage_id":3})"), r).empty());
  EXPECT_EQ(r.uuid, "123456");
  EXPECT_EQ(r.storageId, 3);
}

// The uploading machine of a task is optional: a task without it reaches the page as null, not as
// a record of empty texts, and one that has it keeps it whole.
TEST(Records, ATaskWithoutItsMachineSaysNull) {
  const struct {
    const char* in;
    bool present;
  } cases[] = {
      {R"({"id":1})", false},
      {R"({"id":1,"other":null})", false},
      {R"({"id":1,"other":{"os_name":"linux","uid":"1000","sep":"/"}})", true},
  };
  for (const auto& c : cases) {
    PrepareUploadResponse r;
    EXPECT_TRUE(FromJson(json::parse(c.in), r).empty()) << c.in;
    EXPECT_EQ(r.other.has_value(), c.present) << c.in;
    ojson out = ToJson(r);
    // Indexing a missing key of a non-const JSON object inserts null, so without this check the
    // null test below would also pass for a key that was never written.
    ASSERT_TRUE(out.contains("other")) << c.in;
    if (!c.present) {
      EXPECT_TRUE(out["other"].is_null()) << c.in;
    } else {
      EXPECT_EQ(out["other"]["os_name"], "linux");
      EXPECT_EQ(out["other"]["uid"], "1000");
      EXPECT_EQ(out["other"]["sep"], "/");
    }
  }
  PrepareUploadResponse bad;
  EXPECT_FALSE(FromJson(json::parse(R"({"other":{"uid":7}})"), bad).empty()) << "a wrong type is reported";
}

}  // namespace
}  // namespace vt

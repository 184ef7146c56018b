// Task queries and the preview: filters on the wire, defaults, log lines, error wrappings,
// paging through every entry, and the duration estimate.
#include <limits>

#include <gtest/gtest.h>

#include "base/log.h"
#include "download/download_records.h"
#include "download/task_queries.h"
#include "tests/download/download_fixture.h"

namespace vt {
namespace {

using nlohmann::json;
using test::ScriptedService;

// Whole strings are compared, so key order and unset fields count too: an empty path still goes
// out as "". The wire form puts page and limit beside the other keys, while the log form keeps
// them nested under Pagination.
TEST(DownloadRecords, FiltersCarryPaginationAtTopLevelAndPrintAsRecords) {
  TaskFilter f;
  f.uuid = "123456";
  f.exactUuid = true;
  f.pagination = {2, 50};
  EXPECT_EQ(ToJson(f).dump(), R"({"path":"","uuid":"123456","status":"","exact_uuid":true,"page":2,"limit":50})");
  EXPECT_EQ(gofmt::Record(f), "{Path: Uuid:123456 Status: ExactUuid:true Pagination:{Page:2 Limit:50}}");

  TaskFilesFilter ff;
  // FromJson returns an error text, and "" means success. The nested "pagination" object is a
  // decoy: page has to come from the top level as 3, so a decoder that followed the nested object
  // would yield 9.
  std::string err =
      FromJson(json::parse(R"({"uuid":"u","file_type":"dir","page":3,"limit":7,"pagination":{"page":9}})"), ff);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ff.fileType, "dir");
  EXPECT_EQ(ff.pagination.page, 3);
  EXPECT_EQ(ff.pagination.limit, 7);
  EXPECT_EQ(ToJson(ff).dump(), R"({"uuid":"u","name":"","file_type":"dir","status":"","page":3,"limit":7})");
  EXPECT_EQ(gofmt::Record(ff), "{Uuid:u Name: FileType:dir Status: Pagination:{Page:3 Limit:7}}");

  TaskFilter bad;
  EXPECT_NE(FromJson(json::parse(R"({"page":"one"})"), bad), "");

  // A file list that was never set reads as JSON null rather than as an empty array.
  DownloadPreviewResponse empty;
  EXPECT_EQ(ToJson(empty)["files"], nullptr);
  EXPECT_EQ(ToJson(StartDownloadTaskResponse{}).dump(),
            R"({"success":false,"message":"","download_id":"","task_uuid":"","file_name":"","save_path":""})");
}

TEST(DownloadRecords, EntryListInDefaultForm) {
  UploadTaskFile e;
  e.name = "a.txt";
  e.file = true;
  e.size = 3;
  e.shard = std::vector<std::string>{"x", "y"};
  // The number is given as an integer but prints as 1e+06, and the map prints its keys in sorted
  // order, n before target, although target is given first.
  e.other = json{{"target", "t"}, {"n", 1000000}};
  EXPECT_EQ(gofmt::Values(std::vector<UploadTaskFile>{e}),
            "[{ 0 false true 0 false 0 a.txt map[n:1e+06 target:t] [x y]  3  0   0 0 0 0 0 []}]");
  EXPECT_EQ(gofmt::Values(std::vector<UploadTaskFile>{}), "[]");
}

TEST(TaskQueries, GetTaskListAppliesDefaultsButLogsTheFilterAsPassed) {
  log::Capture cap;
  ScriptedService svc;
  svc.task.uuid = "654321";
  TaskFilter f;
  // Both values are out of range on purpose: page -3 goes out as 1 and limit 0 as 20, while the
  // log line still shows -3 and 0.
  f.pagination = {-3, 0};
  auto got = GetTaskList(svc, f);
  ASSERT_TRUE(got.ok()) << got.message();
  // An assertion that ends the test, because the lines below index the first call.
  ASSERT_EQ(svc.Calls().size(), 1u);
  EXPECT_EQ(svc.Calls()[0].action, "list_task");
  EXPECT_EQ(svc.Calls()[0].data["page"], 1);
  EXPECT_EQ(svc.Calls()[0].data["limit"], 20);
  EXPECT_TRUE(cap.Has(log::Level::Info,
                      "获取任务列表，筛选条件: {Path: Uuid: Status: ExactUuid:false Pagination:{Page:-3 Limit:0}}"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "获取到 1 个任务"));
  EXPECT_EQ((*got->records)[0].uuid, "654321");

  // The envelope's error comes back unchanged.
  svc.failures["list_task"] = "请求未授权，请重新登录后再试 actions: list_task";
  // GetTaskList adds no prefix of its own, unlike ViewTaskFiles and DeleteTask, so its caller sees
  // the service's text alone.
  auto failed = GetTaskList(svc, f);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "请求未授权，请重新登录后再试 actions: list_task");
}

TEST(TaskQueries, ViewTaskFilesSendsTheFilterUnchangedAndWrapsErrors) {
  log::Capture cap;
  ScriptedService svc;
  svc.entries = {test::DirEntry("d")};
  TaskFilesFilter f;
  f.uuid = "u1";
  auto got = ViewTaskFiles(svc, f);
  ASSERT_TRUE(got.ok());
  // No defaults are filled in here: a limit of 0 reaches the service as 0, where GetTaskList turns
  // it into 20.
  EXPECT_EQ(svc.Calls()[0].data["page"], 0);
  EXPECT_EQ(svc.Calls()[0].data["limit"], 0);
  // The id is masked in the log. The two characters of u1 disappear entirely, while the preview's
  // log further down keeps the last two of a longer id: 111111 becomes ****11.
  EXPECT_TRUE(cap.Has(log::Level::Info,
                      "查看任务文件，筛选条件: {Uuid:** Name: FileType: Status: Pagination:{Page:0 Limit:0}}"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "获取到 1 个任务文件"));

  svc.failures["task_detail"] = "boom";
  auto failed = ViewTaskFiles(svc, f);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "获取任务文件失败: boom");

  // A reply that does not decode is no error: the record keeps what was decoded.
  class Garbage : public api::Requester {
    Result<std::string> SendRequest(const std::string&, const std::string&) override {
      // The page is well formed and only the records have the wrong type, so the reply shows that
      // one bad field does not undo another.
      return std::string(R"({"page":2,"records":"nope"})");
    }
  } garbage;
  auto partial = ViewTaskFiles(garbage, f);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->page, 2);
  // The list stays unset after such a reply although the call succeeded, so callers have to test
  // it before reading entries.
  EXPECT_FALSE(partial->records.has_value());
}

TEST(TaskQueries, DeleteTaskSendsTheIdAndWrapsErrors) {
  log::Capture cap;
  ScriptedService svc;
  ASSERT_TRUE(DeleteTask(svc, 42).ok());
  // Comparing parsed values demands that the id is a JSON number, not the text "42", and that
  // nothing else is sent with it.
  EXPECT_EQ(svc.Calls()[0].data, json::parse(R"({"id":42})"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "删除任务: 42"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "任务 42 删除成功"));
  svc.failures["delete_task"] = "任务不存在";
  Status st = DeleteTask(svc, 42);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "删除任务失败: 任务不存在");
}

TEST(TaskQueries, PreviewCountsEveryEntryOfTheTask) {
  log::Capture cap;
  ScriptedService svc;
  svc.task.uuid = "111111";
  UploadTaskFile a, b;
  a.name = "a";
  a.file = true;
  a.size = 10;
  // Copied after a is filled in, so b is a file of 10 bytes too.
  b = a;
  b.name = "b";
  svc.entries = {a, b, test::LinkEntry("l", "abcde"), test::DirEntry("d")};
  auto got = PreviewTaskForDownload(svc, "111111");
  ASSERT_TRUE(got.ok()) << got.message();
  // Two files of 10 bytes and a link: the link's own size (its target text) is no content.
  EXPECT_EQ(got->fileCount, 2);
  EXPECT_EQ(got->dirCount, 1);
  EXPECT_EQ(got->totalSize, 20);
  // This total counts entries of every kind, 2 files + 1 link + 1 directory = 4, whereas fileCount
  // above leaves the link out.
  EXPECT_EQ(got->summary.totalFiles, 4);
  EXPECT_EQ(got->summary.estimatedTime, "0秒");
  EXPECT_EQ(got->task.uuid, "111111");
  EXPECT_TRUE(cap.Has(log::Level::Info, "预览任务用于下载: ****11"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "任务预览完成: 文件数=2, 目录数=1, 总大小=20B"));
  auto list = svc.CallsOf("list_task");
  ASSERT_EQ(list.size(), 1u);
  // The preview looks its task up without asking for an exact match and requests a single record.
  EXPECT_EQ(list[0].data["exact_uuid"], false);
  EXPECT_EQ(list[0].data["limit"], 1);

  // A task of 2500 entries is previewed whole, page by page.
  svc.entries.clear();
  // At 1000 entries a page, 2500 entries take three requests: 1000, 1000 and 500.
  for (int i = 0; i < 2500; ++i) {
    UploadTaskFile e = a;
    e.name = "f" + std::to_string(i);
    e.size = 2;
    svc.entries.push_back(e);
  }
  auto big = PreviewTaskForDownload(svc, "111111");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->fileCount, 2500);
  EXPECT_EQ(big->totalSize, 5000);
  EXPECT_EQ(big->files->size(), 2500u);
  auto pages = svc.CallsOf("task_detail");
  // The service keeps its calls for the whole test: one page from the small preview above, then
  // three for this one.
  ASSERT_EQ(pages.size(), 1u + 3u);
  EXPECT_EQ(pages.back().data["page"], 3);
  EXPECT_EQ(pages.back().data["limit"], 1000);
}

TEST(TaskQueries, PreviewFailures) {
  ScriptedService svc;
  svc.listFindsNothing = true;
  auto none = PreviewTaskForDownload(svc, "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "未找到指定的任务");

  svc.listFindsNothing = false;
  svc.failures["task_detail"] = "down";
  auto detail = PreviewTaskForDownload(svc, "x");
  ASSERT_FALSE(detail.ok());
  // The prefix appears twice because two layers each add it; ViewTaskFiles called directly gives
  // it once.
  EXPECT_EQ(detail.message(), "获取任务文件失败: 获取任务文件失败: down");

  // The file request is still set to fail, yet the error below is the task lookup's: the preview
  // asks for the task first and stops there.
  svc.failures["list_task"] = "down";
  auto list = PreviewTaskForDownload(svc, "x");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.message(), "获取任务信息失败: down");
}

TEST(TaskQueries, PagingFollowsTheServiceCount) {
  // Always the same full page: the count the service gives ends the paging.
  class Endless : public api::Requester {
   public:
    int calls = 0;
    int64_t count = 0;
    Result<std::string> SendRequest(const std::string&, const std::string&) override {
      ++calls;
      nlohmann::ordered_json r;
      r["count"] = count;
      r["records"] = nlohmann::ordered_json::array();
      for (int i = 0; i < 1000; ++i) r["records"].push_back({{"name", "x"}});
      return r.dump();
    }
  } endless;
  // After the first page 1000 of 1500 entries are there, so a second is fetched; 2000 then covers
  // the count and paging stops. The result is not trimmed to 1500. Waiting for a short page would
  // not end the loop, since none ever comes.
  endless.count = 1500;
  auto got = FetchAllTaskFiles(endless, "u");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(endless.calls, 2);
  EXPECT_EQ(got->size(), 2000u);
}

TEST(TaskQueries, HostileRepliesAreBounded) {
  // A service that announces (or just keeps sending) far more entries than any task can hold, and
  // one whose entry is nested a million levels deep.
  class Hostile : public api::Requester {
   public:
    int calls = 0;
    int64_t count = 0;
    bool deep = false;
    Result<std::string> SendRequest(const std::string& action, const std::string&) override {
      ++calls;
      // The task lookup gets a normal answer, so a preview goes on to the file list, where the
      // trouble starts.
      if (action == "list_task") return std::string(R"({"count":1,"records":[{"uuid":"u","path":"/p"}]})");
      if (deep)
        return R"({"count":1,"records":[{"name":"x","other":)" + std::string(1000000, '[') + std::string(1000000, ']') +
               "}]}";
      nlohmann::ordered_json r;
      r["count"] = count;
      r["records"] = nlohmann::ordered_json::array();
      // Each size is 2^62, so the second entry already brings the sum to 2^63, one more than
      // int64_t can hold.
      for (int i = 0; i < 1000; ++i) r["records"].push_back({{"name", "x"}, {"size", int64_t{1} << 62}});
      return r.dump();
    }
  };
  struct Case {
    const char* what;
    int64_t count;
    int calls;
  };
  // An announced count of 20000000 is refused after the first reply. With a count of 0 only the
  // entries received can tell: 20 pages make exactly 20000, which is still allowed, and the 21st
  // goes past it.
  for (const Case& c : {Case{"20 million announced", 20000000, 1}, Case{"never announced", 0, 21}}) {
    Hostile svc;
    svc.count = c.count;
    auto got = FetchAllTaskFiles(svc, "u");
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.message().find("任务条目过多"), std::string::npos) << got.message();
    EXPECT_NE(got.message().find("20000"), std::string::npos) << got.message();
    EXPECT_EQ(svc.calls, c.calls) << c.what;
  }

  Hostile deep;
  deep.deep = true;
  auto preview = PreviewTaskForDownload(deep, "u");
  ASSERT_FALSE(preview.ok());
  EXPECT_NE(preview.message().find("nested deeper than 64 levels"), std::string::npos) << preview.message();

  // Sizes near the top of the range add up to the largest value, never a negative one.
  Hostile big;
  // The count equals one full page, so paging ends after a single request and the limit on entries
  // is not reached.
  big.count = 1000;
  auto sum = PreviewTaskForDownload(big, "u");
  ASSERT_TRUE(sum.ok()) << sum.message();
  EXPECT_EQ(sum->totalSize, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sum->summary.estimatedTime.find('-'), std::string::npos) << sum->summary.estimatedTime;
  EXPECT_EQ(estimateDownloadTime(-5), "立即");
}

TEST(TaskQueries, EstimateDownloadTime) {
  // The cases fit a rate of 1048576 bytes per second, with fractions cut off: 62914560 / 1048576 =
  // 60 seconds, hence one minute, and one byte less gives 59 seconds. From a minute up the seconds
  // are dropped: 3774873599 bytes make 3599 seconds, shown as 59 minutes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "立即"},
      {1, "0秒"},
      {62914559, "59秒"},
      {62914560, "1分钟"},
      {3774873600, "1小时"},
      {3837788160, "1小时1分钟"},
      {3774873599, "59分钟"},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(estimateDownloadTime(size), want) << size;
}

}  // namespace
}  // namespace vt

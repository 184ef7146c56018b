// The bound methods as the page calls them: scan, start, and the job heard through "StartUpload".
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_services.h"
#include "tests/support/test_support.h"
#include "tests/upload/upload_fixtures.h"

namespace vt {
namespace {

using nlohmann::json;

TEST(AppUpload, ScanStartAndJobThroughTheEventBus) {
  test::ScopedHome home;
  test::TempDir dir;
  std::filesystem::create_directories(dir.Sub("d/sub"));
  std::ofstream(dir.Sub("d/sub/a.txt")) << "alpha";
  test::StorageServer storage;
  // Answers for a single small file. The uuid given here, 123456, is the one the final event must
  // carry.
  test::FakeService service([&](const std::string& action, const json& data) -> Result<std::string> {
    if (action == "prepare_upload") return std::string(R"({"id":1,"uuid":"123456","storage_id":2})");
    if (action == "prepare_upload_task_file") return std::string(R"({"id":3,"task_id":1,"shard_size":1})");
    if (action == "prepare_upload_file_objects") {
      // The upload address ends in the shard's sign, and "multipart" makes the bytes arrive as a
      // form field named f.
      return json{{"id", 4},
                  {"other",
                   {{"upload_url", storage.Url("/o/") + data["sign"].get<std::string>()},
                    {"upload_method", "PUT"},
                    {"upload_query", json::object()},
                    {"upload_file_content", "multipart"},
                    {"upload_file_field", "f"}}}}
          .dump();
    }
    return std::string("{}");
  });

  test::FakeShell shell;
  {
    // The app lives in an inner scope, so it is gone before the shell and the fakes it points to.
    App app;
    app.services->requester = &service;
    app.ctx = &shell;
    // This listener connects the event emitted by the bound StartUpload to the job. It runs on a
    // worker of the shell and holds the app by reference.
    shell.EventsOn("StartUpload", [&app](const json& args) { onStartUpload(app, args); });
    auto table = app.Bindings();

    // A malformed request must come back as a failed result.
    auto bad = table.at("GetFileTree")(json::array({json{{"paths", "not a list"}}}));
    EXPECT_FALSE(bad.ok());
    auto tree = table.at("GetFileTree")(
        json::array({json{{"paths", {dir.Sub("d")}}, {"skipHiddenFiles", false}, {"excludePaths", json::array()}}}));
    ASSERT_TRUE(tree.ok()) << tree.message();
    EXPECT_EQ((*tree)["totalCount"], 1);
    // Paths are relative to the chosen directory d, hence no leading "d/".
    EXPECT_EQ((*tree)["files"][0]["relativePath"], "sub/a.txt");

    auto missing = table.at("StartUpload")(json::array({json::object()}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "缺少文件树数据");

    // The scanned tree is handed back unchanged, as the page does.
    auto started =
        table.at("StartUpload")(json::array({json{{"fileTree", *tree}, {"config", {{"skipHiddenFiles", false}}}}}));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ((*started)["success"], true);
    ASSERT_TRUE(shell.WaitFor("task-completed", 1, 30000));
    // The completion event is emitted from inside the listener, which may still be running;
    // joining it here keeps it from using a destroyed app.
    shell.JoinListeners();
  }
  EXPECT_EQ(shell.EventsNamed("task-completed")[0].args, json::array({"123456"}));
  EXPECT_TRUE(shell.EventsNamed("api-error").empty());
  // ASSERT guards the indexing that follows.
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_EQ(storage.Requests()[0].fileContent, "alpha");
  EXPECT_EQ(storage.Requests()[0].fileField, "f");
  EXPECT_EQ(service.CallsOf("prepare_upload")[0].data["task_files"][0]["name"], "sub/a.txt");
}

}  // namespace
}  // namespace vt

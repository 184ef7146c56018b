// Dialogs, folder opening and dropped files, driven through App's bound methods with a fake shell.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/log.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using log::Level;

// Runs App's bound methods for dialogs, folder opening and dropped files, and checks their
// results, error texts and log lines. The fixture points the app at the fake shell and takes its
// binding table, and Call then runs a method from that table directly on the test's thread. Dialog
// tests load the fake's answers before calling. FileManagerTest instead puts a script named
// xdg-open first in PATH and reads the file it writes, which shows the exact arguments it was
// started with.
struct DesktopTest : ::testing::Test {
  test::ScopedHome home;
  test::FakeShell fake;
  // Declared after home and fake, so it is built once both exist and destroyed before them; its
  // ctx points at fake.
  App app;
  shell::BindingTable table;
  log::Capture cap;

  DesktopTest() {
    app.ctx = &fake;
    table = app.Bindings();
  }
  // Uses at() so that a misspelled method name fails instead of adding an empty entry to the
  // table.
  Result<json> Call(const std::string& method, json args = json::array()) { return table.at(method)(args); }
};

TEST_F(DesktopTest, DialogsUseTheirTitlesAndOptions) {
  fake.fileDialogAnswers.push_back(std::vector<std::string>{"/a/x.txt", "/b/y z.bin"});
  // The three folder dialogs share one list of answers, used up in the order of the calls below.
  fake.dirDialogAnswers.push_back(std::string("/up/dir"));
  fake.dirDialogAnswers.push_back(std::string("/save/here"));
  fake.dirDialogAnswers.push_back(std::string("/dl"));

  EXPECT_EQ(*Call("SelectFiles"), json::array({"/a/x.txt", "/b/y z.bin"}));
  // The dialog yields a single folder, but the page still receives a list with one item.
  EXPECT_EQ(*Call("SelectDirectories"), json::array({"/up/dir"}));
  EXPECT_EQ(*Call("SelectSaveDirectory"), json("/save/here"));
  EXPECT_EQ(*Call("SelectDirectory"), json("/dl"));

  ASSERT_EQ(fake.dialogsOpened.size(), 4u);
  struct Want {
    const char* title;
    bool create;
  } want[] = {
      {"选择要上传的文件", false}, {"选择要上传的文件夹", false}, {"选择文件保存目录", true}, {"选择下载目录", false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fake.dialogsOpened[i].title, want[i].title);
    // Only the dialog for choosing where to save lets the user create a folder.
    EXPECT_EQ(fake.dialogsOpened[i].canCreateDirectories, want[i].create) << want[i].title;
    EXPECT_FALSE(fake.dialogsOpened[i].showHiddenFiles);
  }
  // Paths are joined by blanks without quotes, so "/b/y z.bin" looks like two entries in the log.
  EXPECT_TRUE(cap.Has(Level::Info, "选择的文件: [/a/x.txt /b/y z.bin]"));
  EXPECT_TRUE(cap.Has(Level::Info, "用户选择了文件夹: /up/dir"));
  EXPECT_TRUE(cap.Has(Level::Info, "用户选择了保存目录: /save/here"));
  EXPECT_EQ(cap.Lines().size(), 3u) << "SelectDirectory logs nothing";
}

TEST_F(DesktopTest, CancelledDialogsAreNotFailures) {
  // No scripted answers: every dialog is cancelled.
  EXPECT_EQ(*Call("SelectFiles"), json(nullptr));
  // Cancelling has three shapes for the page: null for files, an empty list for folders to upload,
  // and an empty string for the two single folders.
  EXPECT_EQ(*Call("SelectDirectories"), json::array());
  EXPECT_EQ(*Call("SelectSaveDirectory"), json(""));
  EXPECT_EQ(*Call("SelectDirectory"), json(""));
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_TRUE(cap.Has(Level::Info, "选择的文件: []")) << "an empty choice of files is still logged";
}

TEST_F(DesktopTest, DialogFailuresCarryTheirTexts) {
  fake.fileDialogAnswers.push_back(Error("no display"));
  for (int i = 0; i < 3; ++i) fake.dirDialogAnswers.push_back(Error("the window is closed"));
  struct Case {
    const char* method;
    const char* error;
  } cases[] = {
      {"SelectFiles", "选择文件失败: no display"},
      {"SelectDirectories", "选择文件夹失败: the window is closed"},
      {"SelectSaveDirectory", "选择保存目录失败: the window is closed"},
      {"SelectDirectory", "选择目录失败: the window is closed"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method);
    ASSERT_FALSE(got.ok()) << c.method;
    EXPECT_EQ(got.message(), c.error);
  }
  // Dialog failures are only returned to the caller, not logged.
  EXPECT_TRUE(cap.Lines().empty());
}

// A stand-in for xdg-open that records its arguments.
struct FileManagerTest : DesktopTest {
  test::TempDir bin;
  std::string record = bin.Sub("opened.txt");
  // Held by pointer so that PATH changes only in tests that install the opener; declared after
  // bin, it is destroyed before that directory.
  std::unique_ptr<test::ScopedEnv> path;

  void InstallFakeOpener() {
    // Writes one argument per line to a temporary name and then renames it. Opened() waits for the
    // record to exist, so the rename keeps it from reading a half-written file.
    std::ofstream(bin.Sub("xdg-open")) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" << record
                                       << ".tmp\"\nmv \"" << record << ".tmp\" \"" << record << "\"\n";
    ::chmod(bin.Sub("xdg-open").c_str(), 0755);
    // The fake's directory comes first so it wins over a real xdg-open; the system directories
    // stay because the script needs mv.
    path = std::make_unique<test::ScopedEnv>("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  }
  std::string Opened() {
    // The opener is a separate process that may write after Call has returned, hence the polling.
    // If no record appears within 10 s the result is an empty string.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(FileManagerTest, OpensAnExistingDirectoryOrFileUnchanged) {
  InstallFakeOpener();
  test::TempDir d;
  std::string folder = d.Sub("下载 folder");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(Call("OpenDirectoryInFinder", json::array({folder})).ok());
  // A single line proves that the name with a blank and non-ASCII letters arrived as one argument.
  EXPECT_EQ(Opened(), folder + "\n");
  EXPECT_TRUE(cap.Has(Level::Info, "尝试打开目录: " + folder));
  EXPECT_TRUE(cap.Has(Level::Info, "成功打开目录: " + folder));

  // Without this, Opened() would return at once with the record of the first call.
  std::filesystem::remove(record);
  std::string file = d.Sub("a.txt");
  std::ofstream(file) << "x";
  auto got = Call("OpenDirectoryInFinder", json::array({file}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, json(nullptr));
  EXPECT_EQ(Opened(), file + "\n");
}

TEST_F(FileManagerTest, AMissingPathStartsNothing) {
  InstallFakeOpener();
  auto got = Call("OpenDirectoryInFinder", json::array({"/no/such/dir"}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "目录不存在: /no/such/dir");
  EXPECT_TRUE(cap.Has(Level::Info, "尝试打开目录: /no/such/dir"));
  // Absence cannot be waited for, so this gives a wrongly started opener time to leave its record.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(FileManagerTest, ARelativePathThatLooksLikeAnOptionStaysAPath) {
  InstallFakeOpener();
  test::TempDir d;
  std::filesystem::create_directories(d.Sub("--help"));
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  auto got = Call("OpenDirectoryInFinder", json::array({"--help"}));
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.ok());
  // The added "./" keeps xdg-open from reading the folder's name as its help option.
  EXPECT_EQ(Opened(), "./--help\n");
}

TEST_F(FileManagerTest, AFileManagerThatCannotStartIsAnError) {
  test::TempDir empty;
  // PATH holds just an empty directory, so the lookup of xdg-open fails before anything starts.
  test::ScopedEnv path("PATH", empty.path().c_str());
  test::TempDir d;
  auto got = Call("OpenDirectoryInFinder", json::array({d.path()}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "打开目录失败: exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_TRUE(cap.Has(Level::Error,
                      "打开目录失败: " + d.path() + ", 错误: exec: \"xdg-open\": executable file not found in $PATH"));
  EXPECT_FALSE(cap.HasSubstring("成功打开目录"));
}

TEST_F(DesktopTest, ADropIsLoggedToTheShellAndSentToThePage) {
  app.onFileDrop(120, 48, {"/home/u/a.txt", "/home/u/b c", "/home/u/目录"});
  EXPECT_EQ(fake.ShellLog(), (std::vector<std::string>{
                                 "INFO: File dropped at coordinates: x=120, y=48", "INFO: Dropped file: /home/u/a.txt",
                                 "INFO: Dropped file: /home/u/b c", "INFO: Dropped file: /home/u/目录"}));
  auto events = fake.EventsNamed("file-dropped");
  ASSERT_EQ(events.size(), 1u);
  // The event has one argument, which is itself the list of paths, hence the double nesting.
  EXPECT_EQ(events[0].args, json::array({json::array({"/home/u/a.txt", "/home/u/b c", "/home/u/目录"})}));

  app.onFileDrop(0, 0, {});
  events = fake.EventsNamed("file-dropped");
  ASSERT_EQ(events.size(), 2u);
  // An empty drop still sends the event, with an empty list as its argument.
  EXPECT_EQ(events[1].args, json::array({json::array()}));
}

TEST_F(DesktopTest, UploadFileAddsALoggingDropCallbackPerCall) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*Call("UploadFile"), json("Hello UploadFile, It's show time!"));
  fake.Drop(5, 6, {"/x", "/y"});
  // Two calls registered two callbacks, so one drop is logged twice.
  EXPECT_EQ(fake.ShellLog(), (std::vector<std::string>{"INFO: UploadFile x 5, y 6, paths [/x /y]",
                                                       "INFO: UploadFile x 5, y 6, paths [/x /y]"}));
  EXPECT_TRUE(fake.EventsNamed("file-dropped").empty());
}

}  // namespace
}  // namespace vt

// Download orchestration: the plan, the entry points, the handler's events, a hostile service,
// and the bound methods of App.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_services.h"
#include "base/log.h"
#include "base/paths.h"
#include "download/downloader.h"
#include "tests/download/download_fixture.h"
#include "tests/support/test_support.h"

namespace vt {
namespace {

using test::Slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;

// The ids are strings, as in the task record. The same type describes both the uploading machine
// and the local one, which is what lets the plan compare them.
UploadSystemUserInfo Machine(const std::string& os, const std::string& uid, const std::string& gid,
                             const std::string& sep = "/") {
  UploadSystemUserInfo m;
  m.osName = os;
  m.uid = uid;
  m.gid = gid;
  m.sep = sep;
  return m;
}

// An entry with just a name and a type, which is enough for planning. It counts as a file when it
// is neither a directory nor a link.
UploadTaskFile Named(const std::string& name, bool dir = false, bool link = false) {
  UploadTaskFile e;
  e.name = name;
  e.dir = dir;
  e.link = link;
  e.file = !dir && !link;
  return e;
}

// Keeps the plan's order, so the comparisons below check the order of entries as well as their
// names.
std::vector<std::string> NamesOf(const std::vector<PlannedEntry>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.entry.name);
  return out;
}

// Runs PlanDownload on a table of tasks and checks the separator found, the folder chosen, and the
// names each kind of entry ends up with.
TEST(DownloadPlan, SeparatorsFoldersAndTheSingleFileRule) {
  const UploadSystemUserInfo local = Machine("linux", "1000", "1000");
  struct Case {
    const char* what;
    std::string sep, path, uuid;
    std::vector<UploadTaskFile> files;
    std::string wantSep, wantSaveDir;
    bool wantReplace;
    std::vector<std::string> wantDirs, wantLinks, wantFiles;
    // Last and defaulted, so rows without repeated names can leave it out.
    int64_t wantRenamed = 0;
  };
  // A lone file loses its folders: deep/in/f.txt is planned as f.txt right under /save. With
  // directory entries beside it, it keeps its path under the task's folder. In the last row the
  // three x.txt become x.txt, x (1).txt and the link x (2).txt, the second d/r becomes d/r (1),
  // and the link d gives way to the directory as d (1). That makes 4 renamed entries; d/r/l keeps
  // its name and is not counted.
  const Case cases[] = {
      {"slash task",
       "/",
       "/home/u/photos",
       "1",
       {Named("a.jpg"), Named("sub/b.jpg")},
       "/",
       "/save/photos",
       false,
       {},
       {},
       {"a.jpg", "sub/b.jpg"}},
      {"windows task",
       "\\",
       "C:\\Users\\u\\photos",
       "2",
       {Named("sub", true), Named("sub\\b.jpg"), Named("a.jpg"), Named("sub\\l", false, true)},
       "\\",
       "/save/photos",
       true,
       {"sub"},
       {"sub/l"},
       {"sub/b.jpg", "a.jpg"}},
      {"no separator, drive path",
       "",
       "C:\\x\\y",
       "3",
       {Named("a"), Named("b")},
       "\\",
       "/save/y",
       true,
       {},
       {},
       {"a", "b"}},
      {"no separator, root path", "", "/x/y", "4", {Named("a"), Named("b")}, "/", "/save/y", false, {}, {}, {"a", "b"}},
      {"no separator, no path", "", "", "5", {Named("a"), Named("b")}, "/", "/save/任务_5", false, {}, {}, {"a", "b"}},
      {"one deep file", "/", "/t", "6", {Named("deep/in/f.txt")}, "/", "/save", false, {}, {}, {"f.txt"}},
      {"a directory beside one file: the file stays in its folder",
       "/",
       "/src/proj",
       "7",
       {Named("a", true), Named("a/b", true), Named("a/b/c.txt")},
       "/",
       "/save/proj",
       false,
       {"a", "a/b"},
       {},
       {"a/b/c.txt"}},
      {"task path ends in ..",
       "/",
       "/x/..",
       "8",
       {Named("a"), Named("b")},
       "/",
       "/save/任务_8",
       false,
       {},
       {},
       {"a", "b"}},
      {"task path is the root",
       "/",
       "/",
       "9/../..",
       {Named("a"), Named("b")},
       "/",
       "/save/任务_9_.._..",
       false,
       {},
       {},
       {"a", "b"}},
      {"several chosen paths named the older way",
       "/",
       "/a/one;/b/two",
       "10",
       {Named("a"), Named("b")},
       "/",
       "/save/two",
       false,
       {},
       {},
       {"a", "b"}},
      {"several chosen paths under their own names",
       "/",
       "/x/a;/y/b;/z/大文件-2GB.bin",
       "11",
       {Named("a/docs/README"), Named("b/docs/README"), Named("大文件-2GB.bin"), Named("a", true), Named("b", true),
        Named("a/docs", true), Named("b/docs", true)},
       "/",
       "/save",
       false,
       {"a", "b", "a/docs", "b/docs"},
       {},
       {"a/docs/README", "b/docs/README", "大文件-2GB.bin"}},
      {"two chosen folders of one name, from backslashes",
       "\\",
       "C:\\x\\docs;D:\\docs",
       "12",
       {Named("docs\\README"), Named("docs (1)\\README")},
       "\\",
       "/save",
       true,
       {},
       {},
       {"docs/README", "docs (1)/README"}},
      {"hidden top folders get visible names, a hidden file keeps its own",
       "/",
       "/h/.ssh;/h/.bashrc;/h/ssh",
       "13",
       {Named(".ssh", true), Named(".ssh/authorized_keys"), Named(".bashrc"), Named("ssh/x")},
       "/",
       "/save",
       false,
       {"ssh (1)"},
       {},
       {"ssh (1)/authorized_keys", ".bashrc", "ssh/x"}},
      {"one hidden chosen folder",
       "/",
       "/h/.ssh",
       "14",
       {Named("a"), Named("b")},
       "/",
       "/save/ssh",
       false,
       {},
       {},
       {"a", "b"}},
      {"a task that repeats names keeps the later ones beside",
       "/",
       "/t",
       "15",
       {Named("x.txt"), Named("x.txt"), Named("d/r"), Named("d/r"), Named("d", true), Named("d", false, true),
        Named("x.txt", false, true), Named("d/r/l", false, true)},
       "/",
       "/save/t",
       false,
       {"d"},
       {"d (1)", "x (2).txt", "d/r/l"},
       {"x.txt", "x (1).txt", "d/r", "d/r (1)"},
       4},
  };
  for (const auto& c : cases) {
    DownloadTaskFileRequest req;
    req.task.path = c.path;
    req.task.uuid = c.uuid;
    // `other` is optional, so it has to be created before its separator can be set. An empty
    // separator stays empty here, which makes the plan work it out from the task's path.
    req.task.other.emplace().sep = c.sep;
    req.files = c.files;
    req.savePath = "/save";
    DownloadPlan p = PlanDownload(req, local);
    // The row's description is attached to each check, because all rows share the same lines.
    EXPECT_EQ(p.sep, c.wantSep) << c.what;
    EXPECT_EQ(p.needReplace, c.wantReplace) << c.what;
    EXPECT_EQ(p.saveDir, c.wantSaveDir) << c.what;
    EXPECT_EQ(NamesOf(p.dirs), c.wantDirs) << c.what;
    EXPECT_EQ(NamesOf(p.links), c.wantLinks) << c.what;
    EXPECT_EQ(NamesOf(p.files), c.wantFiles) << c.what;
    EXPECT_EQ(p.renamedDuplicates, c.wantRenamed) << c.what;
  }
}

// Checks when modes and owners are to be restored, and how often shared objects are counted.
// Restoring modes needs matching system, uid and gid; owners also need the environment variable.
TEST(DownloadPlan, ModesOwnersAndSharedObjects) {
  DownloadTaskFileRequest req;
  req.task.other = Machine("linux", "1000", "100");
  UploadTaskFile a = Named("a"), b = Named("b"), l = Named("l", false, true);
  // s1 is repeated within one file, s2 is split between a and b, s3 is shared by a file and a
  // link, and s4 occurs once.
  a.shard = std::vector<std::string>{"s1", "s2", "s1"};
  b.shard = std::vector<std::string>{"s2", "s3"};
  l.shard = std::vector<std::string>{"s3", "s4"};
  req.files = std::vector<UploadTaskFile>{a, b, l};
  ::unsetenv(kRestoreOwnersEnv);
  // The variable is cleared first, so a value in the developer's own environment cannot change the
  // result.
  DownloadPlan p = PlanDownload(req, Machine("linux", "1000", "100"));
  EXPECT_TRUE(p.needChangeMode);
  // Owners only on the local opt-in: the task's ids are the uploader's word.
  EXPECT_FALSE(p.needChangeOwner);
  ::setenv(kRestoreOwnersEnv, "1", 1);
  // The request is planned again after the variable changes, so the plan has to read it on each
  // call and not cache the first value.
  EXPECT_TRUE(PlanDownload(req, Machine("linux", "1000", "100")).needChangeOwner);
  ::unsetenv(kRestoreOwnersEnv);
  // Uses are counted, not files: s1 gets 2 although both uses are in a. s4 has a single use and is
  // left out.
  EXPECT_EQ(p.sharedShards, (SharedShards{{"s1", 2}, {"s2", 2}, {"s3", 2}}));

  // One difference is enough to turn modes off: first the gid, 101 against 100, then the system,
  // darwin against linux.
  EXPECT_FALSE(PlanDownload(req, Machine("linux", "1000", "101")).needChangeMode);
  EXPECT_FALSE(PlanDownload(req, Machine("darwin", "1000", "100")).needChangeMode);
  req.task.other->osName = "windows";
  DownloadPlan win = PlanDownload(req, Machine("windows", "1000", "100"));
  // Two Windows machines with equal ids still agree, so modes stay on. The opt-in variable is
  // unset again by now, so owners stay off.
  EXPECT_TRUE(win.needChangeMode);
  EXPECT_FALSE(win.needChangeOwner);
}

// A downloader with a scripted service and storage, events to a fake shell whose listener of
// "StartDownloadTaskFile" runs the handler, as the window shell does.
struct Env {
  // Member order matters: config needs dir while it is built, and dl, declared after the service,
  // the config and the shell, is destroyed before them.
  test::TempDir dir;
  test::TempDir cache;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  ConfigStore config{dir.Sub("config")};
  test::FakeShell shell;
  std::unique_ptr<Downloader> dl;
  // Equal to the task's own machine in the constructor below, so downloads through Env restore
  // modes.
  UploadSystemUserInfo local = Machine("linux", "1000", "1000");

  Env() {
    svc.storageBase = storage.base();
    svc.task.uuid = "345678";
    svc.task.path = "/home/u/photos";
    svc.task.other = Machine("linux", "1000", "1000");
    DownloaderOptions o;
    o.cacheDir = cache.path();
    // Returns at once, so a test that runs into retries does not sleep through the real delays.
    o.retryWait = [](std::chrono::milliseconds) { return true; };
    dl = std::make_unique<Downloader>(svc, config, o);
    // The request arrives as the event's first argument and is rebuilt from JSON, so these tests
    // also cover its trip through the event.
    shell.EventsOn("StartDownloadTaskFile", [this](const json& args) {
      DownloadTaskFileRequest req;
      (void)FromJson(args[0], req);
      dl->HandleDownload(shell, {req}, local);
    });
  }
  ~Env() {
    // Workers first: they emit the events that set listeners going. Joining the listeners first
    // could miss one that a worker is about to start. Both use members of this struct, so they
    // must be done before those go away.
    dl->JoinWorkers();
    shell.JoinListeners();
  }
  // This is the root passed to a start. Entries usually land one level deeper, in photos, the last
  // part of the task's path.
  std::string Save(const std::string& rel = "") const { return rel.empty() ? dir.Sub("save") : dir.Sub("save/" + rel); }
};

// Follows one start from the returned response through the events, the files on disk, the service
// calls and the log lines.
TEST(Downloader, WholeTaskDownloadFetchesEveryPageAndReportsTheEnd) {
  Env env;
  log::Capture cap;
  // 1200 directories first, then files: entries past the first page must arrive too.
  for (int i = 0; i < 1200; ++i) env.svc.entries.push_back(DirEntry("d" + std::to_string(i)));
  // Odd-numbered files all hold this text, so 50 of the 100 files point at a single stored object,
  // while even ones have their own.
  const std::string shared = "shared content";
  for (int i = 0; i < 100; ++i)
    env.svc.entries.push_back(
        FileEntry("d1199/f" + std::to_string(i), i % 2 ? shared : "file " + std::to_string(i), env.storage, env.svc));
  env.svc.entries.push_back(LinkEntry("d0/link", "../d1199/f1"));

  // The last argument asks for the path to be remembered, which is why defaultDownloadPath is
  // checked below.
  StartDownloadTaskResponse r = env.dl->StartDownloadTaskWithPath(env.shell, "345678", env.Save(), true);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "下载任务已启动");
  EXPECT_EQ(r.taskUuid, "345678");
  EXPECT_EQ(r.fileName, "任务_345678");
  EXPECT_EQ(r.savePath, env.Save());
  // rfind with position 0 tests for a prefix; the rest of the id is left open.
  EXPECT_EQ(r.downloadId.rfind("download_", 0), 0u);
  EXPECT_EQ(env.config.Get().defaultDownloadPath, env.Save());
  // The start returns while the transfer is still going on, so the files can be checked only after
  // this event.
  ASSERT_TRUE(env.shell.WaitFor("download-completed", 1, 120000));

  auto started = env.shell.EventsNamed("download-started");
  ASSERT_EQ(started.size(), 1u);
  // Directories and links count as files here: 1200 + 100 + 1 = 1301.
  EXPECT_EQ(started[0].args[0]["file_count"], 1301);
  EXPECT_EQ(started[0].args[0]["file_name"], "任务_345678");
  auto handed = env.shell.EventsNamed("download-task-started");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].args[0]["file_count"], 1301);
  auto begin = env.shell.EventsNamed("start-download");
  ASSERT_EQ(begin.size(), 1u);
  // The plan has added the task's folder by now, whereas the response above still carries the root
  // the caller gave.
  EXPECT_EQ(begin[0].args[0]["savePath"], env.Save("photos"));
  EXPECT_EQ(begin[0].args[0]["totalDirs"], 1200);
  EXPECT_EQ(begin[0].args[0]["totalLinks"], 1);
  EXPECT_EQ(begin[0].args[0]["status"], "started");
  json done = env.shell.EventsNamed("download-completed")[0].args[0];
  EXPECT_EQ(done["taskUuid"], "345678");
  EXPECT_EQ(done["savePath"], env.Save("photos"));
  EXPECT_EQ(done["totalFiles"], 1301);
  EXPECT_EQ(done["completedFiles"], 1301);
  EXPECT_EQ(done["failedFiles"], 0);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["message"], "下载任务已完成");
  // 19 is the length of a date and time written like 2000-01-01 00:00:00.
  EXPECT_EQ(done["downloadTime"].get<std::string>().size(), 19u);
  EXPECT_TRUE(env.shell.EventsNamed("api-error").empty());

  // 99 is odd and gets the shared text; 98 is even and has its own.
  EXPECT_EQ(Slurp(env.Save("photos/d1199/f99")), shared);
  EXPECT_EQ(Slurp(env.Save("photos/d1199/f98")), "file 98");
  // Reading through the link also proves its relative target: from photos/d0, ../d1199/f1 is an
  // odd-numbered file.
  EXPECT_EQ(Slurp(env.Save("photos/d0/link")), shared);
  EXPECT_TRUE(fs::is_empty(env.cache.path())) << "cached copies are removed at the end";
  // Two calls for 1301 entries mean a page size from 651 to 1300. Changing the downloader's page
  // size outside that range breaks this check.
  EXPECT_EQ(env.svc.CallsOf("task_detail").size(), 2u);
  // Logs show just the last two digits of the task's uuid, so 345678 appears as ****78.
  EXPECT_TRUE(cap.Has(log::Level::Info, "开始下载任务: ****78 到路径: " + env.Save()));
  EXPECT_TRUE(cap.Has(log::Level::Info, "开始异步下载任务: ****78"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "下载任务已提交到处理器: ****78"));
  EXPECT_TRUE(
      cap.Has(log::Level::Info,
              "EventsOn StartDownloadTaskFile needChangeOwner: false, needChangeMode: true, needReplace: false"));
  EXPECT_TRUE(cap.Has(log::Level::Info, "下载完成 保存到 " + env.Save()));
}

// Each row makes a start fail before the handover. The caller must get the reason in the response,
// with no event sent and no setting changed.
TEST(Downloader, RefusedStartsSendNothing) {
  struct Case {
    const char* what;
    std::function<void(Env&)> setup;
    std::string savePath;  // relative to the env's dir
    std::string want;
    const char* kind = nullptr;  // the record's "error_kind", left out when none
  };
  // A plain scripted failure has the kind Other and must leave "error_kind" out; the second row
  // sets a kind and must show it. The doubled prefix in the detail row is expected, as two layers
  // each add theirs.
  const Case cases[] = {
      {"list fails", [](Env& e) { e.svc.failures["list_task"] = "down"; }, "s", "获取任务信息失败: down"},
      {"service unreachable",
       [](Env& e) {
         e.svc.failures["list_task"] = "无法连接服务器 (actions: list_task)";
         e.svc.failureKinds["list_task"] = ErrorKind::Unreachable;
       },
       "s", "获取任务信息失败: 无法连接服务器 (actions: list_task)", "unreachable"},
      {"no such task", [](Env& e) { e.svc.listFindsNothing = true; }, "s", "未找到指定的任务"},
      {"detail fails", [](Env& e) { e.svc.failures["task_detail"] = "down"; }, "s",
       "获取任务文件失败: 获取任务文件失败: down"},
      {"no entries", [](Env&) {}, "s", "任务中没有找到文件"},
      {"save path under a file",
       [](Env& e) {
         // One entry keeps the refusal for an empty task out of the way, so that creating the
         // directory is what fails. The expected text is left empty because it contains the
         // temporary path, known only at run time.
         e.svc.entries.push_back(DirEntry("d"));
         std::ofstream(e.dir.Sub("file")) << "x";
       },
       "file/sub", ""},
  };
  for (const auto& c : cases) {
    // A fresh Env per row keeps scripted failures and settings from leaking into the next one.
    Env env;
    c.setup(env);
    StartDownloadTaskResponse r = env.dl->StartDownloadTaskWithPath(env.shell, "345678", env.dir.Sub(c.savePath), true);
    EXPECT_FALSE(r.success) << c.what;
    // The message names "file", the part that is in the way, not the requested "file/sub".
    std::string want = c.want.empty() ? "创建保存目录失败: mkdir " + env.dir.Sub("file") + ": not a directory" : c.want;
    EXPECT_EQ(r.message, want) << c.what;
    // The check is made on the JSON record, because what matters to the page is whether the key is
    // there at all.
    const ojson record = ToJson(r);
    if (c.kind)
      EXPECT_EQ(record.value("error_kind", ""), c.kind) << c.what;
    else
      EXPECT_FALSE(record.contains("error_kind")) << record.dump();
    EXPECT_EQ(r.downloadId, "") << c.what;
    EXPECT_EQ(r.savePath, "") << c.what;
    EXPECT_TRUE(env.shell.Events().empty()) << c.what;
    // The start was asked to remember its path, but a refused one must leave the default as it
    // was.
    EXPECT_EQ(env.config.Get().defaultDownloadPath, GetDefaultConfig().defaultDownloadPath) << c.what;
  }
}

// Starts two downloads of the same single file without looking up the task, then checks the
// default directory, both remembered and fallback.
TEST(Downloader, SingleFileRequestsAndTheDefaultDirectory) {
  Env env;
  UploadTaskFile f = FileEntry("deep/inside/one.txt", "just one", env.storage, env.svc);
  DownloadTaskFileRequest req;
  req.task = env.svc.task;
  req.task.other = Machine("windows", "0", "0", "\\");  // no modes restored, names converted
  req.files = std::vector<UploadTaskFile>{f};
  req.savePath = env.Save("first");
  req.setDefault = true;
  DownloadTaskFileResponse r = env.dl->StartDownloadTaskFile(env.shell, req);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.message, "下载任务已开始");
  // setDefault is still true from the first request, so the second path replaces the first as the
  // default.
  req.savePath = env.Save("second");
  (void)env.dl->StartDownloadTaskFile(env.shell, req);
  ASSERT_TRUE(env.shell.WaitFor("download-completed", 2));
  // A lone file goes straight into the save path: neither deep/inside nor the task's photos folder
  // is created.
  EXPECT_EQ(Slurp(env.Save("first/one.txt")), "just one");
  EXPECT_EQ(Slurp(env.Save("second/one.txt")), "just one");
  EXPECT_EQ(env.config.Get().defaultDownloadPath, env.Save("second"));
  auto handed = env.shell.EventsNamed("download-task-started");
  ASSERT_EQ(handed.size(), 2u);
  // The total comes from the task's record, not from adding up the chosen files.
  EXPECT_EQ(handed[0].args[0]["total_size"], env.svc.task.fileSize);
  // The handed-over request keeps the full name; shortening it to one.txt is left to the plan.
  EXPECT_EQ(handed[0].args[0]["files"][0]["name"], "deep/inside/one.txt");
  EXPECT_EQ(env.shell.EventsNamed("StartDownloadTaskFile").size(), 2u);

  // With no remembered path the default is built from HOME, which is pointed at the test's
  // directory so the real home plays no part.
  env.config.Update([](AppConfig& c) { c.defaultDownloadPath.clear(); });
  test::ScopedEnv home("HOME", env.dir.path().c_str());
  EXPECT_EQ(env.dl->DefaultDownloadPath(), env.dir.Sub("Downloads/Vantor"));
}

// An exception thrown by the event sink on the worker must end in a failure event and a log line,
// not in the end of the process.
TEST(Downloader, AFaultWhileHandingOverIsReportedNotFatal) {
  class Throwing : public EventSink {
   public:
    void Emit(const std::string& name, const nlohmann::ordered_json& args) override {
      // Throws before recording, so the handover event itself is missing from `events`.
      if (name == "StartDownloadTaskFile") throw std::runtime_error("bridge closed");
      // Emit runs on the downloader's worker as well, so the list needs a lock.
      std::lock_guard<std::mutex> lock(mu);
      events.push_back({name, args});
    }
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
  } sink;
  Env env;
  log::Capture cap;
  DownloadTaskFileRequest req;
  req.task.uuid = "999000";
  req.savePath = env.Save();
  DownloadTaskFileResponse r = env.dl->StartDownloadTaskFile(sink, req);
  // The response reports that the start was accepted; the fault comes later and reaches the page
  // as an event.
  EXPECT_EQ(r.status, "success");
  // After the join no worker can emit, so `events` can be read without its mutex.
  env.dl->JoinWorkers();
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "download-task-started");
  EXPECT_EQ(sink.events[1].first, "download-task-failed");
  EXPECT_EQ(sink.events[1].second[0], json({{"task_uuid", "999000"}, {"error", "下载任务异常: bridge closed"}}));
  EXPECT_TRUE(cap.Has(log::Level::Error, "下载任务异常结束: bridge closed"));
}

// The service names entries that climb up, are absolute, are too long or too deep, or pass through
// a link. Those must fail one by one while the ordinary files beside them still arrive.
TEST(Downloader, HostileServiceCannotReachOutsideTheSaveDirectory) {
  Env env;
  test::TempDir outside;
  const std::string outsideFile = outside.Sub("abs");
  std::string deep;  // 300 levels in 600 bytes
  // Gives 300 components in 600 bytes: over the limit of 256 components but well under the 4096
  // bytes a name may have, so the depth check is the one that answers.
  for (int i = 0; i < 300; ++i) deep += "d/";
  env.svc.task.path = "/t/photos";
  env.svc.entries = {
      DirEntry(deep + "end"),
      FileEntry(deep + "f", "300 levels down", env.storage, env.svc),
      FileEntry(std::string(5000, 'n'), "longer than PATH_MAX", env.storage, env.svc),
      FileEntry("../x", "up one", env.storage, env.svc),
      FileEntry(outsideFile, "absolute", env.storage, env.svc),
      DirEntry("a/../../x"),
      LinkEntry("l", outside.path()),
      FileEntry("l/pwn", "through the link", env.storage, env.svc),
      FileEntry("ok.txt", "fine", env.storage, env.svc),
  };
  StartDownloadTaskResponse r = env.dl->StartDownloadTaskWithPath(env.shell, "345678", env.Save(), false);
  ASSERT_TRUE(r.success) << r.message;
  ASSERT_TRUE(env.shell.WaitFor("download-completed", 1));
  // The completion event may come before its listener has returned. The service's entries are
  // replaced next and are read without a lock, so the listener must be finished first.
  env.shell.JoinListeners();

  // A second download into the same folder finds the link made by the first one.
  env.svc.entries = {DirEntry("l/d"), FileEntry("l/pwn2", "again", env.storage, env.svc),
                     FileEntry("ok2.txt", "fine", env.storage, env.svc)};
  r = env.dl->StartDownloadTaskWithPath(env.shell, "345678", env.Save(), false);
  ASSERT_TRUE(r.success) << r.message;
  ASSERT_TRUE(env.shell.WaitFor("download-completed", 2));

  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing was created outside";
  // Joined to save/photos, both ../x and a/../../x come out at save/x; joined to save itself they
  // would give x one level higher. Both places are checked.
  EXPECT_FALSE(fs::exists(env.dir.Sub("x")));
  EXPECT_FALSE(fs::exists(env.Save("x")));
  EXPECT_EQ(Slurp(env.Save("photos/ok.txt")), "fine");
  EXPECT_EQ(Slurp(env.Save("photos/ok2.txt")), "fine");
  EXPECT_EQ(fs::read_symlink(env.Save("photos/l")).string(), outside.path()) << "the link itself is made verbatim";

  auto completed = env.shell.EventsNamed("download-completed");
  // The link l and ok.txt succeed; the other seven of the nine entries fail.
  EXPECT_EQ(completed[0].args[0]["failedFiles"], 7);
  // Both names under l fail because the link from the first download is on disk, while ok2.txt
  // arrives.
  EXPECT_EQ(completed[1].args[0]["failedFiles"], 2);
  std::map<std::string, std::string> failures;
  for (const auto& e : env.shell.EventsNamed("download-with-progress")) {
    const json& rep = e.args[0];
    // The filter on "percent" picks the reports about single entries out of this event's messages.
    // The map is keyed by the name as the service sent it, not by a path on disk.
    if (rep.contains("percent") && rep["status"] == "error") failures[rep["fileName"]] = rep["error"];
  }
  const std::string save = env.Save("photos");
  EXPECT_EQ(failures["../x"], "拒绝不安全的名称 \"../x\": name holds a \"..\" component");
  EXPECT_EQ(failures[outsideFile], "拒绝不安全的名称 \"" + outsideFile + "\": absolute name");
  EXPECT_EQ(failures["a/../../x"], "拒绝不安全的名称 \"a/../../x\": name holds a \"..\" component");
  EXPECT_EQ(failures["l/pwn"], "拒绝经由软链接写入 " + save + "/l/pwn");
  EXPECT_EQ(failures["l/d"], "拒绝经由软链接写入 " + save + "/l/d");
  EXPECT_EQ(failures["l/pwn2"], "拒绝经由软链接写入 " + save + "/l/pwn2");
  // Long names are cut to their first 200 bytes in messages, here 100 levels of "d/", followed by
  // an ellipsis. Both deep entries therefore share one text.
  const std::string shownDeep = "拒绝不安全的名称 \"" + deep.substr(0, 200) + "\"…: name has more than 256 components";
  EXPECT_EQ(failures[deep + "end"], shownDeep);
  EXPECT_EQ(failures[deep + "f"], shownDeep);
  EXPECT_EQ(failures[std::string(5000, 'n')],
            "拒绝不安全的名称 \"" + std::string(200, 'n') + "\"…: name longer than 4096 bytes");
  // Seven names from the first download and two from the second, all different, so nothing else
  // may have failed.
  EXPECT_EQ(failures.size(), 9u);
  // Each file phase's first failure reaches the page once, naming its download and its kind.
  auto errors = env.shell.EventsNamed("api-error");
  // One for each download despite seven and two failures. The second download fails only on names
  // under the link, so being refused there must also count as unsafe_name.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors)
    EXPECT_EQ(e.args[1], (json{{"taskUuid", "345678"}, {"error_kind", "unsafe_name"}})) << e.args.dump();
}

// Building a Downloader sweeps its cache directory. A file goes only if it has the name of a
// temporary and is old enough; each of the three survivors misses at least one of these.
TEST(Downloader, StartUpRemovesOnlyStaleTemporariesOfTheObjectCache) {
  test::TempDir cache;
  // 32 characters, the length of an MD5 in hex, so the names have the shape of real objects.
  const std::string sign(32, 'a');
  const std::string stale = cache.Sub(sign + ".vtdl-00000000000000aa-1.part");
  const std::string fresh = cache.Sub(sign + ".vtdl-00000000000000bb-2.part");
  for (const auto& p : {stale, fresh, cache.Sub(sign), cache.Sub("notes.part")}) std::ofstream(p) << "x";
  // utimensat takes the access time first and the modification time second; both are set two days
  // back, 2 * 86400 seconds.
  const struct timespec old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  // Made just as old as the stale file, so that its name alone is what keeps it.
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.Sub("notes.part").c_str(), old, 0), 0);
  test::ScriptedService svc;
  test::TempDir home;
  ConfigStore config{home.Sub("config")};
  DownloaderOptions o;
  o.cacheDir = cache.path();
  // The sweep has finished when the constructor returns, so the checks can follow directly.
  Downloader d(svc, config, o);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "another process may be writing it";
  EXPECT_TRUE(fs::exists(cache.Sub(sign)));
  EXPECT_TRUE(fs::exists(cache.Sub("notes.part"))) << "not one of ours";
}

// Calls App's methods the way the page does, by name and with a JSON array of arguments, using the
// scripted service and a fake shell in place of the real ones.
TEST(Downloader, BoundMethodsOfApp) {
  // Declared before app, so the temporary home is in place when App is built and is still there
  // when it is destroyed.
  test::ScopedHome home;
  App app;
  test::ObjectStorage storage;
  test::ScriptedService svc;
  svc.storageBase = storage.base();
  svc.task.uuid = "222333";
  svc.task.path = "/p/task";
  svc.entries = {FileEntry("x.txt", "xx", storage, svc), DirEntry("sub")};
  test::FakeShell shell;
  app.ctx = &shell;
  app.services->requester = &svc;
  DownloaderOptions o;
  o.cacheDir = home.path() + "/cache";
  // Built on the scripted service but on App's own config, so a start without a path uses the
  // settings App would use.
  app.services->downloader = std::make_unique<Downloader>(svc, app.config, o);
  // Unlike Env, this runs App's real handler for the event, so the whole route from the bound call
  // to the files is covered.
  shell.EventsOn("StartDownloadTaskFile", [&app](const json& args) { onStartDownloadTaskFile(app, args); });
  auto table = app.Bindings();

  auto list = table.at("GetTaskList")(json::array({json{{"uuid", "222333"}, {"page", 0}}}));
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_EQ((*list)["records"][0]["uuid"], "222333");
  // The call above gave no limit, so the binding filled in 20 before asking the service.
  EXPECT_EQ(svc.CallsOf("list_task").back().data["limit"], 20);
  // A page of the wrong type fails the call itself, unlike the start methods further down, which
  // answer with a record.
  EXPECT_FALSE(table.at("GetTaskList")(json::array({json{{"page", "x"}}})).ok());

  auto files = table.at("ViewTaskFiles")(json::array({json{{"uuid", "222333"}, {"page", 1}, {"limit", 10}}}));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)["count"], 2);

  auto preview = table.at("PreviewTaskForDownload")(json::array({"222333"}));
  ASSERT_TRUE(preview.ok());
  // The summary counts the directory sub along with x.txt, while fileCount covers files alone.
  EXPECT_EQ((*preview)["summary"]["totalFiles"], 2);
  EXPECT_EQ((*preview)["fileCount"], 1);

  svc.failures["delete_task"] = "no";
  auto del = table.at("DeleteTask")(json::array({5}));
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message(), "删除任务失败: no");
  // The service records a call before failing it, so the id sent can be checked even though the
  // deletion was refused.
  EXPECT_EQ(svc.CallsOf("delete_task").back().data, json::parse(R"({"id":5})"));

  auto started = table.at("StartDownloadTask")(json::array({"222333"}));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ((*started)["success"], true) << started->dump();
  // With no path given, the start falls back to the default directory under the temporary home.
  EXPECT_EQ((*started)["save_path"], home.path() + "/Downloads/Vantor");
  ASSERT_TRUE(shell.WaitFor("download-completed"));
  // The sub entry keeps this from being a lone file, so the task's folder, named after /p/task, is
  // created.
  EXPECT_EQ(Slurp(home.path() + "/Downloads/Vantor/task/x.txt"), "xx");

  // The path is a number and the flag a string. The page still gets a normal reply with success
  // set to false.
  auto refused = table.at("StartDownloadTaskWithPath")(json::array({"222333", 7, "yes"}));
  ASSERT_TRUE(refused.ok()) << "a start never fails as a call";
  EXPECT_EQ((*refused)["success"], false);

  auto one =
      table.at("StartDownloadTaskFile")(json::array({json{{"task", Plain(ToJson(svc.task))},
                                                          {"files", json::array({Plain(ToJson(svc.entries[0]))})},
                                                          {"save_path", home.path() + "/one"}}}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)["status"], "success");
  // The count includes earlier completions: the whole task was the first, this single file is the
  // second.
  ASSERT_TRUE(shell.WaitFor("download-completed", 2));
  EXPECT_EQ(Slurp(home.path() + "/one/x.txt"), "xx");

  // The conflict question and the chosen policy through the page's calls.
  std::ofstream(home.path() + "/one/x.txt") << "mine";
  // Asks about one entry by name. The file on disk holds "mine", 4 bytes, and the task's x.txt
  // holds "xx", 2 bytes, which are the two sizes expected below.
  auto asked = table.at("GetDownloadConflicts")(json::array({"222333", home.path() + "/one", "x.txt"}));
  ASSERT_TRUE(asked.ok()) << asked.message();
  // Keys reach the page in the record's own order.
  const std::string dumped = asked->dump();
  // The existing file's time differs from run to run, so only its shape is matched. The pattern
  // works on the dumped text because the order of keys is part of the check.
  const std::string time = R"("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")";
  // The task recorded no time for x.txt: the new one is unknown.
  EXPECT_TRUE(std::regex_match(
      dumped, std::regex(R"(\{"count":1,"conflicts":\[\{"path":"x.txt","existing_size":4,"new_size":2,)"
                         R"("existing_time":)" +
                         time + R"(,"new_time":""\}\]\})")))
      << dumped;
  // A name the task does not contain is an error, not an empty list of conflicts.
  EXPECT_FALSE(table.at("GetDownloadConflicts")(json::array({"222333", home.path() + "/one", "nope"})).ok());
  auto odd = table.at("StartDownloadTaskFile")(json::array({json{{"task", Plain(ToJson(svc.task))}}, "replace"}));
  ASSERT_TRUE(odd.ok());
  // A refused request comes back as a successful call whose record says "error", as with the
  // refused start above.
  EXPECT_EQ((*odd)["status"], "error") << odd->dump();
  auto kept =
      table.at("StartDownloadTaskFile")(json::array({json{{"task", Plain(ToJson(svc.task))},
                                                          {"files", json::array({Plain(ToJson(svc.entries[0]))})},
                                                          {"save_path", home.path() + "/one"}},
                                                     "keep_both"}));
  ASSERT_TRUE(kept.ok());
  // The third completion belongs to keep_both; the refused request in between must not have
  // produced one.
  ASSERT_TRUE(shell.WaitFor("download-completed", 3));
  // The existing file stays untouched and the new one is written beside it under a numbered name,
  // which the completion event reports as one kept_both.
  EXPECT_EQ(Slurp(home.path() + "/one/x.txt"), "mine");
  EXPECT_EQ(Slurp(home.path() + "/one/x (1).txt"), "xx");
  EXPECT_EQ(shell.EventsNamed("download-completed").back().args[0]["kept_both"], 1);
  // svc, storage and shell were declared after app and are destroyed before it, so workers and
  // listeners that use them must be finished here.
  app.services->downloader->JoinWorkers();
  shell.JoinListeners();
}

}  // namespace
}  // namespace vt

// Flag parsing and the fault switch state, in-process.
#include <gtest/gtest.h>

#include "server/common/faults.h"
#include "server/common/options.h"

namespace vt::server {
namespace {

TEST(ServerOptions, DurationsAndFlags) {
  struct Dur {
    const char* text;
    int64_t ms;  // -1: refused
  };
  // Units can be chained: 1h30m is 3,600,000 + 1,800,000 = 5,400,000 ms, and 168h equals 7d. A
  // number without a unit, an unknown unit, a unit without a number and a sign are all refused.
  for (const auto& c : std::vector<Dur>{{"90s", 90000},
                                        {"15m", 900000},
                                        {"168h", 604800000},
                                        {"7d", 604800000},
                                        {"1h30m", 5400000},
                                        {"500ms", 500},
                                        {"", -1},
                                        {"10", -1},
                                        {"5w", -1},
                                        {"h", -1},
                                        {"-5s", -1}}) {
    auto d = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(d.ok()) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }

  // Only the data directory is given, so the values below are the defaults.
  auto o = ParseOptions({"--data", "/tmp/x"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->listenHost, "127.0.0.1");
  EXPECT_EQ(o->listenPort, 18620);
  EXPECT_EQ(o->shardSizeMiB, 8);
  EXPECT_EQ(o->uploadForm, UploadForm::Alternate);
  EXPECT_FALSE(o->admin);

  // A value may follow its flag after "=" or as the next argument, and both forms mix in one call.
  // --admin takes no value, so the argument after it is read as a new flag.
  o = ParseOptions({"--listen=0.0.0.0:9000", "--data=/d", "--shard-size", "64", "--upload-form", "multipart",
                    "--task-lifetime", "2h", "--need-update", "true", "--admin", "--fault-storage-status", "500"});
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(o->listenHost, "0.0.0.0");
  EXPECT_EQ(o->listenPort, 9000);
  EXPECT_EQ(o->shardSizeMiB, 64);
  EXPECT_EQ(o->uploadForm, UploadForm::Multipart);
  // The lifetime is held in seconds, whereas ParseDuration above counts milliseconds: 2h is 7200
  // here.
  EXPECT_EQ(o->taskLifetime.count(), 7200);
  EXPECT_EQ(o->needUpdate, "true");
  EXPECT_TRUE(o->admin);
  EXPECT_EQ(o->faultStorageCount, 1);  // a status alone applies once

  // Besides unknown flags and missing values, the ranges matter: a shard size of 0 or 2000, a port
  // above 65535, a zero lifetime and a storage fault of 200 are refused. --listen needs both host
  // and port.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--nope"},
                                                               {"--shard-size", "0"},
                                                               {"--shard-size", "2000"},
                                                               {"--shard-size"},
                                                               {"--upload-form", "ftp"},
                                                               {"--listen", "18620"},
                                                               {"--listen", "h:99999"},
                                                               {"--public-url", "ftp://x"},
                                                               {"--need-update", "maybe"},
                                                               {"--fault-storage-status", "200"},
                                                               {"--task-lifetime", "0s"}}) {
    EXPECT_FALSE(ParseOptions(bad).ok()) << bad[0];
  }
}

TEST(ServerFaults, SwitchesApplyAtomicallyAndCountDown) {
  Faults f;
  EXPECT_TRUE(f.Apply({{"storage_status", 403}, {"count", 2}, {"target", "upload"}}).ok());
  // A download does not match the target, so it gets 0 and uses up none of the count: both uploads
  // after it still fail, and the third passes.
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Download), 0);
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Upload), 403);
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Upload), 403);
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Upload), 0);

  // One bad key refuses the whole change.
  EXPECT_FALSE(f.Apply({{"corrupt_download", 1}, {"storage_status", "x"}}).ok());
  // corrupt_download was valid by itself, so finding it unset shows that the bad status beside it
  // stopped the whole change.
  EXPECT_FALSE(f.TakeCorruptDownload());
  EXPECT_FALSE(f.Apply({{"typo", 1}}).ok());
  EXPECT_FALSE(f.Apply({{"storage_status", 200}}).ok());
  EXPECT_FALSE(f.Apply(nlohmann::json::array()).ok());

  EXPECT_TRUE(f.Apply({{"storage_status", 500}}).ok());  // count defaults to one request
  // Without a target the fault applies to downloads as well.
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Download), 500);
  EXPECT_EQ(f.TakeStorageStatus(StorageOp::Download), 0);

  EXPECT_TRUE(f.Apply({{"delay_ms", 50}}).ok());  // without a count: every request until cleared
  EXPECT_EQ(f.TakeDelayMs(), 50);
  EXPECT_EQ(f.TakeDelayMs(), 50);
  EXPECT_TRUE(f.Apply({{"fail_action", {{"action", "login"}, {"count", 2}}}, {"need_update", true}}).ok());
  EXPECT_TRUE(f.NeedUpdate());
  EXPECT_TRUE(f.TakeActionFailure("login").has_value());
  // Another action neither fails nor uses up the count, so the second login below still fails and
  // the third does not.
  EXPECT_FALSE(f.TakeActionFailure("list_task").has_value());
  // No code was given in fail_action, so 500 is the default.
  EXPECT_EQ(f.TakeActionFailure("login")->code, 500);
  EXPECT_FALSE(f.TakeActionFailure("login").has_value());
  // A reset ends even the delay, which has no count and would otherwise go on.
  EXPECT_TRUE(f.Apply({{"reset", true}}).ok());
  EXPECT_EQ(f.TakeDelayMs(), 0);
  EXPECT_FALSE(f.NeedUpdate());
}

}  // namespace
}  // namespace vt::server

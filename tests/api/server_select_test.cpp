// The server choice: the freshness rule of the probe record, the order primary → backup →
// primary, one probe for concurrent first callers, and the real probe against local servers.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/server_select.h"
#include "api/service_client.h"
#include "base/log.h"
#include "tests/api/raw_server.h"

namespace vt::api {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawRequest;
using test::RawServer;

// A fixed clock, equal to 04:00 UTC. It makes the expected ages and the recorded times exact.
const SysTime kNow = *ParseRfc3339("2026-03-01T12:00:00+08:00");

// A record spares a probe only if it names the same server, says "accessible" and is less than an
// hour old. The limit is exclusive: 59 minutes is fresh, 60 is not. A time in the future counts as
// fresh, while an empty or unparsable one does not. The UTC case, 03:30Z, is 30 minutes before the
// clock's 04:00Z, so offsets have to be taken into account.
TEST(ServerSelect, FreshnessOfTheProbeRecord) {
  const std::string primary = "https://primary.example";
  struct Case {
    const char* name;
    std::string check, server, result;
    bool fresh;
  } cases[] = {
      {"30 minutes old, accessible", LocalRfc3339(kNow - 30min), primary, "accessible", true},
      {"59 minutes old", LocalRfc3339(kNow - 59min), primary, "accessible", true},
      {"exactly an hour old", LocalRfc3339(kNow - 60min), primary, "accessible", false},
      {"in the future", LocalRfc3339(kNow + 5h), primary, "accessible", true},
      {"another server", LocalRfc3339(kNow - 30min), "https://other.example", "accessible", false},
      {"inaccessible 5 minutes ago", LocalRfc3339(kNow - 5min), primary, "inaccessible", false},
      {"unparsable time", "yesterday", primary, "accessible", false},
      {"UTC form", "2026-03-01T03:30:00Z", primary, "accessible", true},
      {"no time", "", primary, "accessible", false},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.lastServerCheck = c.check;
    cfg.lastCheckServer = c.server;
    cfg.lastServerCheckResult = c.result;
    EXPECT_EQ(ProbeRecordIsFresh(cfg, primary, kNow), c.fresh) << c.name;
  }
}

// Stands in for the network: URLs in `up` answer, all others fail, and the calls are noted in
// order. The function from fn() keeps a pointer to this object, so the object must stay in place
// for as long as the selector may probe.
struct Probes {
  std::set<std::string> up;
  std::vector<std::string> probed;
  ServerSelector::Probe fn() {
    return [this](const std::string& url) {
      probed.push_back(url);
      return up.count(url) > 0;
    };
  }
};

TEST(ServerSelect, ChoiceAndRecord) {
  const std::string P = "http://p.test", B = "http://b.test";
  struct Case {
    const char* name;
    std::set<std::string> up;
    std::string chosen;
    std::vector<std::string> probed;
    // The recorded result is about the primary alone, so it is "inaccessible" even when the backup
    // answers and is chosen.
    const char* recorded;
  } cases[] = {
      {"primary answers", {P, B}, P, {P}, "accessible"},
      {"only the backup answers", {B}, B, {P, B}, "inaccessible"},
      {"neither answers", {}, P, {P, B}, "inaccessible"},
  };
  for (const auto& c : cases) {
    // /dev/null reads as empty and swallows writes, so no real settings file takes part.
    ConfigStore store("/dev/null");
    store.Update([&](AppConfig& cfg) {
      cfg.server = P;
      cfg.backupServer = B;
    });
    Probes probes{c.up, {}};
    ServerSelector sel(store, probes.fn(), [] { return kNow; });
    EXPECT_EQ(sel.GetServer(), c.chosen) << c.name;
    // The second call must come from memory. The probe list is compared after both calls, so
    // another probe would show up there as an extra entry.
    EXPECT_EQ(sel.GetServer(), c.chosen) << c.name << ": kept for the process";
    EXPECT_EQ(probes.probed, c.probed) << c.name;
    AppConfig after = store.Get();
    EXPECT_EQ(after.lastServerCheck, LocalRfc3339(kNow)) << c.name;
    // Holds the primary even when the backup was chosen, because the freshness rule compares the
    // record with the primary.
    EXPECT_EQ(after.lastCheckServer, P) << c.name;
    EXPECT_EQ(after.lastServerCheckResult, c.recorded) << c.name;
  }
}

TEST(ServerSelect, FreshRecordSkipsTheProbe) {
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) {
    c.server = "http://p.test";
    c.lastServerCheck = LocalRfc3339(kNow - 30min);
    c.lastCheckServer = "http://p.test";
    c.lastServerCheckResult = "accessible";
  });
  // Comparing the whole settings afterwards shows that a skipped probe doesn't renew the record's
  // time either.
  AppConfig before = store.Get();
  // With `up` empty a probe would fail, so the answer below can only come from the record.
  Probes probes;
  ServerSelector sel(store, probes.fn(), [] { return kNow; });
  EXPECT_EQ(sel.GetServer(), "http://p.test");
  EXPECT_TRUE(probes.probed.empty());
  EXPECT_EQ(store.Get(), before);
}

TEST(ServerSelect, EmptySettingsUseTheDefaults) {
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) {
    c.server.clear();
    c.backupServer.clear();
  });
  Probes probes;
  ServerSelector sel(store, probes.fn(), [] { return kNow; });
  EXPECT_EQ(sel.GetServer(), DefaultPrimaryServer());
  // Neither default answers here, so both are tried, and the choice falls back to the primary.
  EXPECT_EQ(probes.probed, (std::vector<std::string>{DefaultPrimaryServer(), DefaultBackupServer()}));
  EXPECT_EQ(store.Get().lastCheckServer, DefaultPrimaryServer());
  EXPECT_EQ(store.Get().server, "") << "the settings themselves are not changed";
}

TEST(ServerSelect, ConcurrentFirstCallersShareOneProbe) {
  ConfigStore store("/dev/null");
  store.Update([](AppConfig& c) { c.server = "http://p.test"; });
  std::atomic<int> probes{0};
  ServerSelector sel(store, [&](const std::string&) {
    ++probes;
    // Holds the first probe open long enough for the other threads to arrive while it is still
    // running.
    std::this_thread::sleep_for(200ms);
    return true;
  });
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element, and the vector must not
  // reallocate meanwhile.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = sel.GetServer(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(probes, 1);
  for (const auto& g : got) EXPECT_EQ(g, "http://p.test");
}

TEST(ServerSelect, ProbeAgainstLocalServers) {
  RawServer notFound([](const RawRequest&) { return RawReply::Http(404, "no"); });
  RawServer broken([](const RawRequest&) { return RawReply::Http(500, "oops"); });
  RawServer silent([](const RawRequest&) { return RawReply{}; }, /*hangOnAccept=*/true);
  std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort());

  // An HTTP answer counts as accessible whatever its status, so 404 and 500 pass; the probe asks
  // whether something replies, not whether it is well.
  EXPECT_TRUE(isServerAccessible(notFound.url()));
  EXPECT_TRUE(isServerAccessible(broken.url()));
  auto reqs = notFound.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/");
  // The probe may go to a server that turns out not to be used, so it carries neither the user's
  // name nor the token or sign.
  for (const char* h : {"Vt-Source", "Vt-Sign", "Vt-Username", "Authorization", "User-Agent"})
    EXPECT_FALSE(reqs[0].HasHeaderAnyCase(h)) << h;

  log::Capture cap;
  EXPECT_FALSE(isServerAccessible(closed));
  EXPECT_TRUE(cap.HasSubstring("检查服务器 " + closed + " 可访问失败: Get \"" + closed + "\": dial tcp"));
  // The connection succeeds here, so only the limit on waiting for an answer can end the probe.
  EXPECT_FALSE(isServerAccessible(silent.url())) << "no answer within the second";
  EXPECT_FALSE(isServerAccessible("ftp://127.0.0.1:21/"));
}

TEST(ServerSelect, ConcurrentRequestsProbeOnce) {
  RawServer server([](const RawRequest& r) {
    // Only the probe is a GET. Slowing it down gives the six requests time to pile up behind it.
    if (r.method == "GET") std::this_thread::sleep_for(100ms);
    return RawReply::Envelope(0, "", "{}");
  });
  ConfigStore store("/dev/null");
  store.Update([&](AppConfig& c) {
    c.server = server.url();
    c.backupServer = server.url();
    c.username = "u";
  });
  // Without a probe argument the selector uses the real one, so its GET arrives at the same server
  // as the requests.
  ServerSelector sel(store);
  ServiceClient client(
      store, [&] { return sel.GetServer(); }, [] { return std::string("u"); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ok += client.SendRequest("list_task", "{}").ok() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  // Primary and backup share one URL, so a single GET on "/" shows that neither a second caller
  // nor the fallback probed again.
  EXPECT_EQ(server.RequestsTo("/").size(), 1u);
  EXPECT_EQ(server.RequestsTo("/api/task/gui").size(), 6u);
  EXPECT_EQ(store.Get().lastServerCheckResult, "accessible");
}

}  // namespace
}  // namespace vt::api

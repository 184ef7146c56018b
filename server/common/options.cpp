#include "server/common/options.h"

#include "server/common/client_address.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

namespace vt::server {

namespace {

Result<int64_t> ParseInt(const std::string& flag, const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return Error(flag + ": not a whole number: " + text);
  if (v < lo || v > hi) {
    return Error(flag + ": must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  }
  return v;
}

Result<bool> ParseBool(const std::string& flag, const std::string& text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return Error(flag + ": expected true or false, got " + text);
}

Result<std::chrono::seconds> ParseSeconds(const std::string& flag, const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) return Error(flag + ": " + d.message());
  auto s = std::chrono::ceil<std::chrono::seconds>(*d);
  if (s.count() <= 0) return Error(flag + ": must be positive");
  return s;
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  if (text.empty()) return Error("empty duration");
  std::chrono::milliseconds total{0};
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start || i - start > 12) return Error("bad duration: " + text + " (use e.g. 90s, 15m, 168h, 7d)");
    int64_t n = std::stoll(text.substr(start, i - start));
    size_t ustart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(ustart, i - ustart);
    int64_t ms = 0;
    if (unit == "ms")
      ms = 1;
    else if (unit == "s")
      ms = 1000;
    else if (unit == "m")
      ms = 60'000;
    else if (unit == "h")
      ms = 3'600'000;
    else if (unit == "d")
      ms = 86'400'000;
    else
      return Error("bad duration unit in " + text + " (use ms, s, m, h or d)");
    total += std::chrono::milliseconds(n * ms);
  }
  return total;
}

std::string HelpText() {
  return R"(Usage: vantor-server [flags]
       vantor-server check [--repair] [flags]

The reference Vantor service: the task endpoint POST /api/task/gui, its own object storage
under /storage/, and GET / for the client's server probe. Data (SQLite database, objects,
signing key) lives in the data directory.

Service:
  --listen HOST:PORT         address to listen on (default 127.0.0.1:18620; port 0 picks a free
                             port, announced on standard output as "listening on http://...")
  --data DIR                 data directory (default $HOME/.vt-server)
  --public-url URL           base URL put into storage URLs (default http://<listen address>)
  --shard-size MIB           base shard size handed to clients, 1..1024 MiB (default 8): the
                             shard size of every file of up to 16 such shards
  --max-shard-size MIB       largest shard size, 1..1024 MiB (default 64; never below
                             --shard-size): a larger file gets the base doubled until it fits
                             in 16 shards, at most this size (clients take up to 64 MiB)
  --upload-form FORM         storage upload form: raw (PUT, signature in the query),
                             multipart (form POST with one file field) or alternate (per
                             object, so both are exercised) (default alternate)
  --task-lifetime DURATION   how long a task lives before it expires (default 168h)
  --unfinished-lifetime DURATION  how long a task that never completed lives after its
                             upload's last activity, unless continued (default 24h)
  --upload-idle DURATION     an upload quiet this long is listed as unfinished (default 10m)
  --url-lifetime DURATION    how long a storage URL stays valid (default 1h)
  --cleanup-interval DURATION  how often expired tasks and unreferenced objects are removed
                             (default 60s)
  --pending-grace DURATION   how long an object being uploaded is kept without a task that
                             references it (default 24h)
  --storage-id N             the storage number handed to clients (default 1)
  --threads N                request worker threads kept ready (default 32)
  --max-threads N            the most worker threads: while every worker is busy (each kept-
                             alive connection holds one) another starts, up to N; those above
                             --threads end after a minute idle (default 1024)
  --trusted-proxy CIDR[,CIDR...]  balancers whose X-Forwarded-For header names the client for
                             the limits of lookups by code (repeatable; default none: the
                             peer's own address counts)
  --min-free-mib N           free space the data directory keeps for objects: below it the store
                             counts as full (uploads are refused with 507, /readyz fails)
                             (default 256)
  --pbkdf2-iterations N      password hash cost for new passwords (default 200000)
  --verify-files-up-to MIB   read completed files back for their whole-file MD5 up to this
                             size when it was not kept while their shards arrived in order;
                             only checked files are offered for instant upload (default 256,
                             0: never read back)
  --lookup-free-misses N     lookups of unknown task codes allowed per account (four times as
                             many per address) before each further one blocks the caller for
                             a doubling time (default 5)
  --new-accounts-per-hour N  accounts one address may register per hour, all at once or spread
                             over the hour (default 30); wrong passwords are limited apart
  --fsync                    flush every stored object to disk before it is renamed into place
  --log-file PATH            also append the request log to this file (default: stderr only)
  --object-store URI         keep objects in an S3-compatible store instead of the data
                             directory: s3://BUCKET?endpoint=http://HOST:PORT&region=R (clients
                             get presigned path-style URLs; credentials from S3_ACCESS_KEY and
                             S3_SECRET_KEY, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)
  --db URI                   keep the metadata in PostgreSQL instead of SQLite:
                             postgresql://USER[:PASSWORD]@HOST:PORT/DATABASE (the schema is
                             created on start; several services may share one database)
  --db-connections N         PostgreSQL connections per process, opened as needed (default 8)

Health:
  GET /healthz               200 while the process serves
  GET /readyz                200 when the database and the store answer and the store has
                             room; 503 with the reason otherwise
  GET /metrics               Prometheus text: requests by action and status, latency, bytes,
                             database pool, store errors

Check (vantor-server check): compares the database with the store (objects missing from the
store, objects the store holds that no record names, sizes and ETags) and prints what differs;
nothing changes unless --repair is given, which removes the store's orphans and the records of
missing objects that no task uses. Exit status 0: no difference; 3: differences found.

Update check ("self_update"):
  --latest-version V         version reported as latest (default 1.0.0)
  --need-update MODE         auto (latest version newer than the client's), true or false
                             (default auto)
  --file-url URL             download address of the latest client
  --checksum TEXT            checksum of that download
  --file-size N              size of that download in bytes
  --release-notes TEXT       what changed

Fault switches (for tests):
  --admin                    enable POST/GET /admin/faults, answered only to loopback clients
  --admin-token TOKEN        require header X-Vt-Admin-Token: TOKEN on /admin/faults (the
                             environment variable VANTOR_ADMIN_TOKEN does the same)
  --fault-storage-status CODE  storage answers CODE (400..599) ...
  --fault-storage-count N    ... for the next N storage requests (default 1)
  --fault-reset-mid-body N   reset the connection in the middle of the next N storage bodies
  --fault-delay-ms MS        delay every storage request by MS milliseconds
  --fault-corrupt-download N flip one byte in each of the next N object downloads
  --fault-need-update        "self_update" always says need_update

  --help                     this text
  --version                  the service version
)";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  if (const char* home = std::getenv("HOME"); home && *home) o.dataDir = std::string(home) + "/.vt-server";
  if (const char* tok = std::getenv("VANTOR_ADMIN_TOKEN"); tok && *tok) o.adminToken = tok;
  bool storageCountSet = false;

  auto intFlag = [](int64_t lo, int64_t hi, auto& field) {
    return [lo, hi, &field](const std::string& flag, const std::string& v) -> Status {
      auto n = ParseInt(flag, v, lo, hi);
      if (!n) return n.error();
      field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      return {};
    };
  };
  auto textFlag = [](std::string& field) {
    return [&field](const std::string&, const std::string& v) -> Status {
      field = v;
      return {};
    };
  };
  auto secondsFlag = [](std::chrono::seconds& field) {
    return [&field](const std::string& flag, const std::string& v) -> Status {
      auto s = ParseSeconds(flag, v);
      if (!s) return s.error();
      field = *s;
      return {};
    };
  };

  std::map<std::string, std::function<Status(const std::string&, const std::string&)>> valued = {
      {"--listen",
       [&](const std::string& flag, const std::string& v) -> Status {
         auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return Error(flag + ": expected HOST:PORT, got " + v);
         auto port = ParseInt(flag, v.substr(colon + 1), 0, 65535);
         if (!port) return port.error();
         o.listenHost = v.substr(0, colon);
         if (o.listenHost.size() > 2 && o.listenHost.front() == '[' && o.listenHost.back() == ']') {
           o.listenHost = o.listenHost.substr(1, o.listenHost.size() - 2);
         }
         o.listenPort = static_cast<int>(*port);
         return {};
       }},
      {"--data", textFlag(o.dataDir)},
      {"--public-url",
       [&](const std::string& flag, const std::string& v) -> Status {
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
           return Error(flag + ": must start with http:// or https://");
         }
         o.publicUrl = v;
         while (!o.publicUrl.empty() && o.publicUrl.back() == '/') o.publicUrl.pop_back();
         return {};
       }},
      {"--shard-size", intFlag(1, 1024, o.shardSizeMiB)},
      {"--max-shard-size", intFlag(1, 1024, o.maxShardSizeMiB)},
      {"--upload-form",
       [&](const std::string& flag, const std::string& v) -> Status {
         if (v == "raw")
           o.uploadForm = UploadForm::Raw;
         else if (v == "multipart")
           o.uploadForm = UploadForm::Multipart;
         else if (v == "alternate")
           o.uploadForm = UploadForm::Alternate;
         else
           return Error(flag + ": expected raw, multipart or alternate, got " + v);
         return {};
       }},
      {"--task-lifetime", secondsFlag(o.taskLifetime)},
      {"--unfinished-lifetime", secondsFlag(o.unfinishedLifetime)},
      {"--upload-idle", secondsFlag(o.uploadIdle)},
      {"--url-lifetime", secondsFlag(o.urlLifetime)},
      {"--cleanup-interval", secondsFlag(o.cleanupInterval)},
      {"--pending-grace", secondsFlag(o.pendingGrace)},
      {"--storage-id", intFlag(1, INT64_MAX, o.storageId)},
      {"--threads", intFlag(2, 1024, o.threads)},
      {"--max-threads", intFlag(2, 16384, o.maxThreads)},
      {"--db-connections", intFlag(1, 256, o.dbConnections)},
      {"--min-free-mib", intFlag(0, INT64_MAX / (1 << 20), o.minFreeMiB)},
      {"--trusted-proxy",
       [&](const std::string& flag, const std::string& v) -> Status {
         size_t start = 0;
         while (start <= v.size()) {
           size_t comma = v.find(',', start);
           std::string one = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           if (!ParseCidr(one)) return Error(flag + ": not an address block (e.g. 10.0.0.0/8, ::1/128): " + one);
           o.trustedProxies.push_back(one);
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
         return {};
       }},
      {"--pbkdf2-iterations", intFlag(1000, 10'000'000, o.pbkdf2Iterations)},
      {"--verify-files-up-to", intFlag(0, 1 << 30, o.verifyFilesUpToMiB)},
      {"--lookup-free-misses", intFlag(0, 1000, o.lookupFreeMisses)},
      {"--new-accounts-per-hour", intFlag(1, 10'000'000, o.newAccountsPerHour)},
      {"--log-file", textFlag(o.logFile)},
      {"--object-store",
       [&](const std::string& flag, const std::string& v) -> Status {
         if (!v.empty() && v.rfind("s3://", 0) != 0)
           return Error(flag + ": expected s3://BUCKET?endpoint=URL&region=R");
         o.objectStore = v;
         return {};
       }},
      {"--db",
       [&](const std::string& flag, const std::string& v) -> Status {
         if (!v.empty() && v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0) {
           return Error(flag + ": expected postgresql://USER@HOST:PORT/DATABASE");
         }
         o.db = v;
         return {};
       }},
      {"--latest-version", textFlag(o.latestVersion)},
      {"--need-update",
       [&](const std::string& flag, const std::string& v) -> Status {
         if (v != "auto" && v != "true" && v != "false") return Error(flag + ": expected auto, true or false");
         o.needUpdate = v;
         return {};
       }},
      {"--file-url", textFlag(o.fileUrl)},
      {"--checksum", textFlag(o.checksum)},
      {"--file-size", intFlag(0, INT64_MAX, o.fileSize)},
      {"--release-notes", textFlag(o.releaseNotes)},
      {"--admin-token", textFlag(o.adminToken)},
      {"--fault-storage-status", intFlag(400, 599, o.faultStorageStatus)},
      {"--fault-storage-count",
       [&](const std::string& flag, const std::string& v) -> Status {
         auto n = ParseInt(flag, v, 0, 1'000'000);
         if (!n) return n.error();
         o.faultStorageCount = static_cast<int>(*n);
         storageCountSet = true;
         return {};
       }},
      {"--fault-reset-mid-body", intFlag(0, 1'000'000, o.faultResetMidBody)},
      {"--fault-delay-ms", intFlag(0, 600'000, o.faultDelayMs)},
      {"--fault-corrupt-download", intFlag(0, 1'000'000, o.faultCorruptDownload)},
  };
  std::map<std::string, std::function<void()>> switches = {
      {"--fsync", [&] { o.fsync = true; }},
      {"--admin", [&] { o.admin = true; }},
      {"--fault-need-update", [&] { o.faultNeedUpdate = true; }},
      {"--repair", [&] { o.repair = true; }},
      {"--help", [&] { o.showHelp = true; }},
      {"-h", [&] { o.showHelp = true; }},
      {"--version", [&] { o.showVersion = true; }},
  };

  size_t first = 0;
  if (!args.empty() && args[0] == "check") {
    o.command = "check";
    first = 1;
  }
  for (size_t i = first; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    if (auto s = switches.find(flag); s != switches.end()) {
      if (hasValue) {
        auto b = ParseBool(flag, value);
        if (!b) return b.error();
        if (*b) s->second();
      } else {
        s->second();
      }
      continue;
    }
    auto v = valued.find(flag);
    if (v == valued.end()) return Error("unknown flag: " + flag + " (see --help)");
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error(flag + ": missing value");
      value = args[++i];
    }
    if (auto st = v->second(flag, value); !st) return st.error();
  }
  if (o.faultStorageStatus != 0 && !storageCountSet) o.faultStorageCount = 1;
  if (o.repair && o.command != "check") return Error("--repair: only with the check command");
  if (o.maxThreads < o.threads) o.maxThreads = o.threads;
  if (o.dataDir.empty()) return Error("--data: no data directory given and HOME is not set");
  return o;
}

}  // namespace vt::server

// "reusable_files": which of a list of whole-file signs the caller may take as already sent,
// asked before an upload to show how much of it must travel. Read-only: nothing is held,
// nothing is opened. The answer follows the one rule of the instant upload (HeldContentLocked),
// so it tells a caller only about content that it sent itself.
#include <nlohmann/json.hpp>

#include "server/actions/payload.h"
#include "server/actions/service.h"
#include "server/actions/service_util.h"
#include "utils/md5.h"

namespace vt::server {

namespace {

// As many as a task may hold files.
constexpr size_t kMaxSignsPerAsk = 6000;

}  // namespace

Result<std::optional<std::pair<std::string, int64_t>>> Service::HeldContentLocked(const Caller& c,
                                                                                  const std::string& sign, int64_t size,
                                                                                  int64_t exceptEntry, int64_t now) {
  using Held = std::optional<std::pair<std::string, int64_t>>;
  auto st = db_.Prepare(
      "SELECT tf.shard, tf.shard_size FROM task_files tf JOIN tasks t ON t.id = tf.task_id "
      "WHERE tf.file = 1 AND tf.status = 'completed' AND tf.verified = 1 AND tf.sign = ? AND tf.size = ? "
      "AND t.expire_at > ? AND tf.id <> ? ORDER BY tf.id DESC LIMIT 8");
  if (!st) return st.error();
  st->Bind(sign, size, now, exceptEntry);
  while (st->Step()) {
    std::string text = st->IsNull(0) ? "[]" : st->Text(0);
    json list = json::parse(text, nullptr, false);
    if (!list.is_array()) continue;
    bool all = true;
    std::string fault;
    for (const auto& s : list) {
      if (!s.is_string() || !ObjectStoredLocked(s.get<std::string>(), -1, &fault) ||
          !UploadedByLocked(c.userId, s.get<std::string>(), &fault)) {
        all = false;
        break;
      }
    }
    // A failed lookup is not "not held": the caller would send everything again for nothing.
    if (!fault.empty()) return Error(fault);
    if (all) return Held(std::make_pair(list.dump(), st->Int(1)));
  }
  if (!st->error().empty()) return Error(st->error());
  return Held();
}

ApiReply Service::ReusableFiles(const Caller& c, const json& data) {
  auto it = data.find("files");
  if (it == data.end() || !it->is_array()) return Bad("\"files\" must be a list of {\"sign\", \"size\"}");
  if (it->size() > kMaxSignsPerAsk) return Bad("at most " + std::to_string(kMaxSignsPerAsk) + " files per request");
  struct Ask {
    std::string sign;
    int64_t size = 0;
  };
  std::vector<Ask> asks;
  asks.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const json& f = (*it)[i];
    if (!f.is_object()) return Bad("file " + std::to_string(i) + " must be an object");
    Fields r(f, "file " + std::to_string(i));
    Ask a{r.Text("sign"), r.Int("size")};
    if (!r.ok()) return Bad(r.error());
    if (!IsMd5Sign(a.sign)) return Bad("file " + std::to_string(i) + ": \"sign\" must be 32 lower-case hex digits");
    if (a.size < 0) return Bad("file " + std::to_string(i) + ": \"size\" must not be negative");
    asks.push_back(std::move(a));
  }
  const int64_t now = Now();
  ojson files = ojson::array();
  std::lock_guard lock(mu_);
  for (const Ask& a : asks) {
    ojson one;
    one["sign"] = a.sign;
    one["size"] = a.size;
    auto held = HeldContentLocked(c, a.sign, a.size, 0, now);
    if (!held) return Internal(held.message());
    one["reusable"] = held->has_value();
    files.push_back(std::move(one));
  }
  ojson out;
  out["files"] = std::move(files);
  return Ok(out);
}

}  // namespace vt::server

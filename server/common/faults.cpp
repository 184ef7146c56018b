#include "server/common/faults.h"

namespace vt::server {

using nlohmann::json;

namespace {

Status IntIn(const json& j, const char* key, int lo, int hi, int& out) {
  const auto& v = j.at(key);
  if (!v.is_number_integer()) return Error(std::string("\"") + key + "\" must be a whole number");
  auto n = v.get<int64_t>();
  if (n < lo || n > hi) {
    return Error(std::string("\"") + key + "\" must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  }
  out = static_cast<int>(n);
  return {};
}

Status Target(const json& j, const char* key, std::string& out) {
  const auto& v = j.at(key);
  if (!v.is_string() || (v != "any" && v != "upload" && v != "download")) {
    return Error(std::string("\"") + key + "\" must be \"any\", \"upload\" or \"download\"");
  }
  out = v.get<std::string>();
  return {};
}

}  // namespace

bool Faults::Matches(const std::string& target, StorageOp op) {
  if (target == "any") return true;
  return (target == "upload") == (op == StorageOp::Upload);
}

Status Faults::Apply(const json& j) {
  if (!j.is_object()) return Error("faults must be a JSON object");
  std::lock_guard lock(mu_);
  Switches s = s_;
  if (j.contains("reset")) {
    if (!j["reset"].is_boolean()) return Error("\"reset\" must be a boolean");
    if (j["reset"].get<bool>()) s = Switches{};
  }
  bool countGiven = false;
  for (const auto& [key, value] : j.items()) {
    Status st;
    if (key == "reset") continue;
    if (key == "storage_status") {
      st = IntIn(j, "storage_status", 0, 599, s.storageStatus);
      if (st && s.storageStatus != 0 && s.storageStatus < 400)
        st = Error("\"storage_status\" must be 400..599 (0 clears it)");
    } else if (key == "count") {
      st = IntIn(j, "count", 0, 1'000'000, s.storageCount);
      countGiven = true;
    } else if (key == "target") {
      st = Target(j, "target", s.storageTarget);
    } else if (key == "reset_mid_body") {
      st = IntIn(j, "reset_mid_body", 0, 1'000'000, s.resetMidBody);
    } else if (key == "reset_target") {
      st = Target(j, "reset_target", s.resetTarget);
    } else if (key == "delay_ms") {
      st = IntIn(j, "delay_ms", 0, 600'000, s.delayMs);
    } else if (key == "delay_count") {
      st = IntIn(j, "delay_count", 0, 1'000'000, s.delayCount);
    } else if (key == "corrupt_download") {
      st = IntIn(j, "corrupt_download", 0, 1'000'000, s.corruptDownload);
    } else if (key == "need_update") {
      if (!value.is_boolean())
        st = Error("\"need_update\" must be a boolean");
      else
        s.needUpdate = value.get<bool>();
    } else if (key == "fail_action") {
      if (!value.is_object() || !value.contains("action") || !value["action"].is_string()) {
        st = Error("\"fail_action\" must be an object with a text \"action\"");
      } else {
        ActionFailure f;
        f.action = value["action"].get<std::string>();
        f.message = "injected failure";
        for (const auto& [k, v] : value.items()) {
          if (k == "action") continue;
          if (k == "code" && v.is_number_integer() && v.get<int64_t>() != 0 && v.get<int64_t>() > -1'000'000 &&
              v.get<int64_t>() < 1'000'000) {
            f.code = static_cast<int>(v.get<int64_t>());
          } else if (k == "message" && v.is_string()) {
            f.message = v.get<std::string>();
          } else if (k == "count" && v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 1'000'000) {
            f.count = static_cast<int>(v.get<int64_t>());
          } else {
            st = Error("\"fail_action\": bad or unknown key \"" + k + "\"");
            break;
          }
        }
        if (st) {
          std::erase_if(s.failures, [&](const ActionFailure& x) { return x.action == f.action; });
          if (f.count > 0) s.failures.push_back(f);
        }
      }
    } else {
      st = Error("unknown fault switch \"" + key + "\"");
    }
    if (!st) return st;
  }
  // Each switch set anew starts from its own defaults rather than an earlier setting's.
  if (j.contains("storage_status") && !countGiven) s.storageCount = s.storageStatus ? 1 : 0;
  if (j.contains("storage_status") && !j.contains("target")) s.storageTarget = "any";
  if (j.contains("reset_mid_body") && !j.contains("reset_target")) s.resetTarget = "any";
  if (j.contains("delay_ms") && !j.contains("delay_count")) s.delayCount = 0;
  s_ = std::move(s);
  return {};
}

void Faults::Reset() {
  std::lock_guard lock(mu_);
  s_ = Switches{};
}

json Faults::State() const {
  std::lock_guard lock(mu_);
  json failures = json::array();
  for (const auto& f : s_.failures) {
    failures.push_back({{"action", f.action}, {"code", f.code}, {"message", f.message}, {"count", f.count}});
  }
  return {{"storage_status", s_.storageStatus}, {"count", s_.storageCount},
          {"target", s_.storageTarget},         {"reset_mid_body", s_.resetMidBody},
          {"reset_target", s_.resetTarget},     {"delay_ms", s_.delayMs},
          {"delay_count", s_.delayCount},       {"corrupt_download", s_.corruptDownload},
          {"need_update", s_.needUpdate},       {"fail_actions", failures}};
}

int Faults::TakeStorageStatus(StorageOp op) {
  std::lock_guard lock(mu_);
  if (s_.storageStatus == 0 || s_.storageCount <= 0 || !Matches(s_.storageTarget, op)) return 0;
  --s_.storageCount;
  return s_.storageStatus;
}

bool Faults::TakeResetMidBody(StorageOp op) {
  std::lock_guard lock(mu_);
  if (s_.resetMidBody <= 0 || !Matches(s_.resetTarget, op)) return false;
  --s_.resetMidBody;
  return true;
}

int Faults::TakeDelayMs() {
  std::lock_guard lock(mu_);
  if (s_.delayMs <= 0) return 0;
  int d = s_.delayMs;
  if (s_.delayCount > 0 && --s_.delayCount == 0) s_.delayMs = 0;
  return d;
}

bool Faults::TakeCorruptDownload() {
  std::lock_guard lock(mu_);
  if (s_.corruptDownload <= 0) return false;
  --s_.corruptDownload;
  return true;
}

bool Faults::NeedUpdate() const {
  std::lock_guard lock(mu_);
  return s_.needUpdate;
}

std::optional<ActionFailure> Faults::TakeActionFailure(const std::string& action) {
  std::lock_guard lock(mu_);
  for (auto it = s_.failures.begin(); it != s_.failures.end(); ++it) {
    if (it->action != action) continue;
    ActionFailure f = *it;
    if (--it->count <= 0) s_.failures.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace vt::server

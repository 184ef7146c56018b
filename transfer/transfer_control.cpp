#include "transfer/transfer_control.h"

#include <algorithm>

namespace vt {

const char* StateName(TransferState s) {
  switch (s) {
    case TransferState::Running:
      return "running";
    case TransferState::Paused:
      return "paused";
    case TransferState::Cancelled:
      return "cancelled";
    case TransferState::Finished:
      return "finished";
    case TransferState::Failed:
      return "failed";
  }
  return "unknown";
}

void TransferSignal::Stop() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a waiter could test it, miss
    // the change and fall asleep just after the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

void TransferSignal::Pause() {
  // Needs no notification, because neither wait below ends when paused_ becomes true.
  std::lock_guard<std::mutex> lock(mu_);
  paused_.store(true);
}

void TransferSignal::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_.store(false);
  }
  cv_.notify_all();
}

bool TransferSignal::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(mu_);
  // A stop outranks a pause: a signal stopped while paused wakes with paused_ still true, so the
  // result is read from stopped_ alone.
  cv_.wait(lock, [this] { return stopped_.load() || !paused_.load(); });
  return !stopped_.load();
}

bool TransferSignal::WaitSeconds(int seconds) { return WaitFor(std::chrono::seconds(seconds)); }

bool TransferSignal::WaitFor(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, delay, [this] { return stopped_.load(); });
}

std::function<bool(std::chrono::milliseconds)> RetryWaitOf(TransferSignal* signal) {
  if (signal == nullptr) return {};
  return [signal](std::chrono::milliseconds delay) { return signal->WaitFor(delay); };
}

int TransferSignal::OnCurlProgress(void* signal, int64_t, int64_t, int64_t, int64_t) {
  auto* s = static_cast<TransferSignal*>(signal);
  // Only a stop aborts. A paused signal lets the request in flight run on, and so does a null one.
  return (s != nullptr && s->stopped()) ? 1 : 0;
}

namespace {
constexpr size_t kEndedKept = 32;
}

std::shared_ptr<TransferSignal> TransferController::Begin(const std::string& id, const std::string& label) {
  auto signal = std::make_shared<TransferSignal>();
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[id];
  // operator[] has just made an empty entry for a new id, so new and ended ids both look inactive
  // here.
  const bool active = !e.signals.empty();
  if (!active) {
    e.info = Info{};
    e.info.id = id;
    e.info.kind = kind_;
    // The id must leave the list of ended ids, or the trimming in End would later erase the entry
    // of a running transfer.
    std::erase(endedOrder_, id);
  } else if (e.info.state == TransferState::Paused) {
    // The newcomer starts paused as well, so that one Resume releases it together with the others.
    signal->Pause();
  }
  e.info.label = label;
  e.signals.push_back(signal);
  return signal;
}

void TransferController::End(const std::string& id, const std::shared_ptr<TransferSignal>& signal, TransferState state,
                             int64_t finishedEntries, int64_t failedEntries) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // What the run moved stays on the record after it ended.
    if (std::find(e.signals.begin(), e.signals.end(), signal) != e.signals.end()) {
      e.info.doneBytes += signal->DoneBytes();
      e.info.totalBytes += signal->TotalBytes();
    }
    std::erase(e.signals, signal);
    e.info.finishedEntries = finishedEntries;
    e.info.failedEntries = failedEntries;
    if (e.signals.empty()) {
      e.info.state = state;
      endedOrder_.push_back(id);
      while (endedOrder_.size() > kEndedKept) {
        entries_.erase(endedOrder_.front());
        endedOrder_.erase(endedOrder_.begin());
      }
    }
  }
  cv_.notify_all();
}

// Pause, resume and cancel share their checks; they differ in what they do to the signals, the
// state they leave and whether asking after the end counts as done (a second cancel, or one
// after the end, is harmless: it succeeds without changing anything).
Result<TransferController::Answer> TransferController::Steer(const std::string& id, Verb verb) {
  const bool idempotent = verb == Verb::Cancel;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Error("没有这个传输: " + id);
  Entry& e = it->second;
  if (e.signals.empty()) return Answer{idempotent, std::string("传输已结束: ") + StateName(e.info.state), e.info.state};
  if (e.info.state == TransferState::Cancelled) return Answer{idempotent, "传输正在取消", e.info.state};
  const char* done = "";
  switch (verb) {
    case Verb::Pause:
      for (auto& s : e.signals) s->Pause();
      e.info.state = TransferState::Paused;
      done = "已暂停";
      break;
    case Verb::Resume:
      for (auto& s : e.signals) s->Resume();
      e.info.state = TransferState::Running;
      done = "已继续";
      break;
    case Verb::Cancel:
      for (auto& s : e.signals) s->Cancel();
      e.info.state = TransferState::Cancelled;
      done = "已取消";
      break;
  }
  return Answer{true, done, e.info.state};
}

bool TransferController::CancelAllAndWait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  for (auto& [id, e] : entries_) {
    if (e.signals.empty()) continue;
    for (auto& s : e.signals) s->Stop();
    e.info.state = TransferState::Cancelled;
  }
  // The wait releases mu_, which End needs to remove its signal. With nothing running it returns
  // true at once.
  return cv_.wait_for(lock, limit, [this] {
    return std::all_of(entries_.begin(), entries_.end(), [](const auto& kv) { return kv.second.signals.empty(); });
  });
}

bool TransferController::AnyRunning() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Goes by signals, not state, so a paused or cancelled transfer counts until its End.
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.signals.empty(); });
}

TransferController::Info TransferController::InfoOf(const Entry& e) {
  Info info = e.info;
  for (const auto& s : e.signals) {
    info.doneBytes += s->DoneBytes();
    info.totalBytes += s->TotalBytes();
  }
  return info;
}

std::vector<TransferController::Info> TransferController::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Info> out;
  for (const auto& [id, e] : entries_) out.push_back(InfoOf(e));
  return out;
}

std::optional<TransferController::Info> TransferController::Find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return InfoOf(it->second);
}

nlohmann::ordered_json ToJson(const TransferController::Info& info) {
  return nlohmann::ordered_json{{"id", info.id},
                                {"kind", info.kind},
                                {"state", StateName(info.state)},
                                {"label", info.label},
                                {"finished_entries", info.finishedEntries},
                                {"failed_entries", info.failedEntries},
                                {"done_bytes", info.doneBytes},
                                {"total_bytes", info.totalBytes}};
}

nlohmann::ordered_json ToJson(const TransferController::Answer& a) {
  return nlohmann::ordered_json{{"success", a.applied}, {"message", a.message}, {"state", StateName(a.state)}};
}

}  // namespace vt

/*
 * Keeps count of running transfers and renders them as text. Transfers update their tracker
 * through atomics without a lock, while each writer guards its tracker list with its own mutex and
 * a separate global mutex guards the current writer. Rendering reads live values, so its figures
 * may come from slightly different moments.
 */
#include "transfer/progress.h"

#include <fmt/format.h>

namespace vt {

ProgressTracker::ProgressTracker(std::string message, int64_t total, ProgressUnits units)
    : message_(std::move(message)), total_(total), units_(units), start_(Clock::now()) {}

void ProgressTracker::MarkDone() {
  bool expected = false;
  // Only the first caller wins the exchange, so repeated calls cannot move the finish time.
  if (done_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
    // Zero in doneAfterNs_ means "not finished yet" to Speed, so a transfer that ends within one
    // clock tick is stored as 1.
    doneAfterNs_.store(ns > 0 ? ns : 1, std::memory_order_release);
  }
}

double ProgressTracker::Speed() const {
  int64_t ns = doneAfterNs_.load(std::memory_order_acquire);
  // Still running, or between the two stores of MarkDone: measure up to now instead.
  if (ns == 0) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
  if (ns <= 0) return 0;
  return static_cast<double>(Value()) * 1e9 / static_cast<double>(ns);
}

ProgressWriter::ProgressWriter() : start_(Clock::now()) {}

std::shared_ptr<ProgressTracker> ProgressWriter::AddTracker(std::string message, int64_t total, ProgressUnits units) {
  auto t = std::make_shared<ProgressTracker>(std::move(message), total, units);
  std::lock_guard<std::mutex> lock(mu_);
  trackers_.push_back(t);
  return t;
}

std::vector<std::shared_ptr<ProgressTracker>> ProgressWriter::Trackers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trackers_;
}

size_t ProgressWriter::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trackers_.size();
}

size_t ProgressWriter::DoneCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& t : trackers_) n += t->IsDone() ? 1 : 0;
  return n;
}

std::string FormatProgressBytes(double n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The bound of 4 keeps the index inside kUnits, so larger figures stay in TiB. 1536 is divided
  // once and prints as "1.50 KiB".
  while (n >= 1024.0 && u < 4) {
    n /= 1024.0;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", n) : fmt::format("{:.2f} {}", n, kUnits[u]);
}

namespace {
std::string Figure(double v, ProgressUnits units) {
  return units == ProgressUnits::Bytes ? FormatProgressBytes(v) : fmt::format("{:.0f}", v);
}
}  // namespace

std::string ProgressWriter::Render(size_t maxLines) const {
  // Works on a copy of the list, so formatting does not hold the lock and AddTracker is not kept
  // waiting.
  auto all = Trackers();
  std::vector<std::shared_ptr<ProgressTracker>> running;
  int64_t done = 0, sum = 0, total = 0;
  for (const auto& t : all) {
    sum += t->Value();
    total += t->Total();
    if (t->IsDone())
      ++done;
    else
      running.push_back(t);
  }
  std::string out;
  // Skips the oldest running trackers: with 12 running and 10 lines allowed, output starts at
  // index 2.
  size_t first = running.size() > maxLines ? running.size() - maxLines : 0;
  for (size_t i = first; i < running.size(); ++i) {
    const auto& t = running[i];
    // A total of zero shows as 100%, which also avoids the division.
    double pct = t->Total() > 0 ? 100.0 * static_cast<double>(t->Value()) / static_cast<double>(t->Total()) : 100.0;
    out += fmt::format("{:<40.40} {:>6.2f}% {} / {} ({}/s)\n", t->Message(), pct,
                       Figure(static_cast<double>(t->Value()), t->Units()),
                       Figure(static_cast<double>(t->Total()), t->Units()), Figure(t->Speed(), t->Units()));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  double speed = secs > 0 ? static_cast<double>(sum) / secs : 0;
  // Sums cover finished trackers too, and are printed as bytes whatever the units of each tracker.
  out += fmt::format("[{}/{}] {} / {} ({}/s)\n", done, all.size(), FormatProgressBytes(static_cast<double>(sum)),
                     FormatProgressBytes(static_cast<double>(total)), FormatProgressBytes(speed));
  return out;
}

namespace {
std::mutex gCurrentMu;
std::shared_ptr<ProgressWriter> gCurrent;  // guarded by gCurrentMu
}  // namespace

std::shared_ptr<ProgressWriter> InitProgressWriter() { return std::make_shared<ProgressWriter>(); }

std::shared_ptr<ProgressWriter> CurrentProgressWriter() {
  std::lock_guard<std::mutex> lock(gCurrentMu);
  // Check and creation share one lock, so two first callers get the same display.
  if (!gCurrent) gCurrent = InitProgressWriter();
  return gCurrent;
}

std::shared_ptr<ProgressWriter> ReplaceProgressWriter() {
  auto next = InitProgressWriter();
  std::lock_guard<std::mutex> lock(gCurrentMu);
  gCurrent = next;
  return next;
}

}  // namespace vt

// The progress display shared by uploads and downloads: a set of trackers, one per object in
// transfer, each with a message, a total, a current value and a done mark.
//
// Usage:
//   auto display = ReplaceProgressWriter();             // at the start of an upload or a download
//   auto t = CurrentProgressWriter()->AddTracker(sign, size, ProgressUnits::Bytes);
//   t->SetValue(bytesSoFar);  ...  t->MarkDone();
//
// Every method is safe to call from any thread. The display owns no thread: this windowed program
// shows none of it, and a terminal front end can call Render() at its own pace. Replacing the
// current display therefore never leaves anything running; trackers still held by transfers of an
// older display keep working and are simply no longer rendered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt {

enum class ProgressUnits { Default, Bytes };

class ProgressTracker {
 public:
  ProgressTracker(std::string message, int64_t total, ProgressUnits units);

  const std::string& Message() const { return message_; }
  int64_t Total() const { return total_; }
  ProgressUnits Units() const { return units_; }

  void SetValue(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Increment(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

  void MarkDone();
  bool IsDone() const { return done_.load(std::memory_order_acquire); }

  // Average speed in units per second since the tracker was added (until done).
  double Speed() const;

 private:
  using Clock = std::chrono::steady_clock;
  const std::string message_;
  const int64_t total_;
  const ProgressUnits units_;
  const Clock::time_point start_;
  std::atomic<int64_t> value_{0};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> doneAfterNs_{0};
};

class ProgressWriter {
 public:
  ProgressWriter();

  std::shared_ptr<ProgressTracker> AddTracker(std::string message, int64_t total,
                                              ProgressUnits units = ProgressUnits::Bytes);

  // The trackers in the order they were added.
  std::vector<std::shared_ptr<ProgressTracker>> Trackers() const;
  size_t Count() const;
  size_t DoneCount() const;

  // Terminal text: one line per tracker still running (at most `maxLines`, newest last), then an
  // overall line with done/total trackers, bytes and speed. Ends with a newline.
  std::string Render(size_t maxLines = 10) const;

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ProgressTracker>> trackers_;
};

// A new, empty display.
std::shared_ptr<ProgressWriter> InitProgressWriter();

// The process-wide display: the one trackers are added to. Never null (a first display is made
// on first use).
std::shared_ptr<ProgressWriter> CurrentProgressWriter();
// Makes a new display the current one and returns it (each upload start and download start).
std::shared_ptr<ProgressWriter> ReplaceProgressWriter();

// "12.34 MiB" style figures for the renderer.
std::string FormatProgressBytes(double n);

}  // namespace vt

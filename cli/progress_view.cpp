/*
 * Turns transfer events into per-entry state and totals, then renders them as text. Event calls
 * update the entries and counters under mu_. Frame takes the same lock, picks the active entries
 * in starting order, adds their partial bytes to those of finished entries and hands plain copies
 * to RenderFrame, which keeps no state. Partial bytes of uploads come from the events, those of
 * downloads from trackers matched through signOwner_, so SetEntries must have filled that map
 * before Frame can credit them.
 */
#include "cli/progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "transfer/progress.h"

namespace vt::cli {

using nlohmann::json;

namespace {

int64_t IntOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return 0;
  const json& v = j[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

std::string TextOf(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

bool BoolOf(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// Counts display cells roughly: one per code point, two for the wide East Asian ranges.
int Cells(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte counts as one
    // byte, so i moves on with malformed names too.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n += len >= 3 ? 2 : 1;
    i += len;
  }
  return n;
}

// The tail of a name that fits `width` cells ("...c/d/file.txt"), padded to `width`.
std::string FitName(const std::string& name, int width) {
  if (width <= 0) return "";
  if (Cells(name) <= width) return name + std::string(static_cast<size_t>(width - Cells(name)), ' ');
  // Walk code points from the end.
  std::vector<size_t> starts;
  // Only bytes that begin a code point are possible cuts, so the tail cannot start in the middle
  // of a character.
  for (size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  std::string tail;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    std::string next = name.substr(*it);
    // The 3 is for the dots. With width 8, "abcdefghij" becomes "...fghij": 5 cells plus 3 fit,
    // while "efghij" would need 9.
    if (Cells(next) + 3 > width) break;
    tail = next;
  }
  std::string out = "..." + tail;
  // A two-cell character that did not fit can leave one cell over, which is padded to keep the
  // bars aligned.
  int pad = width - Cells(out);
  return pad > 0 ? out + std::string(static_cast<size_t>(pad), ' ') : out;
}

}  // namespace

std::string Bar(double fraction, int width) {
  if (width < 3) return "";
  int inner = width - 2;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounding down keeps the bar from looking full before the end: width 12 and fraction 0.99 give
  // 9 of 10 marks.
  int filled = static_cast<int>(std::floor(fraction * inner));
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(inner - filled), '.') +
         "]";
}

std::string FormatEta(double seconds) {
  // Written as a negation so that NaN is rejected along with negative values; RenderFrame passes
  // -1 when it has no speed.
  if (!(seconds >= 0) || seconds > 99 * 3600.0) return "--:--";
  // Rounded up, so 0.2 seconds left shows as "0:01" and not "0:00". 3723 seconds give "1:02:03".
  auto s = static_cast<long long>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string RenderFrame(const std::vector<ActiveFile>& active, const Totals& t, int columns, size_t maxBars) {
  columns = std::max(columns, 40);
  std::string out;
  // Frame passes the files oldest first, so skipping from the front keeps the latest: with 10
  // active and 8 bars, the first 2 are left out.
  size_t first = active.size() > maxBars ? active.size() - maxBars : 0;
  for (size_t i = first; i < active.size(); ++i) {
    const ActiveFile& f = active[i];
    // An empty file counts as complete, which also avoids a division by zero.
    double frac = f.total > 0 ? static_cast<double>(f.done) / static_cast<double>(f.total) : 1.0;
    std::string figures = fmt::format(" {:>3.0f}% {:>10} / {:<10}", std::clamp(frac, 0.0, 1.0) * 100.0,
                                      FormatProgressBytes(static_cast<double>(f.done)),
                                      FormatProgressBytes(static_cast<double>(f.total)));
    int barWidth = std::min(32, std::max(10, columns / 4));
    // Both subtracted ones matter: one is the space before the bar, the other leaves the last
    // column free so the line does not wrap. A wrapped line would take more rows than the newlines
    // DrawFrame counts. With 80 columns and figures of 29 characters, the bar gets 20 and the name
    // 29, 79 in all.
    int nameWidth = columns - 1 - barWidth - static_cast<int>(figures.size()) - 1;
    if (nameWidth >= 8)
      out += FitName(f.name, nameWidth) + " " + Bar(frac, barWidth) + figures + "\n";
    else
      out += FitName(f.name, columns - 1 - 5) + fmt::format(" {:>3.0f}%\n", std::clamp(frac, 0.0, 1.0) * 100.0);
  }
  // Without known bytes, as when there are only folders or empty files, progress follows the entry
  // count.
  double frac =
      t.totalBytes > 0
          ? static_cast<double>(t.doneBytes) / static_cast<double>(t.totalBytes)
          : (t.totalEntries > 0 ? static_cast<double>(t.doneEntries) / static_cast<double>(t.totalEntries) : 0);
  // The speed is the average since the model was made, not the current rate. 100 MB of 400 MB
  // after 50 seconds gives 2 MB/s and an ETA of "2:30".
  double speed = t.elapsedSeconds > 0 ? static_cast<double>(t.doneBytes) / t.elapsedSeconds : 0;
  double eta = speed > 0 ? static_cast<double>(t.totalBytes - t.doneBytes) / speed : -1;
  std::string figures =
      fmt::format("{}/{} entries  {} / {}  {}/s  ETA {}", t.doneEntries, t.totalEntries,
                  FormatProgressBytes(static_cast<double>(t.doneBytes)),
                  FormatProgressBytes(static_cast<double>(t.totalBytes)), FormatProgressBytes(speed), FormatEta(eta));
  // The figures matter more than the bar: the bar takes what room is left, and a narrow
  // terminal gets the short figures.
  int barWidth = std::min(22, columns - 1 - static_cast<int>(figures.size()) - 7);
  std::string line = barWidth >= 5 ? "total " + Bar(frac, barWidth) + " " + figures : "total " + figures;
  if (static_cast<int>(line.size()) >= columns) {
    line = fmt::format("total {}/{}  {}/{}  ETA {}", t.doneEntries, t.totalEntries,
                       FormatProgressBytes(static_cast<double>(t.doneBytes)),
                       FormatProgressBytes(static_cast<double>(t.totalBytes)), FormatEta(eta));
  }
  if (static_cast<int>(line.size()) >= columns) line.resize(static_cast<size_t>(columns - 1));
  out += line + "\n";
  return out;
}

namespace {

// Sizes come from the service: a hostile one may name sizes that overflow any sum. Sums stop at
// the largest value instead (as the preview's do), and sizes are never negative.
int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t out = 0;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  return __builtin_add_overflow(a, b, &out) ? (b > 0 ? INT64_MAX : INT64_MIN) : out;
}
int64_t SizeOf(const json& j, const char* key) { return std::max<int64_t>(0, IntOf(j, key)); }

}  // namespace

// totalBytes_ is added to and not reset, so a model should be given its list once.
void TransferModel::SetEntries(const json& files, int64_t totalEntries) {
  std::lock_guard<std::mutex> lock(mu_);
  totalEntries_ = totalEntries;
  if (!files.is_array()) return;
  for (const auto& f : files) {
    std::string name = TextOf(f, "name");
    bool regular = download_ ? BoolOf(f, "file") : true;
    Entry e;
    e.name = name;
    // Download lists may hold entries that are not files; these count as entries but add no bytes.
    e.size = regular ? SizeOf(f, "size") : 0;
    totalBytes_ = AddSaturating(totalBytes_, e.size);
    if (download_ && f.contains("shard") && f["shard"].is_array()) {
      for (const auto& s : f["shard"])
        if (s.is_string()) signOwner_.emplace(s.get<std::string>(), name);
    }
    entries_[name] = std::move(e);
  }
}

// The first "error" or "completed" report settles an entry and later ones change no counter. A
// failed entry counts as done, but its size is not added to doneBytes_.
bool TransferModel::OnDownloadReport(const json& r) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = TextOf(r, "fileName");
  std::string status = TextOf(r, "status");
  Entry& e = entries_[name];
  e.name = name;
  if (status == "error" || status == "completed") {
    if (e.finished) return false;
    e.finished = true;
    e.active = false;
    ++doneEntries_;
    if (status == "error")
      failures_.push_back({name, TextOf(r, "error")});
    else
      doneBytes_ = AddSaturating(doneBytes_, e.size);
    return true;
  }
  if (!e.active && !e.finished && status == "downloading") {
    e.active = true;
    e.order = nextOrder_++;
  }
  return false;
}

bool TransferModel::OnUploadProgress(const json& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = TextOf(entry, "name");
  Entry& e = entries_[name];
  e.name = name;
  e.size = SizeOf(entry, "size");
  e.progress = SizeOf(entry, "progress");
  if (e.finished) return false;
  // An empty file finishes with its first event, since 0 >= 0.
  if (e.progress >= e.size) {
    e.finished = true;
    e.active = false;
    ++doneEntries_;
    doneBytes_ = AddSaturating(doneBytes_, e.size);
    return true;
  }
  if (!e.active) {
    e.active = true;
    e.order = nextOrder_++;
  }
  return false;
}

std::string TransferModel::Frame(int columns) {
  std::map<std::string, int64_t> bytesByName;
  if (download_) {
    auto display = CurrentProgressWriter();
    // This lock ends with the block, because mu_ is not recursive and is taken again below. An
    // entry that finishes between the two locks is no longer active, so its tracker bytes are
    // ignored and not counted on top of doneBytes_.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& t : display->Trackers()) {
      auto owner = signOwner_.find(t->Message());
      if (owner != signOwner_.end()) {
        bytesByName[owner->second] = AddSaturating(bytesByName[owner->second], std::max<int64_t>(0, t->Value()));
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const Entry*> act;
  // The pointers taken here refer into entries_ and are valid only while the lock is held.
  for (const auto& [name, e] : entries_)
    if (e.active) act.push_back(&e);
  std::sort(act.begin(), act.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<ActiveFile> active;
  Totals t;
  t.doneBytes = doneBytes_;
  for (const Entry* e : act) {
    int64_t done = download_ ? bytesByName[e->name] : e->progress;
    // Trackers can report more than the listed size; the clamp keeps the bar and the total from
    // running past it.
    done = std::clamp<int64_t>(done, 0, e->size);
    active.push_back({e->name, done, e->size});
    t.doneBytes = AddSaturating(t.doneBytes, done);
  }
  t.totalBytes = totalBytes_;
  t.doneEntries = doneEntries_;
  t.totalEntries = totalEntries_;
  t.elapsedSeconds = std::chrono::duration<double>(Clock::now() - start_).count();
  return RenderFrame(active, t, columns);
}

std::vector<TransferModel::Failure> TransferModel::Failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

int64_t TransferModel::DoneEntries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return doneEntries_;
}

int64_t TransferModel::DoneBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return doneBytes_;
}

// start_ is const, so no lock is needed.
double TransferModel::ElapsedSeconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

}  // namespace vt::cli

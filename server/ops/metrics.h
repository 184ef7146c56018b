// The service's request counters for GET /metrics, in Prometheus's text format: requests by
// action (or route) and status, their latency, bytes in and out. Figures that live elsewhere
// (database pool, workers, store errors) are added by the caller when rendering.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vt::server {

class Metrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   10};

  // One finished request: `what` is the task endpoint's action, or the route for the others.
  void Request(const std::string& what, int status, double seconds, uint64_t bytesIn, uint64_t bytesOut);
  // The text of every counter, each with its HELP and TYPE lines.
  std::string Render() const;

 private:
  struct Latency {
    std::array<uint64_t, kBuckets.size()> counts{};
    uint64_t total = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, Latency> latency_;
  uint64_t bytesIn_ = 0, bytesOut_ = 0;
};

// A label value as the text format wants it (backslash, quote and newline escaped).
std::string PromLabel(const std::string& value);
// One metric with its HELP and TYPE lines and a single value.
std::string PromMetric(const std::string& name, const std::string& type, const std::string& help, double value);

}  // namespace vt::server

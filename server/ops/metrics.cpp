/*
 * Counts finished requests and writes the counts as Prometheus text. Request adds to the counters
 * and Render reads them, both under mu_, so a scrape sees each request either whole or not at all.
 * PromLabel and PromMetric touch no shared state and can be called from anywhere.
 */
#include "server/ops/metrics.h"

#include <cstdio>

namespace vt::server {

std::string PromLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    // A raw quote would end the label early: a"b is written as a\"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PromMetric(const std::string& name, const std::string& type, const std::string& help, double value) {
  char num[64];
  // Seventeen significant digits are enough to read back the same double.
  std::snprintf(num, sizeof num, "%.17g", value);
  return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + num + "\n";
}

void Metrics::Request(const std::string& what, int status, double seconds, uint64_t bytesIn, uint64_t bytesOut) {
  std::lock_guard lock(mu_);
  ++requests_[{what, status}];
  Latency& l = latency_[what];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // Buckets are cumulative, as the format wants: 0.03 s adds one to the bucket for 0.05 and to
    // each larger one. A request over 10 s is in none of them and shows only in total.
    if (seconds <= kBuckets[i]) ++l.counts[i];
  }
  ++l.total;
  l.sum += seconds;
  bytesIn_ += bytesIn;
  bytesOut_ += bytesOut;
}

std::string Metrics::Render() const {
  std::string out;
  char num[64];
  std::lock_guard lock(mu_);
  out += "# HELP vantor_requests_total Requests answered, by action (task endpoint) or route, and HTTP status.\n";
  out += "# TYPE vantor_requests_total counter\n";
  for (const auto& [key, n] : requests_) {
    out += "vantor_requests_total{action=\"" + PromLabel(key.first) + "\",status=\"" + std::to_string(key.second) +
           "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP vantor_request_duration_seconds Time from a request's start to its answer.\n";
  out += "# TYPE vantor_request_duration_seconds histogram\n";
  for (const auto& [what, l] : latency_) {
    const std::string label = "action=\"" + PromLabel(what) + "\"";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      std::snprintf(num, sizeof num, "%g", kBuckets[i]);
      out += "vantor_request_duration_seconds_bucket{" + label + ",le=\"" + num + "\"} " + std::to_string(l.counts[i]) +
             "\n";
    }
    // The +Inf bucket must equal the count line, so both print total.
    out += "vantor_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(l.total) + "\n";
    std::snprintf(num, sizeof num, "%.6f", l.sum);
    out += "vantor_request_duration_seconds_sum{" + label + "} " + num + "\n";
    out += "vantor_request_duration_seconds_count{" + label + "} " + std::to_string(l.total) + "\n";
  }
  out += "# HELP vantor_received_bytes_total Request body bytes received.\n";
  out += "# TYPE vantor_received_bytes_total counter\n";
  out += "vantor_received_bytes_total " + std::to_string(bytesIn_) + "\n";
  out += "# HELP vantor_sent_bytes_total Response body bytes sent.\n";
  out += "# TYPE vantor_sent_bytes_total counter\n";
  out += "vantor_sent_bytes_total " + std::to_string(bytesOut_) + "\n";
  return out;
}

}  // namespace vt::server

// Whether the service answered recently, as the page shows it: "online" after any reply,
// "connecting" while a call is being retried, "offline" once a call gave up. While offline a
// light probe asks the service every few seconds, so the state turns "online" by itself when it
// answers again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/service_client.h"

namespace vt {

class ServiceStatus {
 public:
  using Probe = std::function<bool()>;  // does the service answer now?
  using Sink = std::function<void(const std::string& event, const nlohmann::json& args)>;

  explicit ServiceStatus(Probe probe, std::chrono::milliseconds probeEvery = std::chrono::seconds(10));
  ~ServiceStatus();
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Starts telling `sink` of changes ("service-status") and retries ("service-retrying"), and
  // starts the probe worker.
  void Start(Sink sink);
  // No event after this returns; the probe worker is joined. Idempotent.
  void Stop();

  // The envelope's observer.
  void OnExchange(const api::ExchangeOutcome& outcome);

  // {"state": ..., "last_ok": RFC 3339 local time or ""}
  nlohmann::json Snapshot() const;

 private:
  nlohmann::json SnapshotLocked() const;
  // Sets the state; tells the sink when it changed. Caller holds mu_.
  void SetLocked(const char* state, bool answered);
  void ProbeLoop();

  Probe probe_;
  std::chrono::milliseconds probeEvery_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string state_ = "connecting";
  std::string lastOk_;
  Sink sink_;
  bool stopping_ = false;
  std::thread prober_;
};

}  // namespace vt

// Fault switches for tests: storage refusals, connection resets, delays, corrupted downloads,
// forced "need_update" and failing actions. Set by flags at start and by the admin endpoint.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt::server {

// Which storage requests a switch applies to.
enum class StorageOp { Upload, Download };

struct ActionFailure {
  std::string action;
  int code = 500;
  std::string message;
  int count = 1;
};

class Faults {
 public:
  // Applies a JSON object of switches (see the admin endpoint). Unknown keys and values of the
  // wrong type are refused and nothing changes.
  Status Apply(const nlohmann::json& j);
  void Reset();
  nlohmann::json State() const;

  // Each Take* consumes one use of a counted switch when it applies.
  int TakeStorageStatus(StorageOp op);
  bool TakeResetMidBody(StorageOp op);
  int TakeDelayMs();
  bool TakeCorruptDownload();
  bool NeedUpdate() const;
  std::optional<ActionFailure> TakeActionFailure(const std::string& action);

 private:
  struct Switches {
    int storageStatus = 0;
    int storageCount = 0;
    std::string storageTarget = "any";
    int resetMidBody = 0;
    std::string resetTarget = "any";
    int delayMs = 0;
    int delayCount = 0;  // 0: every request while delay_ms is set
    int corruptDownload = 0;
    bool needUpdate = false;
    std::vector<ActionFailure> failures;
  };
  static bool Matches(const std::string& target, StorageOp op);

  mutable std::mutex mu_;
  Switches s_;
};

}  // namespace vt::server

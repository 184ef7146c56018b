// The one way back-end modules talk to the page: named events with a list of data items.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace vt {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `args` is a JSON array; the page receives its items as separate arguments. Ordered, so the
  // records an event carries keep the key order their field tables give them.
  virtual void Emit(const std::string& name, const nlohmann::ordered_json& args) = 0;
};

// The items of an "api-error" event: the failure's text, then, when the failure names a transfer
// or has a kind, a record {"taskUuid", "error_kind"} (each key only when known) so that the page
// marks that transfer alone and words the failure by its kind. Text that is not valid UTF-8 (a
// hostile name) is replaced.
nlohmann::ordered_json ApiErrorArgs(const Error& failure, const std::string& taskUuid = "");

}  // namespace vt

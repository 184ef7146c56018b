// The one way back-end modules talk to the page: named events with a list of data items.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vt {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `args` is a JSON array; the page receives its items as separate arguments. Ordered, so the
  // records an event carries keep the key order their field tables give them.
  virtual void Emit(const std::string& name, const nlohmann::ordered_json& args) = 0;
};

}  // namespace vt

// The one way back-end modules talk to the page: named events with a list of data items.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vt {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `args` is a JSON array; the page receives its items as separate arguments.
  virtual void Emit(const std::string& name, const nlohmann::json& args) = 0;
};

}  // namespace vt

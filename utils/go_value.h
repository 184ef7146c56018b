// Values as the service's own "%v" prints them, so log lines read the same on both sides.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vt::gofmt {

// A double as "%v" prints it: shortest round-trip digits; exponent form ("1e+06", "1.5e-05")
// when the decimal exponent is below -4 or at least 6 (at least two exponent digits).
std::string Float(double v);

// A JSON value as "%v" prints a decoded generic value: text as it is, numbers as Float (JSON
// numbers are doubles), true/false, null as "<nil>", lists as "[a b]", objects as
// "map[k1:v1 k2:v2]" with keys in ascending order.
std::string Value(const nlohmann::json& v);

}  // namespace vt::gofmt

/*
 * Builds log text from doubles and JSON trees. Value walks a JSON tree recursively and sends
 * numbers of each stored kind through Float, so 3 and 3.0 print alike. Float gets its digits and
 * exponent from one scientific conversion, then places the decimal point by hand, because the
 * switch to exponent form follows its own limits.
 */
#include "utils/go_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "utils/strings.h"

namespace vt::gofmt {

std::string Float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is settled here so that the sign of negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = !sci.empty() && sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the leading sign, so "+06" gives 6 and "-05" gives -5.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = neg ? "-" : "";
  // 1234567 has exponent 6 and prints as 1.234567e+06, while 100000 has exponent 5 and stays
  // 100000.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // digits before the decimal point
  // Three placements of the point: 0.00012 has digits 12 and dp -3, giving "0." + "000" + "12";
  // 1500 has digits 15 and dp 4, so two zeros follow; 1234.5 has digits 12345 and dp 4, so the
  // point falls inside.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string Value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return GoBool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      // Going through double rounds integers beyond 2^53: 9007199254740993 prints as
      // 9.007199254740992e+15.
      return Float(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return Float(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Float(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += Value(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: ascending key order
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + Value(it.value());
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace vt::gofmt

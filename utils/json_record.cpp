/*
 * Converts single JSON values to and from C++ members, as the non-template part under the record
 * templates. The readers share one contract: an absent key or null returns early, a fitting value
 * is stored, and anything else leaves a message in err. Because err is passed from field to field
 * and only filled while empty, one string can serve a whole record and end up holding its first
 * problem.
 */
#include "utils/json_record.h"

#include <cmath>

namespace vt {

using nlohmann::json;

ojson TextListToJson(const std::optional<std::vector<std::string>>& v) {
  // Unset and empty differ: nullopt gives null, an empty vector gives [].
  if (!v) return nullptr;
  ojson a = ojson::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

ojson ObjectToJson(const std::optional<json>& v) {
  if (!v || v->is_null()) return nullptr;
  // Going through text turns the sorted json into an ordered_json, so keys come out in ascending
  // order, and replaces invalid UTF-8 on the way.
  return ojson::parse(v->dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace record_detail {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace record_detail

namespace jsonread {
namespace {
std::string FieldName(const char* key, const char* owner) {
  return owner ? std::string(owner) + "." + key : std::string(key);
}

void TypeError(std::string& err, const json& v, const char* key, const char* want, const char* owner) {
  if (err.empty())
    err = std::string("json: cannot unmarshal ") + v.type_name() + " into field " + FieldName(key, owner) +
          " of type " + want;
}
}  // namespace

void NotList(const json& v, const char* key, std::string& err, const char* owner) {
  // Unlike TypeError, this names no wanted type, as the item type is not known here.
  if (err.empty())
    err = std::string("json: cannot unmarshal ") + v.type_name() + " into field " + FieldName(key, owner);
}

void Text(const json& j, const char* key, std::string& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_string())
    out = it->get<std::string>();
  else
    TypeError(err, *it, key, "string", owner);
}

void Int(const json& j, const char* key, int64_t& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    // is_number_integer also holds for unsigned values, and 9223372036854775808 would turn
    // negative if read as int64_t.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      TypeError(err, *it, key, "int64", owner);
    else
      out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    // A whole number written with a fraction or exponent (1e+06) still fits an integer field.
    double d = it->get<double>();
    // 1e+06 is stored as 1000000, while 1.5 fails the floor test. The bound stays below 2^63
    // (about 9.223e18), beyond which the cast is undefined.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
      out = static_cast<int64_t>(d);
    else
      TypeError(err, *it, key, "int64", owner);
  } else {
    TypeError(err, *it, key, "int64", owner);
  }
}

void Float(const json& j, const char* key, double& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Integers are accepted too, so 3 reads as 3.0.
  if (it->is_number())
    out = it->get<double>();
  else
    TypeError(err, *it, key, "float64", owner);
}

void UInt32(const json& j, const char* key, uint32_t& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Parsed non-negative integers are unsigned; the next branch takes signed ones set from code.
  // 4294967295 fits, while 4294967296, -1 and even 5.0 are reported.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFull)
    out = static_cast<uint32_t>(it->get<uint64_t>());
  else if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 0xFFFFFFFFll)
    out = static_cast<uint32_t>(it->get<int64_t>());
  else
    TypeError(err, *it, key, "uint32", owner);
}

void Bool(const json& j, const char* key, bool& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_boolean())
    out = it->get<bool>();
  else
    TypeError(err, *it, key, "bool", owner);
}

void Object(const json& j, const char* key, std::optional<json>& out, std::string& err, const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_object())
    out = *it;
  else
    TypeError(err, *it, key, "map[string]interface {}", owner);
}

void TextList(const json& j, const char* key, std::optional<std::vector<std::string>>& out, std::string& err,
              const char* owner) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) {
    TypeError(err, *it, key, "[]string", owner);
    return;
  }
  std::vector<std::string> items;
  for (const auto& e : *it) {
    if (e.is_string())
      items.push_back(e.get<std::string>());
    else {
      TypeError(err, e, key, "string", owner);
      // An empty text holds the place of a wrong item, so later ones keep their positions: ["a",
      // 5, "b"] gives "a", "", "b" plus an error.
      items.emplace_back();
    }
  }
  // An empty list still sets out, so it is written back as [] and not as null.
  out = std::move(items);
}

}  // namespace jsonread

}  // namespace vt

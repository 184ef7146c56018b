// Records described once by a field table, from which their JSON writing, JSON reading and
// "%+v" / "%v" log texts are derived.
//
// A record opts in with a specialisation of RecordFields:
//
//   template <> struct RecordFields<Pagination> {
//     static constexpr const char* kName = "Pagination";
//     static constexpr auto kFields = std::make_tuple(Field("page", &Pagination::page, "Page"),
//                                                     Field("limit", &Pagination::limit, "Limit"));
//   };
//
// Optional members of the specialisation change how it is read:
//   kQualified = true   errors name the field as "Record.key" (the settings and login records);
//   kFoldCase = true    keys also match case-insensitively when no exact key is present;
//   kNullIsError = true a null in place of the record is reported, not skipped.
//
// Writers put every field in table order; optional lists and objects never filled are written as
// null, optional texts, numbers and flags never set are left out (keys present only sometimes). Readers take what they
// find: missing keys and nulls leave fields as they are, unknown keys are ignored, and a value of the wrong type leaves
// its field and is reported (the first problem).
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/go_value.h"
#include "utils/strings.h"

namespace vt {

using ojson = nlohmann::ordered_json;

template <class R>
struct RecordFields;

template <class R, class M>
struct FieldRow {
  const char* key;
  M R::*member;
  const char* goName;
};

// A record whose keys stand at the top level of the enclosing one (its "%+v" text still nests).
template <class R, class M>
struct EmbeddedRow {
  M R::*member;
  const char* goName;
};

template <class R, class M>
constexpr FieldRow<R, M> Field(const char* key, M R::*member, const char* goName) {
  return {key, member, goName};
}

template <class R, class M>
constexpr EmbeddedRow<R, M> Embedded(M R::*member, const char* goName) {
  return {member, goName};
}

template <class R>
concept DescribedRecord = requires {
  RecordFields<R>::kFields;
};

// JSON helpers for values outside the tables: optional lists and objects write null when never
// filled; text that is not valid UTF-8 (a hostile name) is replaced, never thrown on.
ojson TextListToJson(const std::optional<std::vector<std::string>>& v);
ojson ObjectToJson(const std::optional<nlohmann::json>& v);

// Reading helpers, also for values outside the tables. `owner` (optional) qualifies the field in
// messages: "json: cannot unmarshal string into field Owner.key of type int64".
namespace jsonread {
void Text(const nlohmann::json& j, const char* key, std::string& out, std::string& err, const char* owner = nullptr);
void Int(const nlohmann::json& j, const char* key, int64_t& out, std::string& err, const char* owner = nullptr);
void UInt32(const nlohmann::json& j, const char* key, uint32_t& out, std::string& err, const char* owner = nullptr);
void Bool(const nlohmann::json& j, const char* key, bool& out, std::string& err, const char* owner = nullptr);
void Float(const nlohmann::json& j, const char* key, double& out, std::string& err, const char* owner = nullptr);
void Object(const nlohmann::json& j, const char* key, std::optional<nlohmann::json>& out, std::string& err,
            const char* owner = nullptr);
void TextList(const nlohmann::json& j, const char* key, std::optional<std::vector<std::string>>& out, std::string& err,
              const char* owner = nullptr);
void NotList(const nlohmann::json& v, const char* key, std::string& err, const char* owner);
}  // namespace jsonread

template <DescribedRecord R>
ojson ToJson(const R& r);
template <DescribedRecord R>
std::string FromJson(const nlohmann::json& j, R& out);

template <class T>
ojson ListToJson(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  ojson a = ojson::array();
  for (const auto& e : *v) a.push_back(ToJson(e));
  return a;
}

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {
  using Item = T;
};

// A text, number or flag that a record holds only sometimes: left out when unset.
template <class T>
struct IsOptionalScalar : std::false_type {};
template <class T>
requires(std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
         std::is_same_v<T, bool>) struct IsOptionalScalar<std::optional<T>> : std::true_type {
  using Item = T;
};

// A nested record that the sender may leave out (null or absent): written as null when empty.
template <class T>
struct IsOptionalRecord : std::false_type {};
template <class T>
struct IsOptionalRecord<std::optional<T>> : std::bool_constant<DescribedRecord<T>> {
  using Item = T;
};

template <class R>
constexpr bool Qualified() {
  if constexpr (requires { RecordFields<R>::kQualified; }) return RecordFields<R>::kQualified;
  return false;
}
template <class R>
constexpr bool FoldCase() {
  if constexpr (requires { RecordFields<R>::kFoldCase; }) return RecordFields<R>::kFoldCase;
  return false;
}
template <class R>
constexpr bool NullIsError() {
  if constexpr (requires { RecordFields<R>::kNullIsError; }) return RecordFields<R>::kNullIsError;
  return false;
}

template <class M>
ojson Encode(const M& v) {
  if constexpr (std::is_same_v<M, std::optional<nlohmann::json>>) {
    return ObjectToJson(v);
  } else if constexpr (IsOptionalScalar<M>::value) {
    return v ? ojson(*v) : ojson(nullptr);  // EncodeRow leaves an unset one out
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    return TextListToJson(v);
  } else if constexpr (IsOptionalVector<M>::value) {
    return ListToJson(v);
  } else if constexpr (IsVector<M>::value) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsOptionalRecord<M>::value) {
    return v ? ToJson(*v) : ojson(nullptr);
  } else if constexpr (DescribedRecord<M>) {
    return ToJson(v);
  } else {
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> || std::is_same_v<M, uint32_t> ||
                      std::is_same_v<M, bool> || std::is_same_v<M, double>,
                  "no JSON form for this member type");
    return ojson(v);
  }
}

template <class R, class M>
void EncodeRow(ojson& j, const R& r, const FieldRow<R, M>& f) {
  if constexpr (IsOptionalScalar<M>::value) {
    if (!(r.*f.member)) return;
  }
  j[f.key] = Encode(r.*f.member);
}
template <class R, class M>
void EncodeRow(ojson& j, const R& r, const EmbeddedRow<R, M>& f) {
  ojson inner = ToJson(r.*f.member);
  for (auto it = inner.begin(); it != inner.end(); ++it) j[it.key()] = std::move(it.value());
}

template <class Item>
void DecodeItems(const nlohmann::json& arr, std::vector<Item>& items, std::string& err) {
  items.reserve(arr.size());
  for (const auto& e : arr) {
    Item item{};
    std::string e2 = FromJson(e, item);
    if (err.empty() && !e2.empty()) err = std::move(e2);
    items.push_back(std::move(item));
  }
}

// Reads the value `holder` has under `key` (present) into `out`.
template <class M>
void DecodeValue(const nlohmann::json& holder, const char* key, M& out, std::string& err, const char* owner) {
  using namespace jsonread;
  if constexpr (std::is_same_v<M, std::string>) {
    Text(holder, key, out, err, owner);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    Int(holder, key, out, err, owner);
  } else if constexpr (IsOptionalScalar<M>::value) {
    // A value that may be left out: null or absent leaves it unset.
    if (holder.at(key).is_null()) {
      out.reset();
      return;
    }
    typename IsOptionalScalar<M>::Item value{};
    std::string bad;
    DecodeValue(holder, key, value, bad, owner);
    if (bad.empty())
      out = std::move(value);
    else if (err.empty())
      err = std::move(bad);
  } else if constexpr (std::is_same_v<M, uint32_t>) {
    UInt32(holder, key, out, err, owner);
  } else if constexpr (std::is_same_v<M, bool>) {
    Bool(holder, key, out, err, owner);
  } else if constexpr (std::is_same_v<M, double>) {
    Float(holder, key, out, err, owner);
  } else if constexpr (std::is_same_v<M, std::optional<nlohmann::json>>) {
    Object(holder, key, out, err, owner);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    TextList(holder, key, out, err, owner);
  } else if constexpr (IsOptionalVector<M>::value || IsVector<M>::value) {
    const auto& v = holder.at(key);
    if (v.is_null()) return;
    if (!v.is_array()) {
      NotList(v, key, err, owner);
      return;
    }
    if constexpr (IsOptionalVector<M>::value) {
      std::vector<typename IsOptionalVector<M>::Item> items;
      DecodeItems(v, items, err);
      out = std::move(items);
    } else {
      std::vector<typename IsVector<M>::Item> items;
      DecodeItems(v, items, err);
      out = std::move(items);
    }
  } else if constexpr (IsOptionalRecord<M>::value) {
    const auto& v = holder.at(key);
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename IsOptionalRecord<M>::Item item{};
    std::string e = FromJson(v, item);
    if (err.empty()) err = std::move(e);
    out = std::move(item);
  } else {
    static_assert(DescribedRecord<M>, "no JSON reading for this member type");
    std::string e = FromJson(holder.at(key), out);
    if (err.empty()) err = std::move(e);
  }
}

bool EqualFold(std::string_view a, std::string_view b);

// The key under which `key` is found in `j`: exact, else (fold-case records) the last key that
// matches it case-insensitively in key order. nullptr when absent.
template <class R>
const std::string* FindKey(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end()) return &it.key();
  if constexpr (FoldCase<R>()) {
    const std::string* found = nullptr;
    for (auto k = j.begin(); k != j.end(); ++k)
      if (EqualFold(k.key(), key)) found = &k.key();
    return found;
  }
  return nullptr;
}

template <class R, class M>
void DecodeRow(const nlohmann::json& j, R& r, const FieldRow<R, M>& f, std::string& err) {
  const std::string* key = FindKey<R>(j, f.key);
  if (key == nullptr) return;
  const char* owner = Qualified<R>() ? RecordFields<R>::kName : nullptr;
  if (*key == f.key) {
    DecodeValue(j, f.key, r.*f.member, err, owner);
  } else {
    // Read under its own spelling, reported under the record's.
    nlohmann::json one = nlohmann::json::object();
    one[f.key] = j.at(*key);
    DecodeValue(one, f.key, r.*f.member, err, owner);
  }
}
template <class R, class M>
void DecodeRow(const nlohmann::json& j, R& r, const EmbeddedRow<R, M>& f, std::string& err) {
  std::string e = FromJson(j, r.*f.member);
  if (err.empty()) err = std::move(e);
}

// "%+v" and "%v" texts of one member.
template <bool Named, class M>
std::string GoText(const M& v);

template <bool Named, class T>
std::string GoItems(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += GoText<Named>(v[i]);
  }
  return out + "]";
}

template <bool Named, class R>
std::string GoRecordText(const R& r) {
  std::string out = "{";
  bool first = true;
  auto one = [&](const auto& row) {
    if (!first) out += ' ';
    first = false;
    if constexpr (Named) {
      out += row.goName;
      out += ':';
    }
    out += GoText<Named>(r.*(row.member));
  };
  std::apply([&](const auto&... rows) { (one(rows), ...); }, RecordFields<R>::kFields);
  return out + "}";
}

template <bool Named, class M>
std::string GoText(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, bool>) {
    return GoBool(v);
  } else if constexpr (std::is_integral_v<M>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return gofmt::Value(nlohmann::json(v));
  } else if constexpr (IsOptionalScalar<M>::value) {
    return v ? GoText<Named>(*v) : "<nil>";
  } else if constexpr (std::is_same_v<M, std::optional<nlohmann::json>>) {
    return v && !v->is_null() ? gofmt::Value(*v) : "map[]";
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    return v ? GoList(*v) : "[]";
  } else if constexpr (IsOptionalVector<M>::value) {
    return v ? GoItems<Named>(*v) : "[]";
  } else if constexpr (IsVector<M>::value) {
    return GoItems<Named>(v);
  } else if constexpr (IsOptionalRecord<M>::value) {
    // An absent record logs as its empty form, as before it could be absent.
    return GoRecordText<Named>(v ? *v : typename IsOptionalRecord<M>::Item{});
  } else {
    static_assert(DescribedRecord<M>, "no log text for this member type");
    return GoRecordText<Named>(v);
  }
}

}  // namespace record_detail

template <DescribedRecord R>
ojson ToJson(const R& r) {
  ojson j = ojson::object();
  std::apply([&](const auto&... rows) { (record_detail::EncodeRow(j, r, rows), ...); }, RecordFields<R>::kFields);
  return j;
}

template <DescribedRecord R>
std::string FromJson(const nlohmann::json& j, R& out) {
  std::string err;
  if (!j.is_object()) {
    if (!j.is_null() || record_detail::NullIsError<R>())
      err = std::string("json: cannot unmarshal ") + j.type_name() + " into Go value of type " + RecordFields<R>::kName;
    return err;
  }
  std::apply([&](const auto&... rows) { (record_detail::DecodeRow(j, out, rows, err), ...); },
             RecordFields<R>::kFields);
  return err;
}

namespace gofmt {
// "%+v": {Name:value ...}, nested records and lists of them alike.
template <DescribedRecord R>
std::string Record(const R& r) {
  return record_detail::GoRecordText<true>(r);
}
// "%v": the values alone, {value value ...}; a list as [{...} {...}].
template <class T>
std::string Values(const T& v) {
  return record_detail::GoText<false>(v);
}
}  // namespace gofmt

// Compact JSON text; text that is not valid UTF-8 (a hostile name) is replaced, never thrown on.
inline std::string DumpText(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }
inline std::string DumpText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// The record as a plain JSON value for the bridge and events.
inline nlohmann::json Plain(const ojson& j) { return nlohmann::json::parse(DumpText(j)); }

// An event's record as JSON, its text made valid (names come from elsewhere: the service, the
// user's files).
template <DescribedRecord R>
ojson EventRecord(const R& r) {
  return ojson::parse(DumpText(ToJson(r)));
}

}  // namespace vt

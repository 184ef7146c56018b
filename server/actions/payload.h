// Strict reading of request payloads: every key the client is expected to send must be there
// with the type the wire format gives it; the first problem becomes the refusal message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::server {

class Fields {
 public:
  // `what` names the record in messages ("entry 3", "payload").
  Fields(const nlohmann::json& obj, std::string what);

  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }
  void Fail(const std::string& msg);

  std::string Text(const char* key);
  int64_t Int(const char* key);
  uint32_t UInt32(const char* key);
  bool Bool(const char* key);
  // An object or null (nullopt for null).
  std::optional<nlohmann::json> ObjectOrNull(const char* key);
  // A list of texts or null (nullopt for null).
  std::optional<std::vector<std::string>> TextListOrNull(const char* key);
  // Any list or null; only the type is checked.
  void ListOrNull(const char* key);

 private:
  const nlohmann::json* Get(const char* key);

  const nlohmann::json& obj_;
  std::string what_;
  std::string err_;
};

// Bounds on any JSON a client sends, checked while parsing: nothing deeper is built (copies and
// destruction of the tree recurse), and no more values than a full task needs.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr size_t kMaxJsonValues = 400000;

// Parses client JSON within those bounds; nullopt with `err` set when it is not JSON or too big.
std::optional<nlohmann::json> ParseLimited(const std::string& text, std::string& err);
// Parses the envelope's "data" text; it must hold a JSON object.
std::optional<nlohmann::json> ParseObject(const std::string& text, std::string& err);

}  // namespace vt::server

// Value texts in the forms the service and the program's log lines use: numbers as the shortest
// text that reads back to the same double (1e+06, 3600, 0.5, 1.5e-05), generic JSON values and
// records as "%v"/"%+v" render them, and form-URL-encoded query strings.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transfer/records.h"

namespace vt::gofmt {

// A double as "%v" prints it: shortest round-trip digits; exponent form ("1e+06", "1.5e-05")
// when the decimal exponent is below -4 or at least 6 (at least two exponent digits).
std::string Float(double v);

// A JSON value as "%v" prints a decoded generic value: text as it is, numbers as Float (JSON
// numbers are doubles), true/false, null as "<nil>", lists as "[a b]", objects as
// "map[k1:v1 k2:v2]" with keys in ascending order.
std::string Value(const nlohmann::json& v);

// Records as "%+v" prints them: {Field:value ...}.
std::string Record(const GetFileTreeRequest& r);
std::string Record(const FileInfo& r);
std::string Record(const UploadTaskFileShard& r);
std::string Record(const UploadTaskFile& r);
std::string Record(const FileTree& r);

// Form-URL encoding of one component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte is %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// The parameters of a JSON object as "k1=v1&k2=v2", keys in ascending byte order; a text value
// is used as it is, any other value as Value() prints it. Not an object: "".
std::string EncodeQuery(const nlohmann::json& params);

// Adds an encoded query to a URL: after "?" when the URL has no query yet, after "&" when it has
// one. A fragment ("#...") is dropped: it is never sent. An empty query leaves the URL as it is.
std::string AppendQuery(const std::string& url, const std::string& encoded);

}  // namespace vt::gofmt

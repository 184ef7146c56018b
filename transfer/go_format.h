// Form-URL-encoded query strings as the service builds and reads them; number and record texts
// come with utils/go_value.h and the record tables.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transfer/records.h"
#include "utils/go_value.h"

namespace vt::gofmt {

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

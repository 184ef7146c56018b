// Shell-style path patterns as the scan's exclusion rules use them: "*" any run of characters
// other than "/", "?" one such character, "[...]" / "[^...]" a class of characters or ranges,
// "\" escapes the next character. Characters are UTF-8 sequences.
#pragma once

#include <string_view>

namespace vt::upload {

enum class MatchResult { NoMatch, Match, BadPattern };

// Whether `pattern` matches the whole of `name`. A malformed pattern ("[", "a\", "[]", "[z-") is
// reported as BadPattern whether or not a prefix matched.
MatchResult PathMatch(std::string_view pattern, std::string_view name);

}  // namespace vt::upload

// Text from requests is not trusted to be UTF-8: it is repaired before it reaches JSON or a log
// line, and cut only between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::server {

// Invalid UTF-8 sequences (and encoded surrogates or overlong forms) become U+FFFD.
std::string ValidUtf8(std::string_view text);
// The longest prefix of at most maxBytes that ends on a character boundary (input: valid UTF-8).
std::string TruncateUtf8(std::string_view text, size_t maxBytes);

}  // namespace vt::server

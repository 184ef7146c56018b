// Content type of a body from its first bytes, by the WHATWG MIME-sniffing rules (the table of
// signatures a web client uses: HTML, XML, PDF, PostScript, text with byte-order marks, images,
// audio and video, fonts, archives, WebAssembly, then plain text or binary).
#pragma once

#include <string>
#include <string_view>

namespace vt::upload {

// Looks at no more than the first 512 bytes. Always returns a valid type;
// "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace vt::upload

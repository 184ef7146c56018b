// Rules of the app's own origin: where the page lives, which of its paths name files, how they are
// typed, and which addresses count as the outside web. No GTK here, so tests need no display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::shell {

// The page is served from the executable under this scheme and host only.
inline constexpr const char* kAppScheme = "vantor";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kAppUrl = "vantor://app/";

// Everything the page needs is its own: scripts, styles, fonts. Inline styles stay allowed because
// the component kit sets style attributes at run time; images may also be data: URIs (the logo).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; manifest-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// True for addresses of the app's own page (vantor://app/..., any path, query or fragment).
bool IsAppUrl(std::string_view url);

// The path part of an app address ("vantor://app/a/b?q#f" -> "/a/b"); nothing for other addresses.
std::optional<std::string> AppPathOf(std::string_view url);

// True for absolute http:// and https:// addresses with a host: the only ones handed to the
// system browser.
bool IsExternalWebUrl(std::string_view url);

// The embedded file a request path names: "/" is "index.html"; a path that could leave the web
// root or is not a plain file name ("..", ".", empty segments, backslashes, NUL) names nothing.
std::optional<std::string> AssetNameForPath(std::string_view path);

// Content type of an embedded file by its extension; text types carry "charset=utf-8".
std::string MimeTypeFor(std::string_view fileName);

}  // namespace vt::shell

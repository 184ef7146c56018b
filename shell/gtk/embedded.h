// The files carried inside the executable (the built page, the bridge runtime, the icon) and how a
// request of the app's scheme is answered from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glib.h>

namespace vt::shell {

// An answer to one request of the app's scheme.
struct AppResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::string contentType = "text/plain; charset=utf-8";
  GBytes* body = nullptr;  // owned

  AppResponse() = default;
  AppResponse(const AppResponse&) = delete;
  AppResponse& operator=(const AppResponse&) = delete;
  ~AppResponse() {
    if (body) g_bytes_unref(body);
  }
};

// Looks a page address up among the embedded files: 200 with the file and its type, 404 for
// anything else (other hosts, unknown or unsafe paths, directories), 405 for methods other than
// GET and HEAD (`method` may be null: GET).
void ServeAppUrl(const std::string& url, const char* method, AppResponse& out);

// An embedded file by its resource name ("runtime.js", "icon.svg", "web/index.html").
std::optional<std::string> EmbeddedText(const std::string& name);
GBytes* EmbeddedBytes(const std::string& name);  // new reference or null

// Names of the embedded page files, relative to the web root.
std::vector<std::string> EmbeddedPageFiles();

// Local paths of the file: URIs of a dropped URI list, in order; other URIs (remote hosts,
// other schemes) are left out and reported in `skipped`.
std::vector<std::string> LocalPathsFromUris(const std::vector<std::string>& uris, std::vector<std::string>* skipped);

}  // namespace vt::shell

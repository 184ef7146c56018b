/*
 * Serves the app's pages from a resource bundle linked into the program, and turns dropped URIs
 * into local paths. A page request goes from URL to path to asset name to a lookup under
 * "/vt/web/", and a miss at any of these steps becomes a 404. Lookups reach the bundle through
 * Bundle(), which registers it on first use, so callers need no set-up call.
 */
#include "shell/gtk/embedded.h"

#include <cstring>
#include <mutex>

#include <gio/gio.h>

#include "shell/web_assets.h"

extern "C" GResource* vt_shell_get_resource(void);
extern "C" void vt_shell_register_resource(void);

namespace vt::shell {

namespace {

constexpr const char* kPrefix = "/vt/";

// The bundle compiled into this library (registered once, on first use).
GResource* Bundle() {
  static std::once_flag once;
  // Threads racing on the first lookup wait here until registration is done.
  std::call_once(once, [] { vt_shell_register_resource(); });
  return vt_shell_get_resource();
}

void SetText(AppResponse& out, int status, const char* reason) {
  out.status = status;
  out.reason = reason;
  out.contentType = "text/plain; charset=utf-8";
  std::string text = std::to_string(status) + " " + reason + "\n";
  // `out` may already hold a body from an earlier answer, and that reference must be released
  // first.
  if (out.body) g_bytes_unref(out.body);
  out.body = g_bytes_new(text.data(), text.size());
}

// `dir` must end in a slash, since names are appended directly. GLib marks subdirectories with a
// trailing slash, so "assets/" recurses and its "a.js" is listed as "assets/a.js". An unknown
// directory adds nothing.
void ListInto(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  char** names = g_resource_enumerate_children(Bundle(), dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!names) return;
  for (char** n = names; *n; ++n) {
    std::string name = *n;
    if (!name.empty() && name.back() == '/')
      ListInto(dir + name, rel + name, out);
    else
      out.push_back(rel + name);
  }
  g_strfreev(names);
}

}  // namespace

GBytes* EmbeddedBytes(const std::string& name) {
  std::string path = kPrefix + name;
  return g_resource_lookup_data(Bundle(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

std::optional<std::string> EmbeddedText(const std::string& name) {
  GBytes* b = EmbeddedBytes(name);
  if (!b) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  // An empty file can give null data, hence the fallback; the explicit size keeps embedded NUL
  // bytes.
  std::string text(data ? data : "", size);
  g_bytes_unref(b);
  return text;
}

std::vector<std::string> EmbeddedPageFiles() {
  std::vector<std::string> out;
  ListInto(std::string(kPrefix) + "web/", "", out);
  return out;
}

void ServeAppUrl(const std::string& url, const char* method, AppResponse& out) {
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    SetText(out, 405, "Method Not Allowed");
    return;
  }
  auto path = AppPathOf(url);
  auto name = path ? AssetNameForPath(*path) : std::nullopt;
  GBytes* body = name ? EmbeddedBytes("web/" + *name) : nullptr;
  if (!body) {
    SetText(out, 404, "Not Found");
    return;
  }
  out.status = 200;
  out.reason = "OK";
  out.contentType = MimeTypeFor(*name);
  if (out.body) g_bytes_unref(out.body);
  // The lookup's reference passes to `out`, whose destructor drops it. HEAD gets the same body as
  // GET.
  out.body = body;
}

std::vector<std::string> LocalPathsFromUris(const std::vector<std::string>& uris, std::vector<std::string>* skipped) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    char* host = nullptr;
    char* file = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // `file` is null when the URI is not a usable file: URI. An absent or empty host, "localhost"
    // and this machine's own name count as local.
    bool local =
        file && (!host || !*host || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0);
    if (local)
      paths.emplace_back(file);
    else if (skipped)
      skipped->push_back(uri);
    g_free(file);
    g_free(host);
  }
  return paths;
}

}  // namespace vt::shell

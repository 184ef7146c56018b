// The files carried inside the executable and the answers of the app's scheme (no display needed).
#include "shell/gtk/embedded.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/web_assets.h"

namespace vt::shell {
namespace {

// Compares the files carried in the executable with the directory they were built from, and checks
// the scheme's answers for known, unknown and disguised addresses and the conversion of dropped
// URIs. ServeAppUrl fills an AppResponse, Body copies its bytes into a string, and ReadFile
// supplies the bytes on disk to compare with.
std::string Body(const AppResponse& r) {
  if (!r.body) return std::string();
  gsize n = 0;
  const char* d = static_cast<const char*>(g_bytes_get_data(r.body, &n));
  // GLib may return null for empty data, which std::string must not be given. The explicit length
  // keeps zero bytes inside binary files.
  return std::string(d ? d : "", n);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Embedded, ServesEveryBuiltFileByteForByteWithItsType) {
  // VT_WEB_DIR: the directory the build embedded (the built front end or the placeholder page).
  std::filesystem::path web = VT_WEB_DIR;
  auto files = EmbeddedPageFiles();
  ASSERT_FALSE(files.empty());
  EXPECT_NE(std::find(files.begin(), files.end(), "index.html"), files.end());
  size_t onDisk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(web)) onDisk += e.is_regular_file() ? 1 : 0;
  // Catches a file on disk that was not embedded, which the loop over embedded names would miss.
  EXPECT_EQ(files.size(), onDisk);
  for (const auto& f : files) {
    AppResponse r;
    ServeAppUrl(std::string(kAppUrl) + f, "GET", r);
    EXPECT_EQ(r.status, 200) << f;
    EXPECT_EQ(r.contentType, MimeTypeFor(f));
    EXPECT_EQ(Body(r), ReadFile(web / f)) << f;
  }
  AppResponse root;
  // The part after # plays no role and the empty path means index.html; a null method is served
  // like GET.
  ServeAppUrl("vantor://app/#/upload", nullptr, root);
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(Body(root), ReadFile(web / "index.html"));
}

TEST(Embedded, AnythingElseIsNotFound) {
  // runtime.js and icon.svg are embedded too, but not as page files, so neither the direct address
  // nor a parent step, plain or written as %2e%2e, may reach them.
  for (const char* url : {"vantor://app/nope.js", "vantor://app/assets", "vantor://app/assets/",
                          "vantor://app/../runtime.js", "vantor://app/%2e%2e/runtime.js", "vantor://other/index.html",
                          "vantor://app/runtime.js", "vantor://app/icon.svg"}) {
    AppResponse r;
    ServeAppUrl(url, "GET", r);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(Body(r), "404 Not Found\n") << url;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
  AppResponse post;
  // The page exists, so the refusal comes from the method alone.
  ServeAppUrl("vantor://app/index.html", "POST", post);
  EXPECT_EQ(post.status, 405);
}

TEST(Embedded, CarriesTheRuntimeAndTheIcon) {
  auto runtime = EmbeddedText("runtime.js");
  ASSERT_TRUE(runtime);
  // Bridge answers are scripts that call __resolve, so the runtime has to contain that name.
  EXPECT_NE(runtime->find("__resolve"), std::string::npos);
  auto icon = EmbeddedText("icon.svg");
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->find("<svg"), std::string::npos);
}

TEST(Embedded, DroppedUrisBecomeLocalPaths) {
  std::vector<std::string> skipped;
  // Percent codes are decoded, so %20 becomes a blank. An empty host and localhost count as local;
  // the rest goes to skipped, and both lists keep the input order.
  auto paths = LocalPathsFromUris({"file:///tmp/a%20b.txt", "file://localhost/home/u/%E7%9B%AE%E5%BD%95",
                                   "http://example.com/x", "file://otherhost/share/f", "not a uri", "file:///tmp/c"},
                                  &skipped);
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.txt", "/home/u/目录", "/tmp/c"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"http://example.com/x", "file://otherhost/share/f", "not a uri"}));
}

}  // namespace
}  // namespace vt::shell

// The app origin's rules: which addresses are the page's, which paths name files, how they are typed.
#include "shell/web_assets.h"

#include <gtest/gtest.h>

namespace vt::shell {
namespace {

TEST(WebAssets, AppAddresses) {
  // After the host, only the end of the string, a slash, a question mark or a hash appears in the
  // accepted forms.
  for (const char* yes : {"vantor://app", "vantor://app/", "vantor://app/#/upload", "vantor://app/index.html?x=1",
                          "vantor://app?x", "vantor://app#/settings"}) {
    EXPECT_TRUE(IsAppUrl(yes)) << yes;
  }
  for (const char* no : {"vantor://app.evil/", "vantor://app@evil/", "vantor://apps/", "vantor://app:80/",
                         "vantor://other/", "VANTOR://APP/", "http://app/", "about:blank", "", "vantor:app/"}) {
    EXPECT_FALSE(IsAppUrl(no)) << no;
  }
  // The query and fragment are cut off and a missing path becomes a slash. An address outside the
  // app gives nullopt, not an empty path.
  EXPECT_EQ(AppPathOf("vantor://app"), "/");
  EXPECT_EQ(AppPathOf("vantor://app/#/upload"), "/");
  EXPECT_EQ(AppPathOf("vantor://app/assets/index-1.js?v=2#x"), "/assets/index-1.js");
  EXPECT_EQ(AppPathOf("https://app/assets/x.js"), std::nullopt);
}

TEST(WebAssets, ExternalWebAddresses) {
  for (const char* yes : {"http://example.com", "https://example.com/dl/v1.2.zip?x=1#y", "HTTPS://Example.com/",
                          "http://127.0.0.1:8080/", "https://user@host/"}) {
    EXPECT_TRUE(IsExternalWebUrl(yes)) << yes;
  }
  for (const char* no :
       {"http://", "https:///path", "https://:80/", "file:///etc/passwd", "javascript:alert(1)", "vantor://app/",
        "ftp://host/", "https://host/a b", "https://host/\nx", "//host/", "mailto:a@b", "https://a\\b/"}) {
    EXPECT_FALSE(IsExternalWebUrl(no)) << no;
  }
}

TEST(WebAssets, PathsNameOnlyFilesUnderTheWebRoot) {
  // A name of nullopt means the path is refused. Percent escapes are decoded before the checks
  // count: %2e%2e is refused like two plain dots, %5c like a backslash, while a%20b.css becomes a
  // name with a space. Cut-off or non-hex escapes are refused too.
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-Bq_T.js", "assets/index-Bq_T.js"},
      {"/assets/a%20b.css", "assets/a b.css"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"/%2e%2e/secret", std::nullopt},
      {"/assets//x.js", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/assets/", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/bad%2", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetNameForPath(c.path), c.name) << c.path;
}

TEST(WebAssets, TextTypesCarryUtf8) {
  // The extension is matched without regard to case, so style-2.CSS is still text/css. It must
  // belong to the last path part: the dot in dir.d/file does not count, and that file gets the
  // octet-stream fallback, as unknown extensions do.
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},        {"assets/index-1.js", "text/javascript; charset=utf-8"},
      {"assets/style-2.CSS", "text/css; charset=utf-8"}, {"assets/nunito-latin-400-normal-r8.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml; charset=utf-8"},      {"a.png", "image/png"},
      {"data.json", "application/json; charset=utf-8"},  {"noextension", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},        {"x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeFor(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace vt::shell

/*
 * Checks how JSON is written, read and bounded: compact output, a failed read that leaves its
 * target alone and reports through the log, and limits on nesting and size that are judged on the
 * raw text. The log checks work through a capture object, which has to exist before the call under
 * test.
 */
#include <gtest/gtest.h>

#include "api/json_util.h"
#include "base/log.h"

namespace vt::api {
namespace {

using nlohmann::json;

TEST(JsonUtil, ToJsonStringIsCompactAndLeavesHtmlCharacters) {
  // The ordered type keeps b, a, c as inserted; plain json would sort the keys.
  nlohmann::ordered_json j = {{"b", "<a&b>"}, {"a", {1, 2}}, {"c", "é"}};
  EXPECT_EQ(ToJsonString(j), R"({"b":"<a&b>","a":[1,2],"c":"é"})");
  // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(ToJsonString(json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonUtil, FromJsonStringKeepsTheTargetOnFailure) {
  json target = {{"kept", true}};
  log::Capture cap;
  FromJsonString("{\"x\":", target);
  EXPECT_EQ(target, json({{"kept", true}}));
  EXPECT_TRUE(cap.Has(log::Level::Error, "FromJsonString failed: unexpected end of JSON input"));
  FromJsonString(R"({"n":3})", target);
  EXPECT_EQ(target["n"], 3);
}

TEST(JsonUtil, RepliesAreBoundedInDepthAndSize) {
  // A million levels could exhaust the stack of a recursive parser, so the depth has to be refused
  // before parsing.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "reply nested deeper than 64 levels"},
      {deep, "reply nested deeper than 64 levels"},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {R"({"a":")" + std::string(100, '[') + R"(\"[[[","b":[]})", ""},
      {R"({"a":"\\"})" + std::string(70, '{'), "reply nested deeper than 64 levels"},
  };
  // In the last case the escaped backslash leaves the next quote to close the string, so the 70
  // braces count as nesting.
  for (const auto& c : cases) EXPECT_EQ(ReplyShapeProblem(c.text), c.problem) << c.text.substr(0, 80);
  // The arguments are the depth limit, then the byte limit: 7 bytes against 5.
  EXPECT_EQ(ReplyShapeProblem("[1,2,3]", 64, 5), "reply of 7 bytes is larger than 5 bytes");

  auto bad = ParseReplyJson(deep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "reply nested deeper than 64 levels");
  auto broken = ParseReplyJson("{\"x\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.message(), "unexpected end of JSON input");
  auto good = ParseReplyJson(R"({"n":[1,{"m":2}]})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)["n"][1]["m"], 2);

  json target = {{"kept", true}};
  log::Capture cap;
  FromJsonString(deep, target);
  EXPECT_EQ(target, json({{"kept", true}}));
  EXPECT_TRUE(cap.Has(log::Level::Error, "FromJsonString failed: reply nested deeper than 64 levels"));
}

TEST(JsonUtil, StrMd5) {
  EXPECT_EQ(StrMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(StrMd5("dir/link"), "887599a49b9df5d641a67dd50d72947b");
}

}  // namespace
}  // namespace vt::api

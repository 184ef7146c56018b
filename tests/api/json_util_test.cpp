#include <gtest/gtest.h>

#include "api/json_util.h"
#include "base/log.h"

namespace vt::api {
namespace {

using nlohmann::json;

TEST(JsonUtil, ToJsonStringIsCompactAndLeavesHtmlCharacters) {
  nlohmann::ordered_json j = {{"b", "<a&b>"}, {"a", {1, 2}}, {"c", "é"}};
  EXPECT_EQ(ToJsonString(j), R"({"b":"<a&b>","a":[1,2],"c":"é"})");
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

TEST(JsonUtil, StrMd5) {
  EXPECT_EQ(StrMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(StrMd5("dir/link"), "887599a49b9df5d641a67dd50d72947b");
}

}  // namespace
}  // namespace vt::api

// Value texts (numbers, generic values, records), query encoding and content-type sniffing.
#include <gtest/gtest.h>

#include "transfer/go_format.h"
#include "transfer/progress.h"
#include "upload/sniff.h"

namespace vt {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Exponent form starts at 1e6 and below 0.0001: 999999 and 0.0001 stay plain, while 1e6 and
// 0.00001 switch. The exponent has a sign and at least two digits, and the digits are the fewest
// that read back as the same double, so 0.1 + 0.2 shows its full tail.
TEST(GoFormat, FloatShortestWithExponentOutsideTheUsualRange) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1e6, "1e+06"},
               {3600, "3600"},
               {999999, "999999"},
               {1234567, "1.234567e+06"},
               {0.5, "0.5"},
               {0.0001, "0.0001"},
               {0.00001, "1e-05"},
               {1.5e-7, "1.5e-07"},
               {-2.25, "-2.25"},
               {2, "2"},
               {0, "0"},
               {1e21, "1e+21"},
               {1e100, "1e+100"},
               {123456.7, "123456.7"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(gofmt::Float(c.v), c.want) << c.want;
}

TEST(GoFormat, GenericValuesAndQueries) {
  json v = json::parse(R"({"b":[1,"x",true,null],"a":{"z":1000000,"y":"t"}})");
  // Map keys come out sorted at both levels whatever the input order. The integer 1000000 is
  // printed like a float, as 1e+06, and null becomes <nil>.
  EXPECT_EQ(gofmt::Value(v), "map[a:map[y:t z:1e+06] b:[1 x true <nil>]]");

  EXPECT_EQ(gofmt::EncodeQuery(json::parse(R"({"b":2,"a":"x y"})")), "a=x+y&b=2");
  // Numbers are formatted first and escaped afterwards, so the plus in 1e+06 turns into %2B; a
  // bare plus would be read as a space. Sorting puts "k&=" between "expires" and "ok".
  EXPECT_EQ(gofmt::EncodeQuery(json::parse(R"({"expires":3600,"size":1000000,"ok":false,"k&=":"a/b?c%"})")),
            "expires=3600&k%26%3D=a%2Fb%3Fc%25&ok=false&size=1e%2B06");
  EXPECT_EQ(gofmt::EncodeQuery(json::object()), "");
  // Letters, digits and - _ . ~ pass through; é is escaped per UTF-8 byte.
  EXPECT_EQ(gofmt::QueryEscape("AZaz09-_.~ é"), "AZaz09-_.~+%C3%A9");

  // The joining character depends on the URL: "?" without a query, "&" after an existing one,
  // nothing after a bare "?". A fragment is dropped, since anything appended behind it would not
  // be part of the query.
  EXPECT_EQ(gofmt::AppendQuery("http://h/p", "a=1"), "http://h/p?a=1");
  EXPECT_EQ(gofmt::AppendQuery("http://h/p?x=9", "a=1"), "http://h/p?x=9&a=1");
  EXPECT_EQ(gofmt::AppendQuery("http://h/p?", "a=1"), "http://h/p?a=1");
  EXPECT_EQ(gofmt::AppendQuery("http://h/p?x=9#frag", "a=1"), "http://h/p?x=9&a=1");
  EXPECT_EQ(gofmt::AppendQuery("http://h/p?x=9", ""), "http://h/p?x=9");
}

// Field names here differ from the JSON keys. Lists never filled print as [], not <nil>, and an
// empty text leaves nothing after its colon.
TEST(GoFormat, RecordsWithFieldNames) {
  FileTree t;
  t.paths = std::vector<std::string>{"/a", "/b"};
  t.files.push_back(FileInfo{"/a/x", "x", 3, false, "2024-01-02 03:04:05"});
  UploadTaskFile e;
  e.fullPath = "/a/l";
  e.link = true;
  e.name = "l";
  e.other = json{{"target", "x"}};
  t.links = std::vector<UploadTaskFile>{e};
  t.totalCount = 1;
  EXPECT_EQ(
      gofmt::Record(t),
      "{Paths:[/a /b] TaskUuid: Files:[{FullPath:/a/x RelativePath:x Size:3 IsDir:false ModTime:2024-01-02 03:04:05}] "
      "UploadFiles:[] Dirs:[] Links:[{FullPath:/a/l ID:0 Dir:false File:false Gid:0 Link:true Mode:0 Name:l "
      "Other:map[target:x] Shard:[] Sign: Size:0 Status: Uid:0 CreatedAt: UpdatedAt: TaskID:0 StorageID:0 ShardSize:0 "
      "Progress:0 Percent:0 Shards:[]}] TotalCount:1 TotalSize:0 TotalDirs:0 TotalLinks:0}");
}

TEST(Sniff, ContentTypeFromTheFirstBytes) {
  struct Case {
    // Entries with NUL bytes need the s suffix, because a const char* would end at the first NUL.
    // Some literals are split because a hex escape takes in every hex digit after it: "\x18f"
    // would swallow the f of ftyp.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // a tag needs its terminating byte
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\x01\x02\x03"
       "binary"s,
       "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(upload::DetectContentType(c.data), c.want) << c.want;
}

TEST(ProgressWriter, TrackersAreSafeForConcurrentUseAndReplacementLeavesNothingRunning) {
  auto first = ReplaceProgressWriter();
  EXPECT_EQ(CurrentProgressWriter(), first);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([w] {
      for (int i = 0; i < 50; ++i) {
        // The writer is looked up afresh for each tracker, so the lookup is exercised concurrently
        // as well.
        auto t = CurrentProgressWriter()->AddTracker("s" + std::to_string(w) + "-" + std::to_string(i), 100);
        for (int v = 0; v <= 100; v += 25) t->SetValue(v);
        t->MarkDone();
      }
    });
  }
  std::string text;
  // Rendering overlaps with threads that add and update trackers; the text itself is not checked
  // until they are joined.
  for (int i = 0; i < 20; ++i) text = first->Render();
  for (auto& t : threads) t.join();
  // 4 threads times 50 trackers, none lost.
  EXPECT_EQ(first->Count(), 200u);
  EXPECT_EQ(first->DoneCount(), 200u);
  EXPECT_NE(first->Render().find("[200/200]"), std::string::npos);

  auto tracker = first->AddTracker("pending", 2048);
  // 1024 of 2048 gives the 50.00% looked for below.
  tracker->SetValue(1024);
  EXPECT_NE(first->Render().find("pending"), std::string::npos);
  EXPECT_NE(first->Render().find("50.00%"), std::string::npos);

  auto second = ReplaceProgressWriter();
  EXPECT_NE(second, first);
  EXPECT_EQ(CurrentProgressWriter(), second);
  tracker->SetValue(2048);  // a tracker of an older display still works
  EXPECT_EQ(tracker->Value(), 2048);
  // The late update above must not register the old tracker with the new display.
  EXPECT_EQ(second->Count(), 0u);
}

}  // namespace
}  // namespace vt

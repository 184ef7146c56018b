// The presigner against the examples of the AWS Signature Version 4 documentation, and the
// parsing of --object-store locations. No network.
#include <gtest/gtest.h>

#include "server/common/crypto.h"
#include "server/store/s3_object_store.h"
#include "server/store/sigv4.h"

namespace vt::server {
namespace {

const sigv4::Credentials kDocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
constexpr int64_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z

TEST(SigV4, DerivesTheDocumentedSigningKey) {
  // IAM's "deriving the signing key" example.
  EXPECT_EQ(HexEncode(sigv4::SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, PresignsTheDocumentedGetObjectExample) {
  // S3's query-string authentication example: GET /test.txt on examplebucket, one day.
  sigv4::PresignRequest req{"GET", "https", "examplebucket.s3.amazonaws.com", "/test.txt", "us-east-1", k20130524,
                            86400, {}};
  auto p = sigv4::Presign(req, kDocCreds);
  EXPECT_EQ(p.canonicalRequest,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(p.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(p.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(p.url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
            "X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, EncodesPathsAndBindsEveryPart) {
  EXPECT_EQ(sigv4::UriEncode("a b/c+d&e=f~ü", true), "a%20b/c%2Bd%26e%3Df~%C3%BC");
  EXPECT_EQ(sigv4::UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4::AmzDate(k20130524 + 3661), "20130524T010101Z");

  // Path-style: the bucket is the first path segment and the port is part of the signed host.
  sigv4::PresignRequest base{
      "PUT", "http", "127.0.0.1:7480", "/vt/0123456789abcdef0123456789abcdef", "us-east-1", k20130524, 900, {}};
  const auto sig = sigv4::Presign(base, kDocCreds);
  EXPECT_EQ(sig.url.rfind("http://127.0.0.1:7480/vt/0123456789abcdef0123456789abcdef?", 0), 0u) << sig.url;
  EXPECT_NE(sig.canonicalRequest.find("\nhost:127.0.0.1:7480\n"), std::string::npos);
  // Every input changes the signature; the secret never shows in the URL.
  auto changed = [&](auto edit) {
    auto r = base;
    auto c = kDocCreds;
    edit(r, c);
    return sigv4::Presign(r, c).signature;
  };
  EXPECT_NE(changed([](auto& r, auto&) { r.method = "GET"; }), sig.signature);
  EXPECT_NE(changed([](auto& r, auto&) { r.host = "127.0.0.1:7481"; }), sig.signature);
  EXPECT_NE(changed([](auto& r, auto&) { r.path += "0"; }), sig.signature);
  EXPECT_NE(changed([](auto& r, auto&) { r.region = "eu-west-1"; }), sig.signature);
  EXPECT_NE(changed([](auto& r, auto&) { r.now += 1; }), sig.signature);
  EXPECT_NE(changed([](auto& r, auto&) { r.expiresIn += 1; }), sig.signature);
  EXPECT_NE(changed([](auto&, auto& c) { c.secretKey += "x"; }), sig.signature);
  // A signed length: named in the URL's signed headers, in order, and bound by the signature.
  auto withLength = base;
  withLength.headers["content-length"] = "10";
  const auto sized = sigv4::Presign(withLength, kDocCreds);
  EXPECT_NE(sized.url.find("X-Amz-SignedHeaders=content-length%3Bhost&"), std::string::npos) << sized.url;
  EXPECT_NE(sized.canonicalRequest.find("\ncontent-length:10\nhost:127.0.0.1:7480\n\ncontent-length;host\n"),
            std::string::npos)
      << sized.canonicalRequest;
  withLength.headers["content-length"] = "11";
  EXPECT_NE(sigv4::Presign(withLength, kDocCreds).signature, sized.signature);
  EXPECT_EQ(sig.url.find(kDocCreds.secretKey), std::string::npos);
  EXPECT_EQ(sig.url.find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(SigV4, ParsesObjectStoreLocations) {
  auto ok = ParseS3Location("s3://vt-data?endpoint=http://127.0.0.1:7480&region=eu-1");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->bucket, "vt-data");
  EXPECT_EQ(ok->scheme, "http");
  EXPECT_EQ(ok->host, "127.0.0.1:7480");
  EXPECT_EQ(ok->region, "eu-1");
  auto def = ParseS3Location("s3://bucket?endpoint=https://s3.example.test/");
  ASSERT_TRUE(def.ok()) << def.message();
  EXPECT_EQ(def->region, "us-east-1");
  EXPECT_EQ(def->host, "s3.example.test");
  for (const char* bad :
       {"s3://vt-data", "s3://vt-data?endpoint=ftp://h", "s3://Bad_Bucket?endpoint=http://h",
        "s3://ab?endpoint=http://h", "s3://bucket?endpoint=http://h/path", "s3://bucket?endpoint=http://user@h",
        "http://bucket?endpoint=http://h", "s3://bucket?endpoint=http://h&region=a/b"}) {
    EXPECT_FALSE(ParseS3Location(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vt::server

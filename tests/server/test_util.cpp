/*
 * Builds the data that server tests send, carries out uploads and downloads as a client would, and
 * looks into the store afterwards. Calls of the API go through User, which unwraps the answers;
 * the instructions found there are turned into a URL and sent with httplib or libcurl, and both
 * report through HttpResult. UploadFile joins these parts into the full sequence for one file.
 * Problems are mostly recorded as test failures while a usable empty value is returned, so a test
 * goes on after them unless it asserts.
 */
#include "tests/server/test_util.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "server/store/s3_object_store.h"
#include "utils/md5.h"

namespace vt::test {

namespace {

// Splits "http://host:port/path?query" into the client's host/port and the rest.
struct Target {
  std::string host;
  int port = 0;
  std::string pathAndQuery;
};

Target Split(const std::string& url) {
  Target t;
  std::string rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  t.pathAndQuery = slash == std::string::npos ? "/" : rest.substr(slash);
  // Searches from the end, because a bracketed IPv6 host has colons of its own before the port's.
  auto colon = hostPort.rfind(':');
  t.host = hostPort.substr(0, colon);
  t.port = std::stoi(hostPort.substr(colon + 1));
  return t;
}

// Letters, digits and "-_.~" stay, a space becomes '+', and other bytes become '%' with two hex
// digits: '/' is 0x2F, so its halves 2 and 15 give "%2F". The loop reads unsigned chars, since a
// negative one would be invalid for isalnum and as an index.
std::string FormEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The map puts the parameters in order of their names, so equal queries give equal URLs. Strings
// are taken without their JSON quotes and other values as their JSON text. An empty query leaves
// the URL as it is, and one that already has a '?' is continued with '&'.
std::string WithQuery(const std::string& url, const json& query) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : query.items()) sorted[k] = v.is_string() ? v.get<std::string>() : v.dump();
  std::string q;
  for (const auto& [k, v] : sorted) q += (q.empty() ? "" : "&") + FormEncode(k) + "=" + FormEncode(v);
  if (q.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + q;
}

// Status 0 together with an error text stands for a request without a response; HTTP errors such
// as 403 are ordinary results here.
HttpResult From(const httplib::Result& r) {
  HttpResult out;
  if (!r) {
    out.error = httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  return out;
}

}  // namespace

// A xorshift generator, so a seed gives the same bytes on every run, and a shorter length gives a
// prefix of a longer one. The state must not be zero, since it would stay zero; the added constant
// makes seed 0 start from 12345.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// If registration fails the user gets an empty token, and the test continues with the failure
// recorded.
User User::SignIn(ReferenceServer& server, const std::string& name) {
  auto token = server.Register(name, "pw-" + name);
  EXPECT_TRUE(token.ok()) << token.message();
  return User(server, name, token.ok() ? *token : std::string());
}

// Returns the envelope of the answer, or an empty object if there was none, which the callers read
// as code -1.
json User::Call(const std::string& action, const json& data) const {
  auto r = server_->Call(action, data, name_, token_);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : json::object();
}

// The payload is JSON text inside a string of the envelope, hence the second parse. A non-zero
// code fails the test and gives an empty object, so callers should expect missing keys.
ojson User::Ok(const std::string& action, const json& data) const {
  json r = Call(action, data);
  EXPECT_EQ(r.value("code", -1), 0) << action << ": " << r.dump();
  if (r.value("code", -1) != 0 || !r["data"].is_string()) return ojson::object();
  return ojson::parse(r["data"].get<std::string>());
}

// For calls that are expected to be refused: the code is returned without judging it, though a
// failed transport is still recorded.
int User::Code(const std::string& action, const json& data) const { return Call(action, data).value("code", -1); }

// Leaves sign, task and storage unset: they are known only after the content is hashed and the
// task prepared, and UploadFile fills them in.
UploadTaskFile FileEntry(const std::string& name, int64_t size) {
  UploadTaskFile e;
  e.fullPath = "/home/u/data/" + name;
  e.file = true;
  e.mode = 0644;
  e.name = name;
  e.size = size;
  e.status = "processing";
  e.uid = 1000;
  e.gid = 1000;
  return e;
}

// Has no content to send, so it starts as "completed", with a sign made from its name.
UploadTaskFile DirEntry(const std::string& name) {
  UploadTaskFile e;
  e.fullPath = "/home/u/data/" + name;
  e.dir = true;
  e.mode = static_cast<int64_t>(mode::kDir | 0755);
  e.name = name;
  e.size = 4096;
  e.status = "completed";
  e.sign = Md5Hex(name);
  return e;
}

UploadTaskFile LinkEntry(const std::string& name, const std::string& target) {
  UploadTaskFile e;
  e.fullPath = "/home/u/data/" + name;
  e.link = true;
  e.mode = static_cast<int64_t>(mode::kSymlink | 0777);
  e.name = name;
  // A link's size is the length of its target, as lstat reports it.
  e.size = static_cast<int64_t>(target.size());
  e.status = "completed";
  e.sign = Md5Hex(name);
  e.other = json{{"target", target}};
  return e;
}

// The count covers files alone, while the size sums up all entries: a file of 1000 bytes and a
// directory of 4096 give 1 and 5096.
json TaskPayload(const std::vector<UploadTaskFile>& entries, const std::string& path, const std::string& uuid) {
  UploadTask t;
  t.other = UploadSystemUserInfo{"/", "linux", "amd64", "U", "1000", "1000", "u", "/home/u", "gui", "1.0.0"};
  t.path = path;
  t.status = "processing";
  t.uuid = uuid;
  for (const auto& e : entries) {
    t.fileCount += e.file ? 1 : 0;
    t.fileSize += e.size;
  }
  // Files first, then directories, then links, as the client lists them.
  std::vector<UploadTaskFile> ordered;
  // Three passes sort by kind and keep the caller's order within each. An entry with none of the
  // three flags is left out of the list but still counts towards the size.
  for (int kind = 0; kind < 3; ++kind) {
    for (const auto& e : entries) {
      if ((kind == 0 && e.file) || (kind == 1 && e.dir) || (kind == 2 && e.link)) ordered.push_back(e);
    }
  }
  if (!ordered.empty()) t.taskFiles = ordered;
  return json::parse(ToJson(t).dump());
}

json ShardPayload(const std::string& sign, int64_t size, int64_t storageId) {
  UploadTaskFileShard s;
  s.sign = sign;
  s.size = size;
  s.status = "processing";
  s.storageId = storageId;
  return json::parse(ToJson(s).dump());
}

json TaskFilter(const std::string& uuid, bool exact, int64_t page, int64_t limit, const std::string& path,
                const std::string& status) {
  return {{"path", path}, {"uuid", uuid}, {"status", status}, {"exact_uuid", exact}, {"page", page}, {"limit", limit}};
}

json FilesFilter(const std::string& uuid, int64_t page, int64_t limit, const std::string& name,
                 const std::string& fileType, const std::string& status) {
  return {{"uuid", uuid},     {"name", name}, {"file_type", fileType},
          {"status", status}, {"page", page}, {"limit", limit}};
}

// The instructions must contain both keys, because reading a missing key of a const JSON object is
// undefined.
std::string UploadUrl(const json& other) { return WithQuery(other["upload_url"], other["upload_query"]); }

std::string DownloadUrl(const json& other) { return WithQuery(other["download_url"], other["download_query"]); }

// Opens a new client for each call, so a connection broken by one request cannot affect the next.
// The body is ignored for GET and DELETE.
HttpResult Request(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  Target t = Split(url);
  httplib::Client c(t.host, t.port);
  c.set_read_timeout(120);
  httplib::Headers h(headers.begin(), headers.end());
  if (method == "GET") return From(c.Get(t.pathAndQuery, h));
  if (method == "PUT") return From(c.Put(t.pathAndQuery, h, body, "application/octet-stream"));
  if (method == "POST") return From(c.Post(t.pathAndQuery, h, body, "application/octet-stream"));
  if (method == "DELETE") return From(c.Delete(t.pathAndQuery, h));
  return HttpResult{0, "unsupported method", ""};
}

HttpResult UploadMultipart(const json& other, const std::string& field, const std::string& filename,
                           const std::string& bytes) {
  Target t = Split(UploadUrl(other));
  httplib::Client c(t.host, t.port);
  c.set_read_timeout(120);
  // The order of the members is name, content, file name, type; the content comes before the file
  // name.
  httplib::MultipartFormDataItems items = {{field, bytes, filename, "application/octet-stream"}};
  // Posts whatever method the instructions name, which lets a test send a form to a raw URL.
  return From(c.Post(t.pathAndQuery, items));
}

HttpResult UploadByInstructions(const json& other, const std::string& sign, const std::string& bytes) {
  if (other["upload_file_content"] == "multipart") {
    EXPECT_EQ(other["upload_method"], "POST");
    return UploadMultipart(other, other["upload_file_field"], sign, bytes);
  }
  return Request(other["upload_method"], UploadUrl(other), bytes);
}

// Passes on the headers that came with the instructions; their values must be strings, or get
// throws.
HttpResult DownloadByInstructions(const json& other) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : other["download_header"].items()) headers.emplace_back(k, v.get<std::string>());
  return Request("GET", DownloadUrl(other), "", headers);
}

HttpResult CurlUpload(const json& other, const std::string& sign, const std::string& bytes) {
  HttpResult out;
  CURL* h = curl_easy_init();
  if (!h) return {0, "curl_easy_init failed", ""};
  const std::string url = UploadUrl(other);
  curl_mime* mime = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Changes the verb alone. The options below would make libcurl send a POST, so a raw PUT relies
  // on this line.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, other["upload_method"].get<std::string>().c_str());
  if (other["upload_file_content"] == "multipart") {
    mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, other["upload_file_field"].get<std::string>().c_str());
    curl_mime_filename(part, sign.c_str());
    curl_mime_data(part, bytes.data(), bytes.size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else {
    // libcurl keeps this pointer without copying, so the bytes must live until the transfer ends.
    // The explicit size is needed because they may contain zeros, where strlen would stop.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  }
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // An HTTP error status still counts as success for libcurl here, so refusals arrive as a status
  // and only broken transfers leave it 0.
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
  } else {
    out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  // The form must exist until the transfer is over, so it is freed here and not earlier.
  if (mime) curl_mime_free(mime);
  curl_easy_cleanup(h);
  return out;
}

// Takes the entry by value, so the caller's copy keeps its empty sign. An early return means that
// the server already has the content or that the prepare failed; shards is empty in both cases.
UploadedFile UploadFile(const User& u, const ojson& task, UploadTaskFile entry, const std::string& content) {
  UploadedFile out;
  entry.sign = Md5Hex(content);
  entry.taskId = task["id"];
  entry.storageId = task["storage_id"];
  out.prepared = u.Ok("prepare_upload_task_file", json::parse(ToJson(entry).dump()));
  if (out.prepared.empty() || out.prepared["status"] == "completed") return out;
  // The server gives the shard size in MiB: 2 becomes 2097152 bytes.
  const size_t shardBytes = static_cast<size_t>(out.prepared["shard_size"].get<int64_t>()) << 20;
  for (size_t off = 0; off < content.size(); off += shardBytes) {
    std::string piece = content.substr(off, shardBytes);
    std::string sign = Md5Hex(piece);
    out.shards.push_back(sign);
    ojson obj = u.Ok("prepare_upload_file_objects",
                     ShardPayload(sign, static_cast<int64_t>(piece.size()), out.prepared["storage_id"]));
    if (obj["status"] == "completed") {
      // An empty form keeps forms in step with shards, one element each, while sent lists just the
      // real uploads.
      out.forms.emplace_back();
      continue;
    }
    json other = json::parse(obj["other"].dump());
    out.forms.push_back(other["upload_file_content"]);
    out.sent.push_back(other);
    HttpResult r = UploadByInstructions(other, sign, piece);
    EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
    u.Ok("file_object_completed", {{"id", obj["id"]}});
  }
  UploadTaskFile done;
  done.id = out.prepared["id"];
  done.taskId = out.prepared["task_id"];
  // Without shards the field stays unset, which is how an empty file is completed.
  if (!out.shards.empty()) done.shard = out.shards;
  u.Ok("task_file_completed", json::parse(ToJson(done).dump()));
  return out;
}

// Sorted, so two listings can be compared directly, as directory order is unspecified. A missing
// directory gives an empty list.
std::vector<std::string> StoredObjects(const std::string& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir + "/objects", ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool CopyExists(const ReferenceServer& server, const json& instructions, const std::string& sign) {
  const std::string url = instructions.value("upload_url", "");
  if (url.find("/storage/") != std::string::npos) {
    const auto stored = StoredObjects(server.dataDir());
    return std::find(stored.begin(), stored.end(), sign) != stored.end();
  }
  // http://host:port/BUCKET/KEY?X-Amz-...
  const size_t hostEnd = url.find('/', url.find("://") + 3);
  const size_t bucketEnd = url.find('/', hostEnd + 1);
  const std::string bucket = url.substr(hostEnd + 1, bucketEnd - hostEnd - 1);
  const std::string key = url.substr(bucketEnd + 1, url.find('?') - bucketEnd - 1);
  auto where = vt::server::ParseS3Location("s3://" + bucket + "?endpoint=" + url.substr(0, hostEnd));
  auto creds = vt::server::S3ObjectStore::CredentialsFromEnvironment();
  EXPECT_TRUE(where.ok() && creds.ok());
  if (!where.ok() || !creds.ok()) return false;
  vt::server::S3ObjectStore store(*where, *creds);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Under its upload key until it is confirmed, under its kept key after.
  for (const std::string& name : {key, store.KeptName(key)}) {
    HttpResult r = Request("GET", store.Url("GET", name, now.count(), 60));
    // Just 200 and 404 settle the question; another status, such as a denied request, must not
    // pass for a missing copy.
    EXPECT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.error << " " << r.body;
    if (r.status == 200) return true;
  }
  return false;
}

}  // namespace vt::test

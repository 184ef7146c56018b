// One fuzz input against the service, in process: the first byte picks what the rest is fed
// to — one action's payload inside a well-formed, signed-in envelope; a whole envelope body; the
// request headers; a storage request's name, query and authorization; or raw HTTP bytes sent to
// the service's own listener (the storage, task, probe and admin routes). Works under libFuzzer
// and under the seeded mutation loop of fuzz_main.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request_token.h"
#include "server/actions/service.h"
#include "server/common/faults.h"
#include "server/common/options.h"
#include "server/http/http_server.h"
#include "server/http/request_log.h"

namespace {

using nlohmann::json;
using vt::server::ApiHeaders;

const char* const kActions[] = {"login",
                                "self_update",
                                "prepare_upload",
                                "prepare_upload_task_file",
                                "prepare_upload_file_objects",
                                "file_object_completed",
                                "task_file_completed",
                                "task_completed",
                                "list_task",
                                "task_detail",
                                "delete_task",
                                "download_file_object",
                                "reusable_files"};
constexpr size_t kActionCount = sizeof kActions / sizeof kActions[0];
// Modes after the actions (a corpus file's first byte names its mode: an action added to the list
// moves the modes after it, and the corpus with them).
constexpr size_t kModeEnvelope = kActionCount, kModeHeaders = kActionCount + 1, kModeStorage = kActionCount + 2,
                 kModeHttp = kActionCount + 3, kModes = kActionCount + 4;

// One instance serves all inputs, so stored state carries over from one input to the next and a
// result can depend on what ran before.
struct World {
  std::string dir;
  vt::server::Options opt;
  vt::server::Faults faults;
  vt::server::RequestLog log;
  std::unique_ptr<vt::server::Service> svc;
  std::unique_ptr<vt::server::HttpServer> http;
  std::thread serving;
  int port = 0;
  std::string user = "fuzzer";
  std::string token;

  // The order matters: the port is known only after Bind, and both the public URL and the listener
  // thread need it. Any failed step aborts, since no input could be tried without a working
  // service.
  World() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/vt-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    opt.dataDir = dir + "/data";
    opt.pbkdf2Iterations = 1000;
    opt.threads = 4;
    opt.shardSizeMiB = 1;
    opt.admin = true;
    opt.adminToken = vt::api::NewToken();  // never in any input
    svc = std::make_unique<vt::server::Service>(opt, faults);
    if (!svc->Open().ok()) std::abort();
    http = std::make_unique<vt::server::HttpServer>(*svc, faults, opt, log);
    auto p = http->Bind("127.0.0.1", 0);
    if (!p) std::abort();
    port = *p;
    svc->SetPublicUrl("http://127.0.0.1:" + std::to_string(port));
    serving = std::thread([this] { http->Listen(); });
    // A signed-in user, so that every action's decoder is reached.
    json login = {{"username", user}, {"password", "fuzz-password"}};
    // The token is still empty here, so this request carries no authorization. The payload is JSON
    // text inside a JSON string, hence the two dumps.
    auto r = svc->HandleEnvelope(json{{"actions", "login"}, {"data", login.dump()}}.dump(), Headers());
    if (r.code != 0) std::abort();
    token = json::parse(r.data).value("token", "");
    if (token.empty()) std::abort();
  }
  // Stop comes before join, which waits for Listen to return. The HTTP server goes before the
  // service it was built on, and the directory goes last.
  ~World() {
    http->Stop();
    if (serving.joinable()) serving.join();
    http.reset();
    svc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ApiHeaders Headers() const {
    ApiHeaders h;
    h.contentType = "application/json";
    h.source = "gui";
    h.version = "1.0.0";
    h.username = user;
    h.sign = vt::api::NewToken();
    if (!token.empty()) h.authorization = "Bearer " + token;
    h.remoteAddr = "127.0.0.1";
    return h;
  }
};

World& TheWorld() {
  static World* w = new World();  // lives to the end of the process (its listener thread too)
  return *w;
}

// Returns exactly max entries for max of at least 1. With max 3, "a\nb\nc\nd" gives "a", "b",
// "c\nd", and "a" gives "a", "", "", so callers can index without checks.
std::vector<std::string> Lines(const std::string& text, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < max) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(std::min(start, text.size())));
  while (out.size() < max) out.emplace_back();
  return out;
}

// Nothing is percent-decoded, and a repeated key keeps its last value: "a=1&b&a=2" gives a="2" and
// b="".
std::map<std::string, std::string> Query(const std::string& text) {
  std::map<std::string, std::string> q;
  size_t start = 0;
  // The <= lets empty text or a trailing '&' still yield one empty pair; the loop then ends at the
  // break.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // Only the first '=' splits, so "k=a=b" stores "a=b".
    q[pair.substr(0, eq)] = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return q;
}

void SendRaw(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to two seconds, so a connection the server leaves open cannot stall the run.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The reply is discarded, but reading it to the end normally keeps the server's work within
    // this call, while fuzz_main still holds this input for its crash file.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  // There are 12 actions and 4 further modes, so '{' (123) gives 123 % 16 = 11,
  // "download_file_object".
  const size_t mode = data[0] % kModes;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // VT_FUZZ_VERBOSE=1 prints each envelope's answer (to check that a corpus reaches the actions).
  static const bool verbose = std::getenv("VT_FUZZ_VERBOSE") != nullptr;
  auto show = [&](const vt::server::ApiReply& r) {
    if (verbose) std::printf("mode %zu: %d %s\n", mode, r.code, r.message.substr(0, 160).c_str());
  };
  if (mode < kActionCount) {
    // By default dump throws on invalid UTF-8; replace substitutes U+FFFD, so arbitrary bytes
    // still make a well-formed envelope.
    const std::string body =
        json{{"actions", kActions[mode]}, {"data", rest}}.dump(-1, ' ', false, json::error_handler_t::replace);
    show(w.svc->HandleEnvelope(body, w.Headers()));
  } else if (mode == kModeEnvelope) {
    show(w.svc->HandleEnvelope(rest, w.Headers()));
  } else if (mode == kModeHeaders) {
    // Six header lines, then the body.
    auto parts = Lines(rest, 7);
    // Filled by position, so the line order in corpus inputs follows the field order of
    // ApiHeaders.
    ApiHeaders h{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], "127.0.0.1"};
    // A body of 8192 bytes or more goes on only if the headers are authorised; 8191 bytes always
    // does.
    if (w.svc->HeadersAuthorised(h) || parts[6].size() < 8192) (void)w.svc->HandleEnvelope(parts[6], h);
  } else if (mode == kModeStorage) {
    // Object name, query, authorization header.
    auto parts = Lines(rest, 3);
    vt::server::UploadTicket up;
    (void)w.svc->CheckUpload(vt::server::UploadForm::Raw, parts[0], Query(parts[1]), up);
    (void)w.svc->CheckUpload(vt::server::UploadForm::Multipart, parts[0], Query(parts[1]), up);
    vt::server::DownloadTicket down;
    (void)w.svc->CheckDownload(parts[0], Query(parts[1]), parts[2], down);
  } else {
    SendRaw(w.port, rest);
  }
  // Replies are never judged here: an input fails only by crashing the process or triggering a
  // sanitizer.
  return 0;
}

/*
 * Sends an action and its data to the service as one JSON envelope, retries while nothing usable
 * answers, and hands back the text in the reply's "data". Both public send methods end in Send,
 * which builds the body and headers once and then loops: Exchange makes one POST, DecodeEnvelope
 * judges the reply, and the Retrier decides whether another attempt follows. The loop is left
 * either with a decoded envelope or because the retries were stopped, and the code after it tells
 * these apart before reading the envelope. The masking functions work on copies for the log, so
 * the text sent and returned is unchanged by them.
 */
#include "api/service_client.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/request_token.h"
#include "api/transport.h"
#include "base/constants.h"
#include "base/log.h"
#include "utils/strings.h"

namespace vt::api {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Masking

std::string MaskSecret(std::string text, const std::string& secret) {
  // An empty secret would be found at each position, and the loop below would insert masks without
  // end.
  if (IsBlank(secret)) return text;
  // The search resumes behind the inserted mask, so a secret made of asterisks cannot match its
  // own replacement: with "***" in "a***b", the match at 1 gives "a******b" and the search goes on
  // at 7.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + std::strlen(kMask))) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

namespace {

// Indent -1 keeps the JSON on one line, and the replace handler substitutes invalid UTF-8, which
// would otherwise make dump throw while a log line is being built.
std::string Compact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Replaces `key` in a JSON object text; text that is not an object is withheld entirely.
std::string MaskKeyIn(const std::string& text, const char* key) {
  ordered_json j;
  // The shape is checked before parsing. Each way of failing here returns the bare mask, since
  // text that cannot be read as an object cannot have its key found and hidden.
  if (!ReplyShapeProblem(text).empty()) return kMask;
  try {
    j = ordered_json::parse(text);
  } catch (const std::exception&) {
    return kMask;
  }
  if (!j.is_object()) return kMask;
  if (j.contains(key)) j[key] = kMask;
  return Compact(j);
}

bool IsLogin(const std::string& action) { return action == "login"; }

// With an empty user name the result is "Vt-Username;", so the header still goes out.
std::string Header(const std::string& name, const std::string& value) {
  // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
  return value.empty() ? name + ";" : name + ": " + value;
}

// libcurl hands over several kinds of data; only sent headers are kept, not bodies or TLS records.
// It may be called more than once per exchange, as after a redirect, hence the append. libcurl
// requires 0 as the return value.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  if (type == CURLINFO_HEADER_OUT) static_cast<std::string*>(userdata)->append(data, size);
  return 0;
}

// One header block as lines, with credentials masked.
std::string MaskHeaderBlock(const std::string& block, const std::string& secret) {
  std::string out;
  for (const std::string& raw : Split(block, "\n")) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto colon = line.find(':');
    // A line without a colon, such as "HTTP/1.1 200 OK", gets an empty name and so is not taken
    // for a credential header.
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    std::string lower = name;
    // Header names are case-insensitive, so the comparison uses a lowered copy while the log keeps
    // the spelling received. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole value goes, scheme included, so the credential is hidden even when it differs from
    // the secret.
    if (lower == "authorization" || lower == "proxy-authorization") line = name + ": " + kMask;
    out += MaskSecret(line, secret) + "\n";
  }
  return out;
}

// Outside "login" replacing the secret in the raw text is enough. A login reply carries a token
// that the settings may not hold yet, so it has to be parsed and masked by key, and is withheld
// when it cannot be parsed.
std::string MaskBody(const std::string& action, const std::string& body, const std::string& secret) {
  if (!IsLogin(action)) return MaskSecret(body, secret);
  if (!ReplyShapeProblem(body).empty()) return kMask;
  json reply;
  try {
    reply = json::parse(body);
  } catch (const std::exception&) {
    return kMask;
  }
  return MaskReply(action, reply, secret);
}

}  // namespace

std::string MaskPayload(const std::string& action, const std::string& data, const std::string& secret) {
  // The key is masked first because a new password is not the known secret; MaskSecret then covers
  // the settings token wherever it stands.
  return MaskSecret(IsLogin(action) ? MaskKeyIn(data, "password") : data, secret);
}

std::string MaskResultData(const std::string& action, const std::string& data, const std::string& secret) {
  return MaskSecret(IsLogin(action) ? MaskKeyIn(data, "token") : data, secret);
}

std::string MaskReply(const std::string& action, const json& reply, const std::string& secret) {
  // The round trip through text makes an ordered copy to edit, leaving the caller's reply
  // untouched. The replace handler keeps invalid UTF-8 from throwing here.
  ordered_json copy = ordered_json::parse(reply.dump(-1, ' ', false, json::error_handler_t::replace));
  if (IsLogin(action) && copy.is_object() && copy.contains("data")) {
    // A login's "data" is normally JSON text inside a string, so it is parsed on its own:
    // "{\"token\":\"abc\"}" keeps its shape with the token masked. Data of another type is hidden
    // as a whole.
    if (copy["data"].is_string())
      copy["data"] = MaskKeyIn(copy["data"].get<std::string>(), "token");
    else
      copy["data"] = kMask;
  }
  return MaskSecret(Compact(copy), secret);
}

// The cap is applied twice: Exchange limits the raw body with it, and Send checks the decoded
// "data" text against it. Names must match exactly; "login" gives 16 * 1024 = 16,384 bytes, and a
// name not in the table falls through to 1 MiB.
size_t ReplyCapFor(const std::string& action) {
  constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;
  struct Cap {
    const char* action;
    size_t bytes;
  };
  // An entry's answer lists its shards' signs: a 500 GiB file in 8 MiB shards has 64,000.
  static constexpr Cap kCaps[] = {
      {"login", 16 * kKiB},
      {"self_update", 256 * kKiB},
      {"delete_task", 64 * kKiB},
      {"task_completed", 256 * kKiB},
      {"file_object_completed", 64 * kKiB},
      {"download_file_object", 64 * kKiB},
      {"prepare_upload_file_objects", 1 * kMiB},
      {"prepare_upload", 4 * kMiB},
      {"prepare_upload_task_file", 4 * kMiB},
      {"task_file_completed", 4 * kMiB},
      {"reusable_files", 4 * kMiB},
      {"list_task", 8 * kMiB},
      {"task_detail", 8 * kMiB},
  };
  for (const Cap& c : kCaps) {
    if (action == c.action) return c.bytes;
  }
  return 1 * kMiB;
}

// ---------------------------------------------------------------------------------------------
// ServiceClient

ServiceClient::ServiceClient(ConfigStore& config, ServerProvider server, UsernameProvider username,
                             ServiceClientOptions opts)
    : config_(config), server_(std::move(server)), username_(std::move(username)), opts_(std::move(opts)) {
  // Empty hooks get their defaults here, since Exchange calls dumpExchanges without testing it.
  // The observer may stay empty and is tested before each use.
  if (!opts_.wait) opts_.wait = &http::SleepWait;
  if (!opts_.dumpExchanges) opts_.dumpExchanges = [] { return log::DebugEnabled(); };
}

Result<ServiceClient::Reply> ServiceClient::Exchange(const std::string& url, const std::string& body,
                                                     const std::string& action, const std::string& data,
                                                     const std::vector<std::string>& headers, const std::string& secret,
                                                     long timeoutMs) {
  // Everything libcurl calls back into must outlive the lease, which resets the handle first.
  http::TransportOptions transport = http::ServiceCallTransport();
  transport.connectTimeoutMs = opts_.connectTimeoutMs;
  transport.tlsHandshakeTimeoutMs = opts_.tlsHandshakeTimeoutMs;
  transport.totalTimeoutMs = timeoutMs;
  transport.maxReplyBytes = ReplyCapFor(action);
  http::TlsHandshakeLimit tls(transport.tlsHandshakeTimeoutMs);
  http::SlistPtr list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  http::CappedText reply;
  // The cap takes effect through this object: AppendCapped compares against it as data arrives,
  // and PerformFailure reads it for the message.
  reply.cap = transport.maxReplyBytes;
  std::string replyHeaders;
  std::string sentHeaders;
  http::HandleLease h;
  if (!h) return Error("Post \"" + url + "\": curl_easy_init failed");
  CURL* c = h.get();
  const bool dump = opts_.dumpExchanges();

  for (const auto& line : headers) {
    // On failure curl_slist_append returns null and leaves the old list intact, so `list` still
    // owns it and frees it on return. On success the returned head already includes the old nodes,
    // so ownership is released before the reset; otherwise the reset would free nodes that are
    // still in use.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Error("Post \"" + url + "\": out of memory");
    (void)list.release();
    list.reset(next);
  }

  // No low-speed limit here: some actions (a whole-file digest on completion) may rightly keep
  // the service silent for a while; the call's total limit bounds them.
  http::ApplyTransportOptions(h, url, transport);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so `body` must stay alive and unchanged until the transfer
  // ends. The explicit size below spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http::AppendCapped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &http::AppendToString);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &replyHeaders);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  tls.Install(h);
  if (dump) {
    // The debug callback is called only while VERBOSE is on, and with it set nothing is printed to
    // stderr.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &sentHeaders);
  }

  CURLcode rc = curl_easy_perform(c);
  std::optional<Error> failure;
  if (rc != CURLE_OK) {
    // The handshake limit ends the transfer from a callback, which libcurl reports only as a
    // general abort; TimedOut tells that case apart.
    if (rc == CURLE_ABORTED_BY_CALLBACK && tls.TimedOut()) {
      failure = Error("Post \"" + url + "\": " + http::TlsHandshakeLimit::kMessage);
    } else {
      failure = http::PerformFailure(h, rc, errbuf, "POST", url, &reply);
    }
  }
  long status = 0;
  // The status stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (dump) {
    curl_off_t totalUs = 0;
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &totalUs);
    // The payload is masked before it is embedded, because inside the envelope it is an escaped
    // string in which a "password" key could no longer be looked up.
    std::string text =
        "~~~ REQUEST ~~~\nPOST " + url + "\n" + MaskHeaderBlock(sentHeaders, secret) + "\n" +
        MaskSecret(Compact(ordered_json{{"actions", action}, {"data", MaskPayload(action, data, secret)}}), secret) +
        "\n~~~ RESPONSE ~~~\n";
    if (failure) {
      text += "ERROR: " + MaskSecret(failure->message, secret) + "\n";
    } else {
      text += fmt::format("STATUS: {}\n", status);
    }
    // The total is in microseconds: 1,234,567 is shown as 1.235s.
    text += fmt::format("DURATION: {:.3f}s\n", static_cast<double>(totalUs) / 1e6);
    if (!failure) text += MaskHeaderBlock(replyHeaders, secret) + "\n" + MaskBody(action, reply.text, secret);
    log::Debug(text);
  }

  if (failure) return *failure;
  // Moving the body out empties `reply`, so this has to come after the exchange description that
  // reads it.
  return Reply{status, std::move(reply.text)};
}

Result<std::string> ServiceClient::SendRequest(const std::string& action, const std::string& data) {
  return Send(action, data, http::TransferRetry(opts_.wait));
}

Result<std::string> ServiceClient::SendRequestStoppable(const std::string& action, const std::string& data,
                                                        const http::TransferRetry& retry) {
  // The caller's settings are const, so a copy is filled in; a wait supplied by the caller is
  // kept.
  http::TransferRetry r = retry;
  if (!r.wait) r.wait = opts_.wait;
  return Send(action, data, r);
}

namespace {

// The reply as an envelope object, or the decoder's complaint; `notJson` when the text is not
// JSON at all (a balancer's or proxy's page rather than the service's answer).
std::string DecodeEnvelope(const std::string& reply, json& decoded, bool& notJson) {
  notJson = false;
  try {
    // The envelope is refused unread when it is too deep for the walks below (log, masking).
    std::string problem = ReplyShapeProblem(reply);
    // A shape problem leaves `notJson` false, so Send does not count it as a missing service on
    // that ground.
    if (!problem.empty()) return problem;
    decoded = json::parse(reply);
    // Valid JSON of the wrong type also leaves `notJson` false: "[1]" gives "cannot decode array
    // into a reply object" and, unless the HTTP status is a retried one, ends the call without
    // another attempt.
    if (!decoded.is_object()) return std::string("cannot decode ") + decoded.type_name() + " into a reply object";
  } catch (const json::parse_error& e) {
    notJson = true;
    return DescribeParseError(e, reply.size());
  }
  return "";
}

// Only an integer 0 counts; a missing code, the string "0" or 0.0 does not.
bool IsSuccessEnvelope(const json& decoded) {
  auto it = decoded.find("code");
  return it != decoded.end() && it->is_number_integer() && *it == 0;
}

}  // namespace

Result<std::string> ServiceClient::Send(const std::string& action, const std::string& data,
                                        const http::TransferRetry& transfer) {
  std::string server = server_();
  // The settings token, to be masked in every line this call writes.
  std::string secret = config_.Read([](const AppConfig& c) { return c.token; });
  if (log::Enabled(log::Level::Debug)) {
    log::Debug(
        fmt::format("SendRequest server: {} actions: {} data: {}", server, action, MaskPayload(action, data, secret)));
  }

  std::string body;
  try {
    // The data goes in as a string, so the envelope carries JSON text within JSON and the service
    // has to decode it separately.
    body = ordered_json{{"actions", action}, {"data", data}}.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error(fmt::format("SendRequest data encode failed actions: {} error: {}", action, e.what()));
    return Error(e.what());
  }

  // The user name first: for any action but "login" this may register a temporary user, whose
  // token must then be the one sent.
  std::string username = IsLogin(action) ? config_.Read([](const AppConfig& c) { return c.username; }) : username_();
  std::string token = config_.Read([](const AppConfig& c) { return c.token; });
  // Settling the user name may have changed the token, so from here on the log masks the one
  // actually sent.
  secret = token;

  // Only the first bad value is kept. The loop turns it into a failed attempt without calling
  // Exchange, so a value with a line break in it never reaches libcurl.
  std::optional<Error> headerError;
  auto add = [&](std::vector<std::string>& out, const std::string& name, const std::string& value) {
    if (!http::IsValidHeaderValue(value) && !headerError) {
      headerError = Error(fmt::format("net/http: invalid header field value for \"{}\"", name));
    }
    out.push_back(Header(name, value));
  };
  std::vector<std::string> headers;
  add(headers, "Content-Type", "application/json");
  add(headers, "Accept", "application/json");
  add(headers, "Vt-Source", kClientSource);
  add(headers, "Vt-Version", kClientVersion);
  add(headers, "Vt-Username", username);
  // Headers are built once per call, so each retry repeats the same Vt-Sign value.
  add(headers, "Vt-Sign", NewToken());
  if (!IsBlank(token)) add(headers, "Authorization", "Bearer " + token);
  headers.push_back("Expect:");  // no "100-continue" round trip

  // The call's time limit covers all its attempts and the waits between them.
  const auto start = std::chrono::steady_clock::now();
  // Zero or less means no overall limit: the Retrier gets no deadline and timeoutMs stays 0, for
  // which ApplyTransportOptions sets no total timeout.
  const long totalSeconds = http::CurrentStallLimits().serviceCallSeconds;
  const auto deadline = start + std::chrono::seconds(totalSeconds > 0 ? totalSeconds : 0);
  http::Retrier retry(http::CurrentRetryPolicy(), transfer, server + kTaskEndpointPath);
  if (totalSeconds > 0) retry.SetDeadline(deadline);
  const int maxRetries = retry.policy().maxRetries;

  // Since when nothing has answered at all, for a call outside a transfer.
  std::optional<std::chrono::steady_clock::time_point> unansweredSince;
  json decoded;
  for (;;) {
    // Leaving here means nothing usable may have been decoded, which is why stopped() is checked
    // after the loop before `decoded` is read.
    if (!retry.BeforeAttempt()) break;
    const int i = retry.attempt();
    std::string url = server_() + kTaskEndpointPath;
    long timeoutMs = 0;
    if (totalSeconds > 0) {
      // Each attempt gets only what is left of the call's limit: with 60 s in all and 45.2 s gone,
      // 14,800 ms.
      timeoutMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // A spent budget must not become 0 or less, since that would mean no limit at all; 1 ms
      // makes the attempt fail quickly instead.
      if (timeoutMs < 1) timeoutMs = 1;
    }
    Result<Reply> got = headerError ? Result<Reply>(Error("Post \"" + url + "\": " + headerError->message))
                                    : Exchange(url, body, action, data, headers, secret, timeoutMs);
    // A header this client could not send says nothing about the service.
    auto tell = [&](bool reached, bool retrying) {
      if (opts_.observer && !headerError) opts_.observer(ExchangeOutcome{action, i, maxRetries, reached, retrying});
    };
    Error failure;
    if (got.ok()) {
      bool notJson = false;
      std::string decodeError = DecodeEnvelope(got->body, decoded, notJson);
      // This is tested before the HTTP status, so an envelope with code 0 is accepted even under a
      // status such as 500.
      if (decodeError.empty() && IsSuccessEnvelope(decoded)) {
        retry.Reached();
        tell(true, false);
        break;
      }
      // Full storage may be told by the HTTP status or by the envelope's code. It is checked ahead
      // of the retry rules and ends the call at once with its own error kind.
      const bool full =
          got->status == 507 || (decodeError.empty() && decoded.contains("code") && decoded["code"] == 507);
      if (full) {
        retry.Reached();
        tell(true, false);
        log::Error(fmt::format("SendRequest failed actions: {} error: HTTP {} {}", action, got->status,
                               MaskSecret(TrimSpace(got->body.substr(0, 512)), secret)));
        return Error(fmt::format("存储空间不足 (actions: {})", action), ErrorKind::StorageFull);
      }
      // The status outranks a readable refusal: HTTP 503 with {"code":401} is a failure handed to
      // the Retrier, while HTTP 200 with the same body leaves the loop and is reported as
      // unauthorized.
      if (http::IsRetriedStatus(got->status)) {
        failure = Error(fmt::format("Post \"{}\": HTTP {}", url, got->status), ErrorKind::ServiceUnavailable);
      } else if (notJson) {
        // Not the service's own answer (a balancer's or a proxy's page): the service is not there.
        log::Error(fmt::format("SendRequest json decode failed actions: {} error: {}", action, decodeError));
        failure = Error(fmt::format("Post \"{}\": HTTP {}: {}", url, got->status, decodeError),
                        ErrorKind::ServiceUnavailable);
      } else if (!decodeError.empty()) {
        // The service did answer, though not with a usable envelope, so the attempt counts as
        // reached and is not repeated.
        retry.Reached();
        tell(true, false);
        log::Error(fmt::format("SendRequest json decode failed actions: {} error: {}", action, decodeError));
        return Error(decodeError);
      } else {
        retry.Reached();
        tell(true, false);
        break;  // the service's own refusal, read below
      }
    } else {
      failure = got.error();
    }
    auto delay = retry.NextDelay(failure);
    const bool unanswered = failure.kind == ErrorKind::ConnectRefused || failure.kind == ErrorKind::ConnectTimeout;
    // The shorter budget concerns calls outside a transfer whose connections are refused or time
    // out in a row. Any other failure shows that something answered or broke differently, and
    // restarts the count.
    if (transfer.outages || !unanswered) {
      unansweredSince.reset();
    } else if (delay) {
      const auto now = std::chrono::steady_clock::now();
      if (!unansweredSince) unansweredSince = now;
      // On the first such failure the whole budget is left. Later the wait is cut to the
      // remainder: with 3 s left and a 10 s delay asked for, it waits 3 s, and with nothing left
      // it gives up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(http::kLoneCallUnansweredBudget -
                                                                              (now - *unansweredSince));
      if (left <= std::chrono::milliseconds(0)) {
        delay.reset();
      } else {
        delay = std::min(*delay, left);
      }
    }
    // The observer is told only after the budget has had its say, so `retrying` matches what the
    // loop does next.
    tell(false, delay.has_value());
    if (delay) {
      if (*delay > std::chrono::milliseconds(0)) {
        log::Info(fmt::format("SendRequest retry {}/{} for actions: {} (waiting {})", retry.attempt(), maxRetries,
                              action, http::WaitText(*delay)));
      }
      if (!retry.Wait(*delay)) break;
      continue;
    }
    // The cause is kept in the log; the caller gets plain words.
    log::Error(fmt::format("SendRequest gave up actions: {} after {} retries: {}", action, i,
                           MaskSecret(failure.message, secret)));
    const char* words = failure.kind == ErrorKind::ServiceUnavailable ? "服务暂时不可用" : "无法连接服务器";
    // Attempts count from 0, so `i` is also the number of retries made: giving up at i = 3 means
    // four attempts, three of them retries.
    if (i == 0) return Error(fmt::format("{} (actions: {})", words, action), ErrorKind::Unreachable);
    return Error(fmt::format("{} (actions: {}，已重试 {} 次)", words, action, i), ErrorKind::Unreachable);
  }
  if (retry.stopped()) {
    log::Info(fmt::format("SendRequest stopped for actions: {}", action));
    return Error(fmt::format("SendRequest stopped for actions: {}", action));
  }

  if (log::Enabled(log::Level::Debug)) {
    log::Debug(fmt::format("SendRequest actions: {} result: {}", action, MaskReply(action, decoded, secret)));
  }

  auto malformed = [&](const std::string& what) -> Error {
    std::string text = fmt::format("服务响应格式错误 actions: {}: {}", action, what);
    log::Error(fmt::format("SendRequest failed actions: {} error: {}", action, text));
    return Error(text);
  };
  // A missing key yields a null value, which fails the integer test below. The conditional
  // produces a temporary, kept alive by the const reference.
  const json& code = decoded.contains("code") ? decoded["code"] : json();
  if (!code.is_number_integer()) return malformed("\"code\" 缺失或不是整数");

  // This is the envelope's code, not the HTTP status, and it gets a fixed text in place of the
  // service's message.
  if (code == 401) {
    log::Debug(fmt::format("SendRequest 401 actions: {} result: {}", action, MaskReply(action, decoded, secret)));
    log::Error("请求未授权，请重新登录后再试 actions: " + action);
    return Error("请求未授权，请重新登录后再试 actions: " + action);
  }
  if (code != 0) {
    const json& message = decoded.contains("message") ? decoded["message"] : json();
    // A refusal without a text message is itself reported as malformed, so the caller does not
    // receive an empty error.
    if (!message.is_string()) return malformed(fmt::format("code {} 没有文本 \"message\"", code.dump()));
    std::string text = message.get<std::string>();
    log::Error(fmt::format("SendRequest failed actions: {} error: {}", action, MaskSecret(text, secret)));
    return Error(text);
  }
  const json& respData = decoded.contains("data") ? decoded["data"] : json();
  if (!respData.is_string()) return malformed("\"data\" 缺失或不是文本");
  std::string result = respData.get<std::string>();
  // The result is JSON text of its own, decoded by each caller: the same limits as the envelope.
  if (std::string problem = ReplyShapeProblem(result, kMaxReplyDepth, ReplyCapFor(action)); !problem.empty())
    return malformed("\"data\": " + problem);
  if (log::Enabled(log::Level::Debug)) {
    log::Debug(fmt::format("SendRequest actions: {} respData: {}", action, MaskResultData(action, result, secret)));
  }
  return result;
}

}  // namespace vt::api

/*
 * Sends one action to the service as a JSON envelope in an HTTP POST and unpacks the text result
 * from the reply. Both public send methods end in Send, which builds the body and headers once and
 * then calls Exchange for each attempt, waiting longer after each retryable failure. Exchange does
 * a single libcurl POST and fails only on transport trouble; a reply of whatever HTTP status goes
 * back to Send, which judges it by the envelope's own code. The mask functions rewrite passwords
 * and the settings token in text bound for the log.
 */
#include "api/service_client.h"

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/http_common.h"
#include "api/json_util.h"
#include "api/request_token.h"
#include "base/constants.h"
#include "base/log.h"
#include "utils/strings.h"

namespace vt::api {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Masking

std::string MaskSecret(std::string text, const std::string& secret) {
  if (IsBlank(secret)) return text;
  // The search resumes after the inserted mask, so a secret made of asterisks cannot match its own
  // replacement and loop forever. With secret "tok1", "a=tok1;b=tok1" is hit at 2, becomes
  // "a=******;b=tok1", and the search goes on from 8 to the second hit at 11.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + std::strlen(kMask))) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

namespace {

// Invalid UTF-8 is replaced instead of making dump throw, so writing a log line cannot fail on odd
// bytes.
std::string Compact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Replaces `key` in a JSON object text; text that is not an object is withheld entirely.
std::string MaskKeyIn(const std::string& text, const char* key) {
  ordered_json j;
  // The shape check comes before parsing, so text it objects to is never turned into a tree that
  // has to be walked.
  if (!ReplyShapeProblem(text).empty()) return kMask;
  try {
    j = ordered_json::parse(text);
  } catch (const std::exception&) {
    return kMask;
  }
  if (!j.is_object()) return kMask;
  // Only a key that is present is overwritten; assigning without the test would add a masked key
  // the text never had.
  if (j.contains(key)) j[key] = kMask;
  return Compact(j);
}

bool IsLogin(const std::string& action) { return action == "login"; }

// Go's rule for header values: no control characters other than horizontal tab.
bool ValidHeaderValue(const std::string& v) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
  // would be negative and fall under the 0x20 test. A line feed (0x0a) or DEL (0x7f) is refused.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Header(const std::string& name, const std::string& value) {
  // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
  return value.empty() ? name + ";" : name + ": " + value;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
  // libcurl's data has no terminating zero, so the size must be used. Headers from several
  // requests, as after a redirect, are appended one after another.
  if (type == CURLINFO_HEADER_OUT) static_cast<std::string*>(userdata)->append(data, size);
  return 0;
}

// One header block as lines, with credentials masked.
std::string MaskHeaderBlock(const std::string& block, const std::string& secret) {
  std::string out;
  for (const std::string& raw : Split(block, "\n")) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Skipping empty lines also drops the blank line that ends each header block, so the blocks of
    // redirected replies run together.
    if (line.empty()) continue;
    auto colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole value goes, whatever it holds, because proxy credentials differ from the settings
    // token and MaskSecret would not find them.
    if (lower == "authorization" || lower == "proxy-authorization") line = name + ": " + kMask;
    out += MaskSecret(line, secret) + "\n";
  }
  return out;
}

std::string MaskBody(const std::string& action, const std::string& body, const std::string& secret) {
  if (!IsLogin(action)) return MaskSecret(body, secret);
  // A login reply that cannot be read is withheld whole, since there is no way to tell where its
  // token sits.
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
  return MaskSecret(IsLogin(action) ? MaskKeyIn(data, "password") : data, secret);
}

std::string MaskResultData(const std::string& action, const std::string& data, const std::string& secret) {
  return MaskSecret(IsLogin(action) ? MaskKeyIn(data, "token") : data, secret);
}

std::string MaskReply(const std::string& action, const json& reply, const std::string& secret) {
  // Dumping and parsing again gives a separate tree to edit, so the caller's reply, which Send
  // still has to read, stays unchanged.
  ordered_json copy = ordered_json::parse(reply.dump(-1, ' ', false, json::error_handler_t::replace));
  if (IsLogin(action) && copy.is_object() && copy.contains("data")) {
    // The result travels as JSON text inside a string, so the token has to be masked within that
    // inner text. Data of another type is masked whole.
    if (copy["data"].is_string())
      copy["data"] = MaskKeyIn(copy["data"].get<std::string>(), "token");
    else
      copy["data"] = kMask;
  }
  return MaskSecret(Compact(copy), secret);
}

// ---------------------------------------------------------------------------------------------
// ServiceClient

ServiceClient::ServiceClient(ConfigStore& config, ServerProvider server, UsernameProvider username,
                             ServiceClientOptions opts)
    : config_(config), server_(std::move(server)), username_(std::move(username)), opts_(std::move(opts)) {
  // Empty options get their defaults here, so Send and Exchange can call both functions without
  // testing them.
  if (!opts_.wait) opts_.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  if (!opts_.dumpExchanges) opts_.dumpExchanges = [] { return log::DebugEnabled(); };
}

Result<std::string> ServiceClient::Exchange(const std::string& url, const std::string& body, const std::string& action,
                                            const std::string& data, const std::vector<std::string>& headers,
                                            const std::string& secret) {
  // Everything libcurl calls back into must outlive the lease, which resets the handle first.
  http::TlsHandshakeLimit tls(opts_.tlsHandshakeTimeoutMs);
  http::SlistPtr list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string replyBody;
  std::string replyHeaders;
  std::string sentHeaders;
  http::HandleLease h;
  if (!h) return Error("Post \"" + url + "\": curl_easy_init failed");
  CURL* c = h.get();
  const bool dump = opts_.dumpExchanges();

  for (const auto& line : headers) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // When the append fails the earlier list is untouched and still owned by `list`, which frees
    // it on return.
    if (next == nullptr) return Error("Post \"" + url + "\": out of memory");
    (void)list.release();
    // curl_slist_append returns the head of the same list, so the old pointer is released first; a
    // plain reset would free the nodes just extended.
    list.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body here, so it must stay alive until curl_easy_perform returns.
  // The explicit size below spares it from measuring the text up to a zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, http::ClientUserAgent().c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opts_.connectTimeoutMs);
  // A service that accepts the call and then never answers fails as Stalled (retried like a
  // reset). No low-speed limit here: some actions (a whole-file digest on completion) may
  // rightly keep the service silent for a while.
  // The same keep-alive probes as object transfers: the connection may serve those next.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
  if (long total = http::CurrentStallLimits().serviceCallSeconds; total > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, total);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &http::AppendToString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &replyBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &http::AppendToString);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &replyHeaders);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  http::UseEnvironmentProxy(c, url);
  tls.Install(h);
  if (dump) {
    // libcurl calls the debug function only in verbose mode, so both are set together and only
    // when the exchange is to be logged.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &sentHeaders);
  }

  CURLcode rc = curl_easy_perform(c);
  std::optional<Error> failure;
  if (rc != CURLE_OK) {
    // An abort by callback is a general code; asking the limit whether it ran out tells a slow
    // handshake from other aborts.
    if (rc == CURLE_ABORTED_BY_CALLBACK && tls.TimedOut()) {
      failure = Error("Post \"" + url + "\": " + http::TlsHandshakeLimit::kMessage);
    } else if (rc == CURLE_WRITE_ERROR && replyBody.size() + CURL_MAX_WRITE_SIZE > http::kMaxBodyBytes) {
      // A refused chunk is not in replyBody, so its size alone need not pass the limit. The test
      // adds one largest chunk (CURL_MAX_WRITE_SIZE): a body short of the limit by less than that
      // counts as too large.
      failure = Error(fmt::format("Post \"{}\": reply larger than {} bytes", url, http::kMaxBodyBytes));
    } else {
      failure = http::TransportError(c, rc, errbuf, "POST", url);
    }
  }

  if (dump) {
    // Both values belong to the handle, so they are read while the lease still holds it.
    long status = 0;
    curl_off_t totalUs = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &totalUs);
    // The request is described from action and data, not from the body sent: the payload must be
    // masked before it is escaped into the envelope's string.
    std::string text =
        "~~~ REQUEST ~~~\nPOST " + url + "\n" + MaskHeaderBlock(sentHeaders, secret) + "\n" +
        MaskSecret(Compact(ordered_json{{"actions", action}, {"data", MaskPayload(action, data, secret)}}), secret) +
        "\n~~~ RESPONSE ~~~\n";
    if (failure) {
      text += "ERROR: " + MaskSecret(failure->message, secret) + "\n";
    } else {
      text += fmt::format("STATUS: {}\n", status);
    }
    // The time comes in microseconds: 1234567 is shown as 1.235s.
    text += fmt::format("DURATION: {:.3f}s\n", static_cast<double>(totalUs) / 1e6);
    if (!failure) text += MaskHeaderBlock(replyHeaders, secret) + "\n" + MaskBody(action, replyBody, secret);
    log::Debug(text);
  }

  if (failure) return *failure;
  return replyBody;
}

Result<std::string> ServiceClient::SendRequest(const std::string& action, const std::string& data) {
  return Send(action, data, nullptr);
}

Result<std::string> ServiceClient::SendRequestStoppable(const std::string& action, const std::string& data,
                                                        const RetryWait& wait) {
  // An empty wait function counts as none given, so the call falls back to the wait from the
  // options. Passing the address is enough because Send finishes before this returns.
  return Send(action, data, wait ? &wait : nullptr);
}

Result<std::string> ServiceClient::Send(const std::string& action, const std::string& data, const RetryWait* wait) {
  std::string server = server_();
  // The settings token, to be masked in every line this call writes.
  std::string secret = config_.Read([](const AppConfig& c) { return c.token; });
  if (log::Enabled(log::Level::Debug)) {
    log::Debug(
        fmt::format("SendRequest server: {} actions: {} data: {}", server, action, MaskPayload(action, data, secret)));
  }

  std::string body;
  try {
    // The payload is embedded as a string, not as an object, so it is encoded twice: {"a":1}
    // travels as "{\"a\":1}".
    body = ordered_json{{"actions", action}, {"data", data}}.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error(fmt::format("SendRequest data encode failed actions: {} error: {}", action, e.what()));
    return Error(e.what());
  }

  // The user name first: for any action but "login" this may register a temporary user, whose
  // token must then be the one sent.
  std::string username = IsLogin(action) ? config_.Read([](const AppConfig& c) { return c.username; }) : username_();
  std::string token = config_.Read([](const AppConfig& c) { return c.token; });
  // Settling the user name may have changed the token, so the lines logged from here on must mask
  // the new one.
  secret = token;

  std::optional<Error> headerError;
  auto add = [&](std::vector<std::string>& out, const std::string& name, const std::string& value) {
    // The first bad header is the one reported. Building goes on, but with headerError set the
    // loop below never calls Exchange, so the list is not sent.
    if (!ValidHeaderValue(value) && !headerError) {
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
  // Made once per call, so all retries of this request carry the same value.
  add(headers, "Vt-Sign", NewToken());
  if (!IsBlank(token)) add(headers, "Authorization", "Bearer " + token);
  // Pushed directly because Header would turn an empty value into "Expect;", which sends the
  // header instead of removing it.
  headers.push_back("Expect:");  // no "100-continue" round trip

  std::string reply;
  // Attempt i waits i seconds first, so the longest run, i from 0 to 5, waits 1+2+3+4+5 = 15
  // seconds besides the time of the calls.
  for (int i = 0;; ++i) {
    if (i > 0) {
      log::Info(
          fmt::format("SendRequest retry {}/{} for actions: {} (waiting {})", i, kMaxRetries, action, GoSeconds(i)));
      if (!wait) {
        opts_.wait(std::chrono::seconds(i));
      } else if (!(*wait)(std::chrono::seconds(i))) {
        // A wait that returns false ends the call at once, without another attempt.
        log::Info(fmt::format("SendRequest stopped for actions: {}", action));
        return Error(fmt::format("SendRequest stopped for actions: {}", action));
      }
    }
    // The base URL is asked for again on each attempt, so a retry follows the provider's current
    // answer.
    std::string url = server_() + kTaskEndpointPath;
    Result<std::string> got = headerError ? Result<std::string>(Error("Post \"" + url + "\": " + headerError->message))
                                          : Exchange(url, body, action, data, headers, secret);
    // A header this client could not send says nothing about the service.
    auto tell = [&](bool reached, bool retrying) {
      if (opts_.observer && !headerError) opts_.observer(ExchangeOutcome{action, i, kMaxRetries, reached, retrying});
    };
    if (got.ok()) {
      tell(true, false);
      reply = std::move(got).value();
      break;
    }
    // The last attempt is i = 5; a retryable error there ends the loop like one that is not
    // retryable.
    bool again = http::isRetryableError(got.error()) && i < kMaxRetries;
    tell(false, again);
    if (again) continue;
    // The cause is kept in the log; the caller gets the retry line alone.
    log::Error(
        fmt::format("SendRequest transport error actions: {} error: {}", action, MaskSecret(got.message(), secret)));
    std::string line =
        fmt::format("SendRequest retry {}/{} for actions: {} (waiting {})", i, kMaxRetries, action, GoSeconds(i));
    log::Error(line);
    return Error(line);
  }

  json decoded;
  std::string decodeError;
  try {
    // The envelope is refused unread when it is too deep for the walks below (log, masking).
    decodeError = ReplyShapeProblem(reply);
    if (decodeError.empty()) decoded = json::parse(reply);
    // Valid JSON that is not an object, such as a bare list, is refused here because the key
    // lookups below need an object.
    if (decodeError.empty() && !decoded.is_object())
      decodeError = std::string("cannot decode ") + decoded.type_name() + " into a reply object";
  } catch (const json::parse_error& e) {
    decodeError = DescribeParseError(e, reply.size());
  }
  if (!decodeError.empty()) {
    log::Error(fmt::format("SendRequest json decode failed actions: {} error: {}", action, decodeError));
    return Error(decodeError);
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug(fmt::format("SendRequest actions: {} result: {}", action, MaskReply(action, decoded, secret)));
  }

  auto malformed = [&](const std::string& what) -> Error {
    std::string text = fmt::format("服务响应格式错误 actions: {}: {}", action, what);
    log::Error(fmt::format("SendRequest failed actions: {} error: {}", action, text));
    return Error(text);
  };
  // A missing key yields a null value, which fails the integer test, so absent and wrongly typed
  // codes take the same path. A code of "0" or 0.0 is refused too.
  const json& code = decoded.contains("code") ? decoded["code"] : json();
  if (!code.is_number_integer()) return malformed("\"code\" 缺失或不是整数");

  // This is the envelope's code, not the HTTP status. It is tested before the general failure so
  // that it needs no "message" and gives a fixed text.
  if (code == 401) {
    log::Debug(fmt::format("SendRequest 401 actions: {} result: {}", action, MaskReply(action, decoded, secret)));
    log::Error("请求未授权，请重新登录后再试 actions: " + action);
    return Error("请求未授权，请重新登录后再试 actions: " + action);
  }
  if (code != 0) {
    const json& message = decoded.contains("message") ? decoded["message"] : json();
    if (!message.is_string()) return malformed(fmt::format("code {} 没有文本 \"message\"", code.dump()));
    std::string text = message.get<std::string>();
    log::Error(fmt::format("SendRequest failed actions: {} error: {}", action, MaskSecret(text, secret)));
    return Error(text);
  }
  const json& respData = decoded.contains("data") ? decoded["data"] : json();
  if (!respData.is_string()) return malformed("\"data\" 缺失或不是文本");
  std::string result = respData.get<std::string>();
  if (log::Enabled(log::Level::Debug)) {
    log::Debug(fmt::format("SendRequest actions: {} respData: {}", action, MaskResultData(action, result, secret)));
  }
  // The result is still JSON text or whatever the action returns; decoding it is left to the
  // caller.
  return result;
}

}  // namespace vt::api

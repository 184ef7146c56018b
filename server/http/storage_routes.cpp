// The storage endpoints: shard uploads (raw and form) and signed object downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http/head_budget.h"
#include "server/http/http_server.h"
#include "server/http/object_writer.h"
#include "server/http/request_context.h"

namespace vt::server {

using nlohmann::json;

namespace {

constexpr size_t kSendChunk = 256u << 10;

// A refused body is still read (up to `limit`) so that the client sees the answer rather than a
// reset connection.
void DrainRefusedBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                      uint64_t limit) {
  uint64_t seen = 0;
  auto sink = [&](const char*, size_t n) {
    CurrentRequest().bytesIn += n;
    seen += n;
    return seen <= limit;
  };
  // The library offers the multipart reader only for multipart bodies.
  bool ok = req.is_multipart_form_data() ? reader([](const httplib::MultipartFormData&) { return true; }, sink)
                                         : reader(sink);
  // The reader fails when the sink has seen more than `limit` bytes or the body breaks off. Unread
  // bytes may then remain on the connection, so it must not carry another request.
  if (!ok) {
    res.set_header("Connection", "close");
    head_budget::CloseAfterResponse();
  }
}

// Why the `number`th part of an upload form is not the one it may hold: the file field, named by
// the object's sign ("" when it is).
std::string FormPartProblem(const httplib::MultipartFormData& part, int number, const std::string& sign) {
  // `number` counts from 1 and is tested first, so a second part is refused even when its names
  // are right.
  if (number > 1) return "the form must hold exactly one part";
  if (part.name != kUploadFileField) return "the file part must be named " + std::string(kUploadFileField);
  if (part.filename != sign) return "the file part's file name must be the object's sign";
  return "";
}

}  // namespace

// What an upload must pass before its body is taken: the fault switches, the signed ticket, room
// in the store and the announced length. A refusal is answered here (after `drain`).
std::optional<UploadTicket> HttpServer::AdmitUpload(UploadForm form, const std::string& sign,
                                                    const httplib::Request& req, httplib::Response& res,
                                                    const std::function<void()>& drain) {
  auto refuse = [&](int status, const std::string& reason) -> std::optional<UploadTicket> {
    drain();
    Refuse(res, status, reason);
    return std::nullopt;
  };
  // The delay comes before the checks, so refused uploads are slowed as well.
  if (int d = faults_.TakeDelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (int st = faults_.TakeStorageStatus(StorageOp::Upload)) return refuse(st, "fault switch");
  UploadTicket t;
  // CheckUpload fills t, whose size the length check below relies on.
  if (auto refusal = svc_.CheckUpload(form, sign, QueryOf(req), t)) return refuse(refusal->status, refusal->reason);
  if (svc_.StoreFull()) return refuse(kCodeInsufficientStorage, kStorageFullMessage);
  // A multipart length also covers the boundaries and part headers, so only a raw body's can equal
  // the signed size. The comparison is textual: "010" does not match 10. Without the header the
  // upload goes on, and ServeUpload compares the bytes it counted.
  if (form == UploadForm::Raw && req.has_header("Content-Length") &&
      req.get_header_value("Content-Length") != std::to_string(t.size)) {
    return refuse(400, "Content-Length differs from the signed size");
  }
  return t;
}

// Shared by both upload forms: faults, the signed ticket, then the body into a temporary
// file through MD5; only a body of the signed size and digest is moved into place.
void HttpServer::ServeUpload(UploadForm form, const std::string& prefix, const httplib::Request& req,
                             httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string sign = req.path.substr(prefix.size());
  CurrentRequest().detail =
      "object=" + Printable(sign, 40) + (form == UploadForm::Raw ? " form=raw" : " form=multipart");
  // What a refused body may be read to: a shard's most and a little for the form around it.
  const uint64_t drainLimit = static_cast<uint64_t>(opt_.LargestShardMiB()) * (1u << 20) + (2u << 20);
  // With a largest shard of 32 MiB, drainLimit is 34 MiB.
  auto drain = [&] { DrainRefusedBody(req, res, reader, drainLimit); };
  std::optional<UploadTicket> admitted = AdmitUpload(form, sign, req, res, drain);
  if (!admitted) return;
  const UploadTicket& t = *admitted;
  auto tmp = svc_.CreateTempFile();
  if (!tmp) {
    drain();
    return Refuse(res, 500, "storage unavailable");
  }
  auto fileDigest = svc_.TakeShardDigest(t);
  // The writer takes over the descriptor and the temporary file: each return before Keep() closes
  // the one and unlinks the other. fileDigest is declared earlier and so destroyed later, which
  // matters because the writer's helper thread may still be feeding it.
  ObjectWriter w(tmp->first, tmp->second, opt_.fsync, fileDigest.get());
  const bool reset = faults_.TakeResetMidBody(StorageOp::Upload);
  const uint64_t size = static_cast<uint64_t>(t.size);
  bool resetDone = false, tooLong = false, writeFailed = false;
  std::string formError;
  int parts = 0;
  bool inFile = false;

  auto receive = [&](const char* d, size_t n) {
    CurrentRequest().bytesIn += n;
    // Bytes of a part that was not accepted are counted and dropped, never written.
    if (form == UploadForm::Multipart && !inFile) return CurrentRequest().bytesIn <= drainLimit;
    // With a signed size of 1000 and pieces of 400, the first is written (400 is below 500) and
    // the second triggers the reset, since 400 + 400 reaches the half.
    if (reset && w.count() + n >= size / 2) {
      resetDone = ResetConnection(req.remote_addr, req.remote_port, req.local_port);
      return false;
    }
    // The excess is read but not stored, so the client can still get its answer. tooLong stays
    // set: with 900 of 1000 bytes written, a piece of 200 is skipped, and a later piece of 50
    // would fit but the body is refused all the same.
    if (w.count() + n > size) {
      tooLong = true;
      return CurrentRequest().bytesIn <= drainLimit;
    }
    if (!w.Write(d, n)) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  bool ok;
  if (form == UploadForm::Multipart) {
    if (!req.is_multipart_form_data()) {
      drain();
      return Refuse(res, 400, "expected a multipart/form-data body");
    }
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          // Returning true even for a wrong part lets the rest of the form be read and the refusal
          // be sent afterwards. A second part always yields an error, so a good first part cannot
          // hide it.
          formError = FormPartProblem(part, ++parts, sign);
          inFile = formError.empty();
          return true;
        },
        receive);
    if (ok && parts == 0) formError = "the form holds no file part";
  } else {
    ok = reader(receive);
  }
  // The second condition covers a reset that did not succeed or a body that broke off earlier;
  // with the switch taken, both are reported as the fault.
  if (resetDone || (reset && !ok)) {
    CurrentRequest().detail += " fault=reset";
    res.set_header("Connection", "close");
    return Refuse(res, 400, "connection reset by fault switch");
  }
  // A failed write makes receive return false and so clears ok too. It has to be tested before
  // !ok, or a full disk would be reported as an unreadable body.
  if (writeFailed && w.NoSpace()) return Refuse(res, kCodeInsufficientStorage, kStorageFullMessage);
  if (writeFailed) return Refuse(res, 500, "storage write failed");
  if (!ok) {
    res.set_header("Connection", "close");
    return Refuse(res, 400, "body could not be read");
  }
  if (!formError.empty()) return Refuse(res, 400, formError);
  if (tooLong || w.count() != size) return Refuse(res, 400, "body size differs from the signed size");
  // Write feeds this MD5 on the receiving thread, so it is complete before the last buffer is
  // flushed, and a wrong body is refused without waiting for fsync.
  if (w.Digest() != t.sign) return Refuse(res, 400, "body MD5 differs from the object's sign");
  if (!w.Finish()) {
    if (w.NoSpace()) return Refuse(res, kCodeInsufficientStorage, kStorageFullMessage);
    return Refuse(res, 500, "storage write failed");
  }
  // Finish() has joined the helper thread by now, so the file's digest can be handed on. If the
  // commit fails, the writer still unlinks the temporary file.
  if (auto st = svc_.CommitObject(t, w.path(), std::move(fileDigest)); !st) {
    return Refuse(res, 500, "storage commit failed");
  }
  w.Keep();
  res.status = 200;
  res.set_content(json{{"sign", t.sign}, {"size", t.size}}.dump(), "application/json");
}

// An object's bytes for a signed download URL.
void HttpServer::ServeObject(const httplib::Request& req, httplib::Response& res) {
  const std::string sign = req.path.substr(std::strlen("/storage/object/"));
  CurrentRequest().detail = "object=" + Printable(sign, 40);
  if (int d = faults_.TakeDelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (int st = faults_.TakeStorageStatus(StorageOp::Download)) return Refuse(res, st, "fault switch");
  DownloadTicket t;
  if (auto refusal = svc_.CheckDownload(sign, QueryOf(req), req.get_header_value("Authorization"), t)) {
    return Refuse(res, refusal->status, refusal->reason);
  }
  int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb {};
  // The response announces t.size bytes, so a file of another size is treated as missing rather
  // than sent short or cut off.
  if (fd < 0 || ::fstat(fd, &sb) != 0 || sb.st_size != t.size) {
    if (fd >= 0) ::close(fd);
    return Refuse(res, 404, "no such object");
  }
  struct Source {
    int fd = -1;
    std::vector<char> buf;
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  };
  // The provider below runs after this function has returned, and std::function needs a copyable
  // callable. Shared ownership keeps the descriptor and buffer alive until the last copy is gone,
  // which closes the file.
  auto src = std::make_shared<Source>();
  src->fd = fd;
  src->buf.resize(kSendChunk);
  const size_t size = static_cast<size_t>(t.size);
  const size_t half = size / 2;
  const bool corrupt = faults_.TakeCorruptDownload();
  const bool reset = faults_.TakeResetMidBody(StorageOp::Download);
  if (corrupt) CurrentRequest().detail += " fault=corrupt";
  if (reset) CurrentRequest().detail += " fault=reset";
  const std::string raddr = req.remote_addr;
  const int rport = req.remote_port, lport = req.local_port;
  res.set_content_provider(
      size, "application/octet-stream",
      [src, size, half, corrupt, reset, raddr, rport, lport](size_t offset, size_t length, httplib::DataSink& sink) {
        // Each call sends one piece from `offset`. With reset on and a size of 1000, reads are
        // trimmed to end at 500, and the call at offset 500 resets the connection. Past this test
        // half - offset is above zero, so the trimming cannot wrap.
        if (reset && offset >= half) {
          ResetConnection(raddr, rport, lport);
          return false;
        }
        size_t want = std::min({length, src->buf.size(), size - offset});
        if (reset) want = std::min(want, half - offset);
        ssize_t n;
        do {
          n = ::pread(src->fd, src->buf.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // Zero means the file ended before its announced size; giving up here avoids being called
        // again at the same offset forever.
        if (n <= 0) return false;
        // Changes the single byte at `half`, in whichever piece holds it. For a size of 1000000
        // and full reads, that is the piece at offset 262144, index 237856. With reset also on,
        // sending stops just before that byte.
        if (corrupt && half >= offset && half < offset + static_cast<size_t>(n)) src->buf[half - offset] ^= 0x5a;
        return sink.write(src->buf.data(), static_cast<size_t>(n));
      });
}

}  // namespace vt::server

#include "server/actions/running_digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <vector>

namespace vt::server {

namespace {

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

EVP_MD_CTX* NewMd5() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw std::bad_alloc();
  }
  return c;
}

}  // namespace

ShardDigest::ShardDigest(RunningDigests& owner, int64_t entryId, uint64_t generation, void* ctx, std::string sign,
                         int64_t size, uint64_t ticket)
    : owner_(owner),
      entryId_(entryId),
      generation_(generation),
      ctx_(ctx),
      sign_(std::move(sign)),
      size_(size),
      ticket_(ticket) {}

ShardDigest::~ShardDigest() {
  EVP_MD_CTX_free(Ctx(ctx_));
  if (!committed_) owner_.Release(*this);
}

void ShardDigest::Update(const char* data, size_t n) {
  if (n == 0 || ctx_ == nullptr) return;
  EVP_DigestUpdate(Ctx(ctx_), data, n);
  fed_ += static_cast<int64_t>(n);
}

RunningDigests::~RunningDigests() {
  for (auto& [id, s] : streams_) Free(s);
}

void RunningDigests::Free(Stream& s) {
  EVP_MD_CTX_free(Ctx(s.ctx));
  s.ctx = nullptr;
}

void RunningDigests::Open(int64_t entryId, int64_t uploader, int64_t size, int64_t shardBytes, bool catchUp) {
  std::lock_guard lock(mu_);
  turn_.notify_all();  // shards waiting on a stream replaced here give up
  if (auto it = streams_.find(entryId); it != streams_.end()) {
    Stream& s = it->second;
    // Prepared again by its uploader (an upload continued after a stop): the shards it sent are
    // held and will not come again, so the digest goes on from them. A changed content shows at
    // the end, as a list of shards the digest did not take.
    if (s.uploader == uploader && s.size == size && s.shardBytes == shardBytes) {
      s.opened = nextGeneration_++;
      s.catchUp = catchUp;
      return;
    }
    Free(s);
    streams_.erase(it);
  }
  if (streams_.size() >= kMaxOpen) {
    auto oldest = streams_.begin();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->second.opened < oldest->second.opened) oldest = it;
    }
    Free(oldest->second);
    streams_.erase(oldest);
  }
  Stream s;
  s.uploader = uploader;
  s.size = size;
  s.shardBytes = shardBytes;
  s.catchUp = catchUp;
  s.generation = nextGeneration_++;
  s.opened = s.generation;
  s.ctx = NewMd5();
  streams_.emplace(entryId, std::move(s));
}

void RunningDigests::Drop(int64_t entryId) {
  std::lock_guard lock(mu_);
  turn_.notify_all();
  if (auto it = streams_.find(entryId); it != streams_.end()) {
    Free(it->second);
    streams_.erase(it);
  }
}

std::unique_ptr<ShardDigest> RunningDigests::Take(int64_t uploader, const std::string& sign, int64_t size) {
  std::lock_guard lock(mu_);
  Stream* pick = nullptr;
  int64_t pickId = 0;
  for (auto& [id, s] : streams_) {
    // Where the shard would go: after what is in and what is still coming in.
    const int64_t at = s.fed + s.ahead;
    if (s.uploader != uploader || s.broken || size <= 0 || size > s.shardBytes || at + size > s.size) continue;
    // Full shards, then one shorter tail that ends the file.
    if (size != s.shardBytes && at + size != s.size) continue;
    // The same shard again is a retry of one already taken (a file that really repeats a shard
    // is told the object is held and does not send it twice).
    if (!s.signs.empty() && s.signs.back() == sign) continue;
    if (pick != nullptr) return nullptr;  // ambiguous: the content is read back at completion
    pick = &s;
    pickId = id;
  }
  if (pick == nullptr) return nullptr;
  if ((pick->busy || !pick->waiting.empty()) && !pick->catchUp) {
    pick->broken = true;  // this shard goes unseen: the shards after it would be misplaced
    return nullptr;
  }
  pick->ahead += size;
  if (pick->busy || !pick->waiting.empty()) {
    // Its turn comes once the shards before it are in.
    const uint64_t ticket = nextTicket_++;
    pick->waiting.push_back(ticket);
    return std::unique_ptr<ShardDigest>(new ShardDigest(*this, pickId, pick->generation, nullptr, sign, size, ticket));
  }
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, Ctx(pick->ctx)) != 1) {
    EVP_MD_CTX_free(copy);
    pick->ahead -= size;
    return nullptr;
  }
  pick->busy = true;
  return std::unique_ptr<ShardDigest>(new ShardDigest(*this, pickId, pick->generation, copy, sign, size, 0));
}

void RunningDigests::CatchUp(ShardDigest& shard, const std::string& path) {
  if (shard.ticket_ == 0) return;
  EVP_MD_CTX* copy = nullptr;
  {
    std::unique_lock lock(mu_);
    auto current = [&]() -> Stream* {
      auto it = streams_.find(shard.entryId_);
      return it != streams_.end() && it->second.generation == shard.generation_ ? &it->second : nullptr;
    };
    const bool turn = turn_.wait_for(lock, kMaxWait, [&] {
      Stream* s = current();
      return s == nullptr || s->broken || (!s->busy && !s->waiting.empty() && s->waiting.front() == shard.ticket_);
    });
    Stream* s = current();
    if (s == nullptr || s->broken || !turn) {
      if (s != nullptr) s->broken = true;  // a shard missing from the middle: later ones would be misplaced
      return;                              // the destructor takes its ticket back
    }
    s->waiting.pop_front();
    shard.ticket_ = 0;
    copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, Ctx(s->ctx)) != 1) {
      EVP_MD_CTX_free(copy);
      s->broken = true;
      return;
    }
    s->busy = true;
  }
  shard.ctx_ = copy;
  // Read back from the page cache while the shards after it are still being received.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    shard.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // A short read leaves fed_ below the size: Commit then takes nothing and the digest is given up.
}

void RunningDigests::Commit(std::unique_ptr<ShardDigest> shard) {
  if (!shard) return;
  std::lock_guard lock(mu_);
  turn_.notify_all();
  auto it = streams_.find(shard->entryId_);
  if (it == streams_.end() || it->second.generation != shard->generation_) return;  // destructor releases nothing
  Stream& s = it->second;
  if (shard->ticket_ != 0) return;  // never had its turn: the destructor gives it up
  s.busy = false;
  s.ahead -= shard->size_;
  shard->committed_ = true;
  if (shard->fed_ != shard->size_) {
    s.broken = true;
    return;
  }
  Free(s);
  s.ctx = shard->ctx_;
  shard->ctx_ = nullptr;
  s.fed += shard->size_;
  s.signs.push_back(shard->sign_);
}

void RunningDigests::Release(ShardDigest& shard) {
  std::lock_guard lock(mu_);
  turn_.notify_all();
  auto it = streams_.find(shard.entryId_);
  if (it == streams_.end() || it->second.generation != shard.generation_) return;
  Stream& s = it->second;
  s.ahead -= shard.size_;
  if (shard.ticket_ != 0) {
    // Gave up its turn (its body was refused, or it waited too long): the shards after it
    // would go in at the wrong place.
    auto w = std::find(s.waiting.begin(), s.waiting.end(), shard.ticket_);
    if (w != s.waiting.end()) s.waiting.erase(w);
    s.broken = true;
    return;
  }
  s.busy = false;
}

std::optional<std::string> RunningDigests::Finish(int64_t entryId, int64_t uploader,
                                                  const std::vector<std::string>& shards) {
  std::lock_guard lock(mu_);
  turn_.notify_all();
  auto it = streams_.find(entryId);
  if (it == streams_.end()) return std::nullopt;
  Stream s = std::move(it->second);
  streams_.erase(it);
  std::optional<std::string> out;
  if (s.uploader == uploader && !s.busy && !s.broken && s.fed == s.size && s.signs == shards) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(Ctx(s.ctx), digest, &n) == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned int i = 0; i < n; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
      }
      out = std::move(hex);
    }
  }
  Free(s);
  return out;
}

size_t RunningDigests::OpenCount() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace vt::server

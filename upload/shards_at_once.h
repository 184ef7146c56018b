// Several shards of one file in flight at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_util.h"
#include "upload/object_transfer.h"
#include "upload/pipeline.h"
#include "upload/source_file.h"
#include "utils/result.h"

namespace vt::upload {

// The shards of one entry in flight at once, each on a sender thread of the worker's. The caller
// asks the service about them one after another; they are reported stored ("file_object_completed")
// in the same order from the worker's call thread, each once it and all before it are stored (the
// last one's report goes with the entry's, as without this). Everything started has ended, and
// every report has been sent, when this is destroyed.
class ShardsAtOnce {
 public:
  struct Shard {
    size_t index = 0;
    std::optional<ShardReader> reader;
    Result<std::string> asked = vt::Error("");
    std::vector<int64_t> completions;
    std::future<Status> done;
    // Set once its body is on its way (or it ended without one): the next shard starts after, so
    // that the shards reach the service in order and its running digest can take them in turn.
    std::shared_ptr<std::promise<void>> startedSignal = std::make_shared<std::promise<void>>();
    std::shared_future<void> started = startedSignal->get_future().share();
  };

  ShardsAtOnce(const UploadEnv& env, WorkerAids& aids, size_t shards, char* firstBlock, std::vector<int64_t>& stored)
      : env_(env), aids_(aids), shards_(shards), stored_(stored) {
    blocks_[0] = firstBlock;
    for (size_t k = 1; k < kShardsAtOnce; ++k) {
      extra_[k - 1].reset(new (std::nothrow) char[kCheckBlock]);
      blocks_[k] = extra_[k - 1].get();
    }
  }
  ~ShardsAtOnce() {
    for (Shard& f : flying_)
      if (f.done.valid()) f.done.wait();
    aids_.calls.Wait();
  }
  ShardsAtOnce(const ShardsAtOnce&) = delete;
  ShardsAtOnce& operator=(const ShardsAtOnce&) = delete;

  // Room for shard `index`, once fewer than kShardsAtOnce are in flight; the failure of an earlier
  // shard instead, when one failed.
  Result<Shard*> Take(size_t index) {
    while (flying_.size() >= kShardsAtOnce) {
      Status st = Retire();
      if (!st.ok()) return st.error();
    }
    if (blocks_[index % kShardsAtOnce] == nullptr) return vt::Error("读取缓冲区分配失败");
    Shard& f = flying_.emplace_back();
    f.index = index;
    return &f;
  }
  char* Block(size_t index) const { return blocks_[index % kShardsAtOnce]; }
  std::mutex* EntryMutex() { return &entryMu_; }
  // What the shard's send calls once its body is on its way (at most once).
  static std::function<void()> StartedSignal(Shard& f) {
    return [signal = f.startedSignal, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { signal->set_value(); });
    };
  }
  // Starts `send` once the shard before it has started.
  void Launch(Shard& f, std::function<Status()> send) {
    if (flying_.size() >= 2 && &flying_.back() == &f) {
      const Shard& before = flying_[flying_.size() - 2];
      if (before.done.valid()) before.started.wait();
    }
    f.done = aids_.senders[f.index % kShardsAtOnce].Start(std::move(send));
  }
  // Waits for every shard and report; the first failure, by the shards' order.
  Status Finish() {
    Status first = Status::Ok();
    while (!flying_.empty()) {
      Status st = Retire();
      if (first.ok() && !st.ok()) first = st;
    }
    aids_.calls.Wait();
    if (!first.ok()) return first;
    std::lock_guard<std::mutex> lock(reportMu_);
    if (reportFailure_) return *reportFailure_;
    return Status::Ok();
  }

 private:
  Status Retire() {
    Shard& f = flying_.front();
    Status st = f.done.valid() ? f.done.get() : Status(vt::Error(kUploadCancelled));
    if (st.ok() && !f.completions.empty()) {
      if (f.index + 1 == shards_) {
        stored_ = std::move(f.completions);
      } else {
        aids_.calls.Hand([this, ids = std::move(f.completions)] {
          for (int64_t objectId : ids) {
            {
              std::lock_guard<std::mutex> lock(reportMu_);
              if (reportFailure_) return;
            }
            auto completed = env_.requester->SendRequestStoppable(
                "file_object_completed", api::ToJsonString(nlohmann::json{{"id", objectId}}), env_.Retry());
            if (!completed.ok()) {
              std::lock_guard<std::mutex> lock(reportMu_);
              reportFailure_ = completed.error();
              return;
            }
          }
        });
      }
    }
    flying_.pop_front();
    return st;
  }

  const UploadEnv& env_;
  WorkerAids& aids_;
  size_t shards_;
  std::vector<int64_t>& stored_;
  char* blocks_[kShardsAtOnce] = {};
  std::unique_ptr<char[]> extra_[kShardsAtOnce - 1];
  std::mutex entryMu_;
  std::deque<Shard> flying_;
  std::mutex reportMu_;
  std::optional<Error> reportFailure_;
};

}  // namespace vt::upload

// What the workers of one download share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "api/requester.h"
#include "download/stop_signal.h"
#include "utils/events.h"

namespace vt {

// Object sign -> number of uses in the request, only signs used more than once.
using SharedShards = std::map<std::string, int64_t>;

struct DownloadContext {
  api::Requester* requester = nullptr;
  EventSink* events = nullptr;
  std::string taskUuid;
  std::string saveDir;  // for texts; every access goes through rootFd
  int rootFd = -1;      // the save directory
  bool needChangeOwner = false;
  bool needChangeMode = false;
  SharedShards sharedShards;
  std::string cacheDir;  // object cache directory (cached copies of shared objects)
  StopSignal* stop = nullptr;
  // Waits before a repeated fetch; false when the download is being stopped. Tests shorten it.
  std::function<bool(int seconds)> retryWait;
  int workers = 5;
};

}  // namespace vt

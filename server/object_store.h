// Where object bytes live: today files under the data directory, named by their MD5. Kept apart
// from the metadata so that another store can take its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace vt::server {

class LocalObjectStore {
 public:
  // Creates objects/ and tmp/ under dataDir and clears what an interrupted upload left in tmp/.
  Status Open(const std::string& dataDir);

  std::string Path(const std::string& sign) const;
  // Whether the object's file is there with this size.
  bool Has(const std::string& sign, int64_t size) const;
  // A fresh temporary file (created exclusively): its descriptor and path.
  Result<std::pair<int, std::string>> CreateTempFile();
  // Moves a checked temporary file into place under the object's name.
  Status Place(const std::string& tmpPath, const std::string& sign);
  void Remove(const std::string& sign);
  // Streams the objects of `signs` in order through MD5; "" when one is missing or unreadable.
  std::string ContentMd5(const std::vector<std::string>& signs) const;

 private:
  std::string objectsDir_;
  std::string tmpDir_;
  std::atomic<uint64_t> tmpCounter_{0};
};

}  // namespace vt::server

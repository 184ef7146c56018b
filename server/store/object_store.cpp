/*
 * Keeps objects as plain files under the data directory, each named by its sign. An upload is
 * written to a file from CreateTempFile, and Place then renames it into the objects tree, so a
 * half-written body does not appear under an object's name. Open has to run first, since it sets
 * the two directories the other file operations build paths from. Upload and download instructions
 * come from the URL signer. The code here takes no lock and relies on atomic file system calls
 * instead.
 */
#include "server/store/object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/common/crypto.h"
#include "server/store/url_signer.h"
#include "utils/md5.h"

namespace vt::server {

namespace fs = std::filesystem;

// Must finish before uploads start, because it empties the temporary directory. Only a failure to
// create a directory is reported; errors while clearing leftovers are ignored.
Status LocalObjectStore::Open(const std::string& dataDir) {
  std::error_code ec;
  objectsDir_ = dataDir + "/objects";
  tmpDir_ = dataDir + "/tmp";
  for (const auto& d : {objectsDir_, tmpDir_}) {
    fs::create_directories(d, ec);
    if (ec) return Error("create directory " + d + ": " + ec.message());
  }
  // Whatever an interrupted upload left behind is incomplete by definition.
  for (const auto& e : fs::directory_iterator(tmpDir_, ec)) fs::remove(e.path(), ec);
  return {};
}

// The first two characters pick the subdirectory: sign "ab12" gives objects/ab/ab12.
std::string LocalObjectStore::Path(const std::string& sign) const {
  return objectsDir_ + "/" + sign.substr(0, 2) + "/" + sign;
}

// The size must match too, so a file of 10 bytes does not count as stored when 12 are expected.
bool LocalObjectStore::Has(const std::string& sign, int64_t size) const {
  struct stat sb {};
  return ::stat(Path(sign).c_str(), &sb) == 0 && sb.st_size == size;
}

// On success the caller owns the open descriptor and the file.
Result<std::pair<int, std::string>> LocalObjectStore::CreateTempFile() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto rnd = RandomBytes(8);
    if (!rnd) return rnd.error();
    std::string path = tmpDir_ + "/" + std::to_string(tmpCounter_.fetch_add(1)) + "-" + HexEncode(*rnd) + ".part";
    // O_EXCL makes a name clash fail with EEXIST rather than open another upload's file; only that
    // error leads to a new name, up to eight tries.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Error("create " + path + ": " + std::strerror(errno));
  }
  return Error("could not create a temporary file");
}

Status LocalObjectStore::Place(const std::string& tmpPath, const std::string& sign) {
  const std::string dest = Path(sign);
  // The object's directory is there but for the first of its 256 objects: made only then (a
  // mkdir that finds it takes the store's directory lock each time).
  if (::rename(tmpPath.c_str(), dest.c_str()) == 0) return {};
  if (errno != ENOENT) return Error("rename to " + dest + ": " + std::strerror(errno));
  const std::string dir = dest.substr(0, dest.rfind('/'));
  // EEXIST is fine here: a concurrent Place may have made the directory after the first rename
  // failed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error("mkdir " + dir + ": " + std::strerror(errno));
  if (::rename(tmpPath.c_str(), dest.c_str()) != 0) return Error("rename to " + dest + ": " + std::strerror(errno));
  return {};
}

nlohmann::ordered_json LocalObjectStore::UploadInstructions(UploadForm form, const std::string& sign, int64_t size,
                                                            int64_t, int64_t expires, int64_t uploader) const {
  return signer_.UploadInstructions(form, sign, size, expires, uploader);
}

nlohmann::ordered_json LocalObjectStore::DownloadInstructions(const std::string& sign, int64_t, int64_t expires) const {
  return signer_.DownloadInstructions(sign, expires);
}

// An object already gone counts as removed, so repeating the call does no harm.
Status LocalObjectStore::Remove(const std::string& sign) {
  if (::unlink(Path(sign).c_str()) != 0 && errno != ENOENT) {
    return Error("remove object " + sign + ": " + std::strerror(errno));
  }
  return {};
}

// Hashes the files as one continuous stream, so the order of signs matters. An empty list yields
// the MD5 of no bytes, not "".
std::string LocalObjectStore::ContentMd5(const std::vector<std::string>& signs) const {
  Md5 md5;
  std::vector<char> buf(1 << 20);
  for (const auto& s : signs) {
    int fd = ::open(Path(s).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return {};
      }
      if (n == 0) break;
      md5.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  return md5.HexDigest();
}

StoreState LocalObjectStore::State() const {
  struct statvfs vfs {};
  if (::statvfs(objectsDir_.c_str(), &vfs) != 0) {
    return {StoreState::Kind::Unreachable, "statvfs " + objectsDir_ + ": " + std::strerror(errno)};
  }
  // Blocks open to unprivileged processes times the fragment size: 262144 blocks of 4096 bytes are
  // 1 GiB, shown below as 1024 MiB.
  const auto avail = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  if (avail < minFree_) {
    return {StoreState::Kind::Full, std::to_string(avail >> 20) + " MiB free, " + std::to_string(minFree_ >> 20) +
                                        " MiB kept free (--min-free-mib)"};
  }
  return {};
}

Result<std::vector<StoredObject>> LocalObjectStore::List() const {
  std::vector<StoredObject> out;
  std::error_code ec;
  // Taken once, so all ages are measured from the start of the listing.
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::recursive_directory_iterator(objectsDir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    StoredObject o;
    o.name = it->path().filename().string();
    o.size = static_cast<int64_t>(it->file_size(ec));
    auto written = it->last_write_time(ec);
    if (!ec) o.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
    out.push_back(std::move(o));
  }
  if (ec) return Error("list " + objectsDir_ + ": " + ec.message());
  return out;
}

}  // namespace vt::server

// Scanning and upload as bound methods, and the upload job that listens to "StartUpload".
#include "app/app_services.h"
#include "base/log.h"
#include "upload/pipeline.h"
#include "upload/scan.h"
#include "utils/strings.h"

#include <sys/stat.h>

#include <cerrno>

namespace vt {

using nlohmann::json;

void AttachUpload(App&) {}

namespace {
// A typed path that does not exist is named, rather than scanned into an empty tree that reads as
// "nothing matched the filters".
Status CheckPathsExist(const GetFileTreeRequest& request) {
  if (!request.paths) return {};
  for (const std::string& raw : *request.paths) {
    std::string t = TrimSpace(raw);
    if (t.empty()) continue;
    struct stat st {};
    if (::stat(t.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Error("路径不存在: " + t);
  }
  return {};
}
}  // namespace

void BindUpload(App& app, shell::BindingTable& table) {
  table["GetFileTree"] = [](const json& args) -> Result<ojson> {
    GetFileTreeRequest request;
    if (args.is_array() && !args.empty()) {
      if (std::string err = FromJson(args[0], request); !err.empty()) return Error(err);
    }
    if (Status exists = CheckPathsExist(request); !exists.ok()) return exists.error();
    upload::HiddenLeftOut hidden;
    auto tree = upload::GetFileTree(request, hidden);
    if (!tree.ok()) return tree.error();
    ojson answer = ToJson(*tree);
    // Beside the tree, for the page and `vt` to say what the hidden-name rule left out.
    if (hidden.count() > 0) {
      ojson left;
      left["dirs"] = hidden.dirs;
      left["files"] = hidden.files;
      left["names"] = hidden.names;
      answer["hiddenLeftOut"] = ojson::parse(left.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return answer;
  };
  table["StartUpload"] = [&app](const json& args) -> Result<json> { return StartUploadJob(app, args); };
}

}  // namespace vt

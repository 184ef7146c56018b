// Where each task was last downloaded whole: the folder given to the download, so that a later
// check of the task ("vt verify CODE", the page's 校验本地文件夹) can start from it. A small JSON file
// in the data directory (0600), the newest kMaxRememberedFolders tasks kept. It only suggests a
// folder: nothing is ever written on the strength of it.
#pragma once

#include <cstddef>
#include <string>

#include "transfer/records.h"

namespace vt {

inline constexpr size_t kMaxRememberedFolders = 500;

// ~/.vt/download_folders.json
std::string DefaultDownloadFoldersPath();

// Remembers `folder` (an absolute path) for the task; anything else is not kept.
void RememberDownloadFolder(const std::string& path, const std::string& taskUuid, const std::string& folder);
// The folder remembered for the task, or "" (none, or the file is not one of ours: logged).
std::string RememberedDownloadFolder(const std::string& path, const std::string& taskUuid);

// Whether a download request covers every regular file of its task (a whole-task download).
bool CoversWholeTask(const PrepareUploadResponse& task, const std::vector<UploadTaskFile>& files);

}  // namespace vt

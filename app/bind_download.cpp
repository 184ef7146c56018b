// Task queries and downloads as bound methods. (Filled in by the download work.)
#include "app/app_services.h"

namespace vt {

void AttachDownload(App&) {}
void onStartDownloadTaskFile(App&, const nlohmann::json&) {}
void BindDownload(App&, shell::BindingTable&) {}

}  // namespace vt

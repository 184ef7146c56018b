// Scanning and upload as bound methods. (Filled in by the upload work.)
#include "app/app_services.h"

namespace vt {

void AttachUpload(App&) {}
void onStartUpload(App&, const nlohmann::json&) {}
void BindUpload(App&, shell::BindingTable&) {}

}  // namespace vt

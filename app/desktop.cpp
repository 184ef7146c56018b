// Dialogs, folder opening and dropped files. (Filled in by the window-shell work.)
#include "app/app.h"

namespace vt {

void App::onFileDrop(int, int, const std::vector<std::string>&) {}
void BindDesktop(App&, shell::BindingTable&) {}

}  // namespace vt

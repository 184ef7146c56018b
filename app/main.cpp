// The process entry: one App, one window. When the window has closed (and App::Shutdown has run)
// the process ends at once: running uploads and downloads are not waited for.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "shell/shell.h"

int main() {
  // Never destroyed: its destructor would wait for background work, and the process must not.
  auto* app = new vt::App();

  vt::shell::WindowOptions options;
  options.title = "Vantor";
  options.width = 1024;
  options.height = 768;
#ifndef NDEBUG
  options.debug = true;  // the web inspector, in debug builds only
#endif
  options.bindings = app->Bindings();
  options.onStartup = [app](vt::shell::Context& ctx) { app->startup(ctx); };
  options.onShutdown = [app](vt::shell::Context& ctx) { app->Shutdown(ctx); };
  options.closeQuestion = [app] { return app->CloseQuestion(); };

  vt::Status st = vt::shell::Run(std::move(options));
  if (!st.ok()) std::fprintf(stderr, "Error: %s\n", st.message().c_str());

  // Workers may still be transferring: end here, without static destructors running under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

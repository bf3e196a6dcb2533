// Tarnwick Connect: process entry. Makes the one App, runs the window with
// the embedded page until it closes, and ends with status 0 either way.
#include <utility>

#include "app/app.h"
#include "common/diag.h"
#include "shell/shell.h"
#ifndef TW_NO_SHELL
#include "shell/page.h"
#endif

int main() {
  auto app = tw::app::NewApp();

  tw::shell::Options opts;
  opts.title = "Tarnwick Connect";
  opts.width = 960;
  opts.height = 620;
  opts.minWidth = 800;
  opts.minHeight = 540;
  opts.background = {24, 78, 45, 255};
#ifndef TW_NO_SHELL
  opts.files = tw::shell::EmbeddedPage();
#endif
  opts.methods = tw::app::Methods(*app);
  opts.startup = [&app](tw::shell::Context& ctx) { app->startup(ctx); };
  opts.shutdown = [&app](tw::shell::Context& ctx) { app->shutdown(ctx); };

#ifndef TW_NO_SHELL
  if (auto err = tw::shell::Run(std::move(opts))) tw::DiagLine("Error: " + err.Text());
#else
  tw::DiagLine("Error: this build has no window shell");
#endif
  return 0;
}

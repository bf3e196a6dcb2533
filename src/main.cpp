// Tarnwick Connect: process entry. Makes the one App, runs the window with
// the embedded page until it closes, and ends with status 0 either way.
#include <utility>

#include "app/app.h"
#include "common/diag.h"
#include "shell/page.h"
#include "shell/shell.h"

int main() {
  auto app = tw::app::NewApp();

  tw::shell::Options opts;
  opts.title = "Tarnwick Connect";
  opts.width = 960;
  opts.height = 620;
  opts.minWidth = 800;
  opts.minHeight = 540;
  opts.background = {24, 78, 45, 255};
  opts.files = tw::shell::EmbeddedPage();
  opts.methods = tw::app::Methods(*app);
  opts.startup = [&app](tw::shell::Context& ctx) { app->startup(ctx); };
  opts.shutdown = [&app](tw::shell::Context& ctx) { app->shutdown(ctx); };

  if (auto err = tw::shell::Run(std::move(opts))) tw::DiagLine("Error: " + err.Text());
  return 0;
}

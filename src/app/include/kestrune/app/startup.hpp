#pragma once
// `run`: the window shell with the dispatcher and the start-up step, the task runtime, and the
// orderly end when the main window closes.

#include <functional>
#include <memory>

#include "kestrune/app/commands.hpp"
#include "kestrune/shell/shell.hpp"

typedef struct _GResource GResource;

namespace kestrune {

inline constexpr std::string_view kStartBanner = "Starting Alert Monitor GUI v2 - WebSocket mode";

// Window operations through the shell, run on the GTK thread.
std::shared_ptr<WindowControl> make_shell_window_control(Shell& shell, UrlOpener opener);

// Runs the application with the page from `page_assets` (prefix "/kestrune/ui") until the main
// window closes. Needs gtk_init first. Returns the process exit status. `after_startup` runs on
// the main thread once the start-up step is done, before the page loads; only test programs
// pass one.
int run(GResource* page_assets, std::function<void(Shell&)> after_startup = {});

}  // namespace kestrune

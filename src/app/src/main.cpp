// kestrune-monitor: the desktop client's process entry.
#include <gtk/gtk.h>

#include <cstdio>

#include "kestrune/app/command_line.hpp"
#include "kestrune/app/startup.hpp"
#include "kestrune/runtime/log.hpp"

extern "C" GResource* kestrune_ui_get_resource(void);

int main(int argc, char** argv) {
  // Before anything else: --version and --help need neither a display nor a log.
  const auto cli =
      kestrune::parse_command_line({argv, argv + argc}, std::string(kestrune::kAppVersion));
  if (!cli.run) {
    std::fputs(cli.out.c_str(), stdout);
    std::fputs(cli.err.c_str(), stderr);
    return cli.exit_code;
  }
  // The name desktops show for the program, e.g. on its notifications.
  g_set_application_name("kestrune Monitor");
  kestrune::setup_logging();
  kestrune::logger("app")->info(kestrune::kStartBanner);
  if (!gtk_init_check(&argc, &argv)) {
    kestrune::logger("app")->error("Could not start the window shell: no display");
    return 1;
  }
  return kestrune::run(kestrune_ui_get_resource());
}

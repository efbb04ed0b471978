// kestrune-monitor: the desktop client's process entry.
#include <gtk/gtk.h>

#include "kestrune/app/startup.hpp"
#include "kestrune/runtime/log.hpp"

extern "C" GResource* kestrune_ui_get_resource(void);

int main(int argc, char** argv) {
  kestrune::setup_logging();
  kestrune::logger("app")->info(kestrune::kStartBanner);
  if (!gtk_init_check(&argc, &argv)) {
    kestrune::logger("app")->error("Could not start the window shell: no display");
    return 1;
  }
  return kestrune::run(kestrune_ui_get_resource());
}

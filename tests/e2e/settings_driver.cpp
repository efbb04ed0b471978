// Test build only: kestrune-monitor with a page script that acts as the user. By default it uses
// the settings dialog: it opens the dialog, waits until the form shows the stored settings, types
// the key from KESTRUNE_E2E_TYPE_KEY into the key field and, after a pause for a screenshot,
// presses Save. With KESTRUNE_E2E_SCENARIO=filter it clicks the tier-C filter pill once the alert
// feed is connected, and again a moment later (off and back on).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "kestrune/app/startup.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/log.hpp"

extern "C" GResource* kestrune_ui_get_resource(void);

namespace {

constexpr const char* kDriver = R"JS(
(function () {
  const $ = (id) => document.getElementById(id);
  const later = (fn, ms) => setTimeout(fn, ms);
  function save() {
    console.log('e2e-driver: pressing Save');
    $('settings-form').requestSubmit();
    later(() => console.log('e2e-driver: dialog ' + ($('settings-modal').classList.contains('hidden') ? 'closed' : 'open')), 1000);
  }
  function fill() {
    if ($('api-url').value === '') return later(fill, 100);
    $('api-key').focus();
    $('api-key').value = KEY;
    $('api-key').dispatchEvent(new Event('input', { bubbles: true }));
    console.log('e2e-driver: dialog filled');
    later(save, PAUSE_MS);
  }
  function open() {
    if (document.documentElement.dataset.ready !== 'true') return later(open, 100);
    console.log('e2e-driver: first use ' + (document.querySelector('.first-use') ? 'hint shown' : 'hint missing'));
    later(() => {
      $('settings-btn').click();
      fill();
    }, PAUSE_MS);
  }
  function filter() {
    let clicked = false;
    window.__KESTRUNE__.listen('connection-status', (e) => {
      if (clicked || !e.payload || e.payload.connected !== true) return;
      clicked = true;
      later(() => {
        console.log('e2e-driver: clicking the tier C filter');
        $('filter-tier-c').click();
        later(() => {
          $('filter-tier-c').click();
          console.log('e2e-driver: filter clicked twice');
        }, PAUSE_MS);
      }, PAUSE_MS);
    });
  }
  if (SCENARIO === 'filter') filter(); else open();
})();
)JS";

std::string json_string(const std::string& text) {
  kestrune::JsonWriter w;
  w.string(text);
  return w.take();
}

std::string driver_script(const std::string& key, const std::string& pause_ms,
                          const std::string& scenario) {
  std::string script = kDriver;
  script.replace(script.find("KEY"), 3, json_string(key));
  script.replace(script.find("SCENARIO"), 8, json_string(scenario));
  for (auto at = script.find("PAUSE_MS"); at != std::string::npos; at = script.find("PAUSE_MS")) {
    script.replace(at, 8, pause_ms);
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::setup_logging();
  kestrune::logger("app")->info(kestrune::kStartBanner);
  if (!gtk_init_check(&argc, &argv)) return 1;
  const char* key = std::getenv("KESTRUNE_E2E_TYPE_KEY");
  const char* pause = std::getenv("KESTRUNE_E2E_PAUSE_MS");
  const char* scenario = std::getenv("KESTRUNE_E2E_SCENARIO");
  const std::string script =
      driver_script(key ? key : "", pause ? std::to_string(std::atoi(pause)) : "0",
                    scenario ? scenario : "dialog");
  return kestrune::run(kestrune_ui_get_resource(), [script](kestrune::Shell& shell) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.web_view());
    WebKitUserScript* driver =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, driver);
    webkit_user_script_unref(driver);
  });
}

#include "kestrune/app/command_line.hpp"

#include <glib.h>

namespace kestrune {

// Turns the program's arguments into a result that holds either ready-made output text with a
// status or, when no option was given, the untouched default. GLib does the parsing, and nothing
// is printed here. Usage errors carry status 2; help and version carry 0.
CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& version) {
  gboolean show_version = FALSE;
  gboolean show_help = FALSE;
  GOptionEntry entries[] = {
      {"version", 'V', 0, G_OPTION_ARG_NONE, &show_version, "Print the version and exit", nullptr},
      {"help", 'h', 0, G_OPTION_ARG_NONE, &show_help, "Show this help and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context,
      "The desktop client of the kestrune market-signal service: live trading alerts,\n"
      "pattern alerts and news in one window. Its settings are made in the window.");
  // Help is ours to print, so the parser never ends the process by itself.
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_add_main_entries(context, entries, nullptr);

  const std::string program = args.empty() ? "kestrune-monitor" : args.front();
  gchar* name = g_path_get_basename(program.c_str());
  // Set before any message is built, because both the usage error and the help text take the
  // program name from here. A path such as /usr/bin/kestrune-monitor is cut to its last part.
  g_set_prgname(name);
  g_free(name);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(g_strdup(a.c_str()));
  // GLib expects a program name in the first slot, so an empty list still gets one.
  if (argv.empty()) argv.push_back(g_strdup(program.c_str()));
  // The parser moves and drops pointers in `argv`; `owned` keeps every string for freeing.
  const std::vector<char*> owned = argv;
  gint argc = static_cast<gint>(argv.size());
  // This points into the storage of argv, which must not grow from here on.
  char** argp = argv.data();

  CommandLine result;
  GError* error = nullptr;
  auto usage_error = [&](const std::string& message) {
    result = {false, 2, "",
              g_get_prgname() + std::string(": ") + message + "\nTry '" + g_get_prgname() +
                  " --help' for the options.\n"};
  };
  // After a successful parse argc counts what is left, and the program name alone makes 1. With
  // "--help extra" it is 2, so the stray argument is reported and the help is not shown. When both
  // options are given, help wins over version.
  if (!g_option_context_parse(context, &argc, &argp, &error)) {
    usage_error(error->message);
    g_error_free(error);
  } else if (argc > 1) {
    usage_error(std::string("unexpected argument: ") + argp[1]);
  } else if (show_help) {
    gchar* help = g_option_context_get_help(context, TRUE, nullptr);
    result = {false, 0, help, ""};
    g_free(help);
  } else if (show_version) {
    result = {false, 0, "kestrune Monitor v" + version + "\n", ""};
  }
  // Freed after the result is built, since the message for a stray argument reads one of these
  // strings.
  for (char* a : owned) g_free(a);
  g_option_context_free(context);
  return result;
}

}  // namespace kestrune

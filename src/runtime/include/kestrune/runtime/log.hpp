#pragma once

// Process-wide logging: one line per event on standard output with time, level, source and
// message. Every source ("feed", "settings", "page", ...) gets its own named logger; all of them
// write through one shared sink, so GLib's records and test captures see the same stream.

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct LogOptions {
  std::FILE* out = stdout;
  bool colour = true;
};

// False when NO_COLOR is set to a non-empty value.
bool log_colour_from_env();

// Installs the console sink (DEBUG and above) and forwards GLib's log records into it. Safe to
// call more than once: later calls replace the console sink; GLib forwarding is installed once.
void setup_logging();
void setup_logging(LogOptions options);

// The logger of one source; created on first use, shared afterwards. Usable before
// setup_logging(): it then writes to stdout with the NO_COLOR rule.
std::shared_ptr<spdlog::logger> logger(std::string_view source);

// "ERROR", "WARN", "INFO" or "DEBUG" (critical counts as ERROR, trace as DEBUG).
std::string_view log_level_name(spdlog::level::level_enum level);

// `text` with control characters (C0, DEL, C1) and bytes that are not UTF-8 written as escapes
// ("\\n", "\\r", "\\t", "\\x1b", "\\u0085"), so text that came from outside can neither start a
// forged line nor drive the terminal. Valid UTF-8 text passes unchanged.
std::string escape_control(std::string_view text);

// At most the first `limit` bytes of outside data for a log line, with its whole length when it
// was cut: "abc... (70000 bytes)". Escaping is left to the console line.
inline constexpr std::size_t kLogQuoteLimit = 512;
std::string log_quote(std::string_view text, std::size_t limit = kLogQuoteLimit);

// The console line of one record, without the trailing line feed. The source and the message
// are escaped with escape_control.
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view source,
                            std::string_view message, bool colour);

// Records every line logged while it lives (besides the console). For tests of log texts.
class LogCapture {
 public:
  struct Entry {
    std::string level;  // as log_level_name
    std::string source;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  // Entries whose level equals `level` (empty: any) and whose message contains `text`.
  std::size_t count(std::string_view level, std::string_view text) const;
  bool contains(std::string_view level, std::string_view text) const {
    return count(level, text) > 0;
  }
  // Waits until count(level, text) >= n or the timeout passes; returns whether it got there.
  bool wait_for(std::string_view level, std::string_view text, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every message, one per line, "LEVEL source: message" (for failure output).
  std::string dump() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace kestrune

/*
 * Routes the log records of the whole process through one distributing sink held in a process-wide
 * registry. Loggers are created per source name and point at that sink, so replacing the console
 * or attaching a capture also takes effect for loggers handed out earlier. A record reaches the
 * console as one formatted, escaped line, while a capture stores the raw message for tests to
 * count or wait on. GLib records enter through a writer function that passes them to a logger
 * named after their domain. The registry installs a console on first use, so no setup call has to
 * come first.
 */
#include "kestrune/runtime/log.hpp"

#include <glib.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

namespace kestrune {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "\x1b[31m";
    case spdlog::level::warn:
      return "\x1b[33m";
    case spdlog::level::info:
      return "\x1b[32m";
    default:
      return "\x1b[34m";
  }
}

// Writes formatted lines to a FILE*, flushing each one so the log is a live witness.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(LogOptions options) : options_(options) {}

 protected:
  // The base class holds its mutex around this call, so lines from several threads do not mix
  // within this sink. The stream is borrowed and must stay open while the sink is installed.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_log_line(
        msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()), options_.colour);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), options_.out);
    std::fflush(options_.out);
  }
  void flush_() override { std::fflush(options_.out); }

 private:
  LogOptions options_;
};

// `mutex` guards `console` and `loggers`. `dist` is set once and does its own locking, which is
// why captures can attach without taking `mutex`.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    console = std::make_shared<ConsoleSink>(LogOptions{stdout, log_colour_from_env()});
    dist->add_sink(console);
    dist->set_level(spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run during exit
  return *r;
}

// A GLib level is a set of bits that may carry extra flags such as G_LOG_FLAG_FATAL, hence masks
// instead of equality. The tests run from most to least severe.
spdlog::level::level_enum from_glib(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
  if (level & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                             gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    if (f.value == nullptr) continue;
    // A negative length marks a NUL-terminated string. Otherwise the value is exactly `length`
    // bytes and may lack a terminator, so the domain is copied into a std::string before it is
    // passed on as a C string.
    std::string_view value = f.length < 0 ? std::string_view(static_cast<const char*>(f.value))
                                          : std::string_view(static_cast<const char*>(f.value),
                                                             static_cast<std::size_t>(f.length));
    if (std::string_view(f.key) == "GLIB_DOMAIN") {
      domain = value;
    } else if (std::string_view(f.key) == "MESSAGE") {
      message = value;
    }
  }
  // Debug records of libraries stay behind G_MESSAGES_DEBUG, as with GLib's own writer;
  // otherwise WebKit's chatter would drown the application's lines.
  std::string domain_z(domain);
  if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain_z.c_str())) {
    return G_LOG_WRITER_HANDLED;
  }
  // The text goes in as an argument, not as the format, so braces in a library's message are
  // printed as they are.
  logger(domain.empty() ? std::string_view("glib") : domain)->log(from_glib(level), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool log_colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void setup_logging() {
  setup_logging(LogOptions{stdout, log_colour_from_env()});
}

void setup_logging(LogOptions options) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto console = std::make_shared<ConsoleSink>(options);
    // Only the distributing sink's list changes, so existing loggers follow and attached captures
    // stay. `r.console` remembers which sink the next call has to remove.
    r.dist->remove_sink(r.console);
    r.dist->add_sink(console);
    r.console = console;
  }
  static std::once_flag glib_once;
  // GLib accepts a writer function only once per process, so a repeated setup must not set it
  // again.
  std::call_once(glib_once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

std::shared_ptr<spdlog::logger> logger(std::string_view source) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and insertion happen under one lock, so two threads asking for a new source at the same
  // time get the same logger.
  if (auto it = r.loggers.find(source); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(source), r.dist);
  // spdlog loggers start at info, which would drop debug records before they reach a sink.
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(source), l);
  return l;
}

std::string_view log_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    default:
      return "DEBUG";
  }
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (0 when it is not one) and its code point.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  // `s` must not be empty. The lead byte gives the length and the top bits: for C3 A9, cp starts
  // as 3 and becomes (3 << 6) | 0x29 = 0xE9. C0 and C1 are refused because they could only begin
  // overlong forms of ASCII.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. When 0 is returned, `cp` may hold a partial value.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out.append(buf);
}

}  // namespace

std::string escape_control(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          append_escape(out, "\\x%02x", c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    // Decoding comes before judging because the same byte can mean two things: C2 85 is the
    // control U+0085, while the 85 in C3 85 is part of a letter and must stay.
    const std::size_t len = utf8_sequence(text.substr(i), cp);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the next: E2 41 becomes \xe2 followed by
      // A.
      append_escape(out, "\\x%02x", c);
      ++i;
    } else if (cp <= 0x9F) {
      append_escape(out, "\\u%04x", static_cast<unsigned>(cp));  // C1 controls
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string log_quote(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // `text[cut]` is in range because the text is longer than `limit`. With limit 2, the bytes 61 C3
  // A9 62 would be split inside C3 A9, so the cut moves back to 1 and the result is "a... (4
  // bytes)".
  std::size_t cut = limit;
  // Cut before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append("... (").append(std::to_string(text.size())).append(" bytes)");
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view source,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  std::string_view name = log_level_name(level);
  std::string line;
  line.reserve(48 + source.size() + message.size());
  line.append(stamp).push_back(' ');
  if (colour) line.append(level_colour(level));
  line.append(name);
  if (colour) line.append(kReset);
  // Pads the level to six columns, after the colour reset: one space for ERROR, two for WARN. The
  // subtraction is unsigned, so a level name longer than six characters would wrap to a huge
  // count.
  line.append(6 - name.size(), ' ');
  line.append(escape_control(source)).append(": ").append(escape_control(message));
  return line;
}

// ---------------------------------------------------------------------------------------------

struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Entry> entries;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(state_->mutex);
      // The record only borrows its name and payload, so both are copied. The message is kept
      // unescaped, unlike on the console.
      state_->entries.push_back({std::string(log_level_name(msg.level)),
                                 std::string(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string(msg.payload.data(), msg.payload.size())});
    }
    state_->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::State> state_;
};

// The caller holds the state's mutex. An empty `text` matches every message.
std::size_t count_locked(const std::vector<LogCapture::Entry>& entries, std::string_view level,
                         std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const LogCapture::Entry& e) {
        return (level.empty() || e.level == level) && e.message.find(text) != std::string::npos;
      }));
}

}  // namespace

LogCapture::LogCapture()
    : state_(std::make_shared<State>()), sink_(std::make_shared<CaptureSink>(state_)) {
  registry().dist->add_sink(sink_);
}

LogCapture::~LogCapture() {
  // Removal takes the distributing sink's mutex, which is also held while a record is handed out,
  // so no record reaches this capture once it returns.
  registry().dist->remove_sink(sink_);
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::size_t LogCapture::count(std::string_view level, std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return count_locked(state_->entries, level, text);
}

bool LogCapture::wait_for(std::string_view level, std::string_view text, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is checked before the first wait, so lines logged earlier count and `n` = 0
  // succeeds at once. The total runs from the capture's creation.
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return count_locked(state_->entries, level, text) >= n; });
}

std::string LogCapture::dump() const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  for (const Entry& e : state_->entries) {
    out.append(e.level).append(" ").append(e.source).append(": ").append(e.message).push_back('\n');
  }
  return out;
}

}  // namespace kestrune

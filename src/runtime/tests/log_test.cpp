/*
 * Checks the text the logger writes and the records that LogCapture sees. A ConsoleFile points the
 * process-wide logging setup at a temporary file, the test logs through the ordinary calls, and
 * text() reads the result back for comparison. Captures work beside that file, not instead of it.
 * Since the setup is shared by the whole process, a test leaves it on plain stdout for the next
 * one.
 */
#include "kestrune/runtime/log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace kestrune {
namespace {

// Console output goes to a temporary file that the test reads back.
class ConsoleFile {
 public:
  explicit ConsoleFile(bool colour) : file_(std::tmpfile()) {
    setup_logging(LogOptions{file_, colour});
  }
  ~ConsoleFile() {
    // Logging must leave the file before it is closed, or a later record would be written to a
    // closed stream.
    setup_logging(LogOptions{stdout, false});
    std::fclose(file_);
  }
  std::string text() {
    // Buffered output has to reach the file before the rewind. Reading to the end leaves the
    // position there, so later records are appended and text() can be called again.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Logging, OneLinePerEventWithTimeLevelSourceMessage) {
  ConsoleFile console(false);
  logger("feed")->info("Connected via {}", "WebSocket");
  logger("settings")->warn("Failed");
  logger("page")->error("boom");
  logger("feed")->debug("Received WebSocket pong");
  // There is no fifth level name: critical is expected as ERROR.
  logger("feed")->critical("worst");
  // WARN and INFO carry a padding space so that every level fills five columns; with the
  // separator, that gives the two spaces in the searches below.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO |DEBUG) [a-z]+: .*)");
  const std::string text = console.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line))
        << text.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(text.find(" INFO  feed: Connected via WebSocket\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN  settings: Failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR page: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" DEBUG feed: Received WebSocket pong\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR feed: worst\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(Logging, ColourCodesAroundTheLevel) {
  ConsoleFile console(true);
  logger("feed")->warn("careful");
  // The reset comes before the padding, so only the word is coloured and the columns still line
  // up.
  EXPECT_NE(console.text().find("\x1b[33mWARN\x1b[0m  feed: careful\n"), std::string::npos)
      << console.text();
}

TEST(Logging, NoColorRule) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colour;
  };
  // Only the variable's presence with text counts, not its meaning: "false" turns colour off just
  // as "1" does.
  for (const Case& c :
       {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
    if (c.value) {
      setenv("NO_COLOR", c.value, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    EXPECT_EQ(log_colour_from_env(), c.colour) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the process, so later tests would inherit the last case.
  unsetenv("NO_COLOR");
}

TEST(Logging, GlibRecordsReachTheSameSink) {
  ConsoleFile console(false);
  LogCapture capture;
  // GLib's domain becomes the source, and its levels are mapped: warning to WARN, critical to
  // ERROR, message to INFO.
  g_log("WebKit", G_LOG_LEVEL_WARNING, "texture %d lost", 3);
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "hello");
  const std::string text = console.text();
  EXPECT_NE(text.find(" WARN  WebKit: texture 3 lost\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR Gtk: assertion failed\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO  Gtk: hello\n"), std::string::npos) << text;
  EXPECT_TRUE(capture.contains("WARN", "texture 3 lost"));
}

TEST(Logging, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\n2026-12-15T00:00:00.000Z INFO  feed: forged",
       "x\\n2026-12-15T00:00:00.000Z INFO  feed: forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},  // CSI and NEL as UTF-8
      {"raw \x9b"
       "31m \xff \xc3",
       "raw \\x9b31m \\xff \\xc3"},         // bytes that are not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a lone surrogate
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.out;

  ConsoleFile console(false);
  logger("feed")->warn("Failed to parse WebSocket message: {}", "x\n\x1b[31mforged");
  const std::string text = console.text();
  EXPECT_NE(text.find("WARN  feed: Failed to parse WebSocket message: x\\n\\x1b[31mforged\n"),
            std::string::npos)
      << text;
  // The newline in the argument was escaped, so the one left is the record's own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Logging, QuotesOfOutsideDataAreCappedWithTheirLength) {
  EXPECT_EQ(log_quote("short"), "short");
  EXPECT_EQ(log_quote(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(log_quote(std::string(70000, 'a')), std::string(512, 'a') + "... (70000 bytes)");
  // Never cut inside a character: 511 bytes, then a two-byte character across the limit.
  const std::string text = std::string(511, 'a') + "\xc3\xa9" + "tail";
  // 511 + 2 + 4 = 517: the length given is that of the whole text, not of the part kept.
  EXPECT_EQ(log_quote(text), std::string(511, 'a') + "... (517 bytes)");
}

TEST(LogCapture, SeesLinesFromOtherThreadsAndStopsWhenGone) {
  LogCapture outer;
  {
    LogCapture inner;
    std::thread t([] { logger("feed")->info("from a thread"); });
    // The wait comes before the join, so the capture has to be filled and signalled across
    // threads.
    EXPECT_TRUE(inner.wait_for("INFO", "from a thread"));
    t.join();
    EXPECT_FALSE(inner.contains("WARN", "from a thread"));
  }
  logger("feed")->info("after");
  // Both captures were live for this line, yet the outer one holds it once; the end of the inner
  // one did not disturb it.
  EXPECT_EQ(outer.count("", "from a thread"), 1u);
  EXPECT_EQ(outer.count("INFO", "after"), 1u);
}

}  // namespace
}  // namespace kestrune

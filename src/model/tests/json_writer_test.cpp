/*
 * Checks the streaming JSON writer and the RFC 3339 time functions. Writer calls append to one
 * buffer, which str() shows and take() hands over and empties; the writer places commas and
 * indentation itself. The time tests go both ways between text and UTC time points, down to
 * nanoseconds.
 */
#include "kestrune/model/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrune/model/time.hpp"

namespace kestrune {
namespace {

TEST(JsonWriterTest, EscapesStrings) {
  JsonWriter w;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the text after the embedded zero byte is
  // part of the input. A plain C string would end there.
  w.string("q\" b\\ n\n t\t c\x01 z\0 é €"sv);
  EXPECT_EQ(w.take(), R"("q\" b\\ n\n t\t c\u0001 z\u0000 é €")");

  // Clean runs are skipped a word at a time: an escape must be seen at every position.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    for (char c : {'"', '\\', '\x1f', '\n'}) {
      std::string in(20, 'a');
      in[pos] = c;
      in[19 - pos / 2] = '\xc3';  // a non-ASCII byte is never escaped
      std::string out;
      append_json_string(out, in);
      std::string expected = "\"";
      // The expected text is built one byte at a time from the finished input, as a simple
      // reference for the faster code under test.
      for (char ch : in) {
        if (ch == '"')
          expected += "\\\"";
        else if (ch == '\\')
          expected += "\\\\";
        else if (ch == '\n')
          expected += "\\n";
        else if (ch == '\x1f')
          expected += "\\u001f";
        else
          expected += ch;
      }
      expected += '"';
      EXPECT_EQ(out, expected) << "position " << pos;
    }
  }
}

// A whole value gets .0 so that it still reads as a float, but an exponent is mark enough, as in
// 1e+20. JSON has no NaN or infinity, so both become null.
TEST(JsonWriterTest, NumbersAreShortestAndMarkedAsFloats) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},           {0.1, "0.1"},
      {-0.0, "-0.0"},         {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},    {123456.789, "123456.789"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.float64(c.value);
    EXPECT_EQ(w.take(), c.text) << c.value;
  }
  JsonWriter w;
  // float32 must find the shortest text for the float itself. Widened to double first, 0.1f would
  // print as 0.10000000149011612.
  w.begin_array().float32(0.1f).float32(-0.35f).float32(3.0f).int64(-7).uint64(
      std::numeric_limits<std::uint64_t>::max());
  w.end_array();
  EXPECT_EQ(w.take(), "[0.1,-0.35,3.0,-7,18446744073709551615]");
}

TEST(JsonWriterTest, CompactAndPrettyLayouts) {
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.key("a").int64(1);
    w.key("list").begin_array().boolean(true).null().end_array();
    w.key("empty_obj").begin_object().end_object();
    w.key("empty_arr").begin_array().end_array();
    // Raw text is copied as it stands, so the pretty layout below does not indent it again.
    w.key("raw").raw(R"({"x":1})");
    w.end_object();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.take(),
            R"({"a":1,"list":[true,null],"empty_obj":{},"empty_arr":[],"raw":{"x":1}})");
  JsonWriter pretty(JsonWriter::Style::pretty);
  build(pretty);
  EXPECT_EQ(pretty.take(),
            "{\n  \"a\": 1,\n  \"list\": [\n    true,\n    null\n  ],\n  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n  \"raw\": {\"x\":1}\n}");
}

TEST(JsonWriterTest, DeepPrettyNestingAndLongValues) {
  JsonWriter w(JsonWriter::Style::pretty);
  std::string expected;
  const std::string long_text(5000, 'x');
  constexpr int kDepth = 300;
  // After opening level i the next line is indented by 2 * (i + 1) spaces, up to 600 at the
  // deepest level.
  for (int i = 0; i < kDepth; ++i) {
    w.begin_array();
    expected += "[\n" + std::string(2 * (i + 1), ' ');
  }
  w.string(long_text);
  expected += '"' + long_text + '"';
  for (int i = kDepth - 1; i >= 0; --i) {
    w.end_array();
    expected += "\n" + std::string(2 * i, ' ') + "]";
  }
  // str() leaves the text in place, so take() still returns all of it, and after that the buffer
  // is empty.
  EXPECT_EQ(w.str(), expected);
  EXPECT_EQ(w.take(), expected);
  EXPECT_EQ(w.str(), "");
}

using namespace std::chrono;

// The fraction has 0, 3, 6 or 9 digits, whichever is the first to hold the value exactly: 120100us
// needs six. Times before 1970 must round down to the earlier second, not toward zero.
TEST(TimeTest, FormatsWithShortestFraction) {
  const UtcTime base = sys_days{2025y / March / 4} + 14h + 30min + 5s;
  EXPECT_EQ(format_rfc3339(base), "2025-03-04T14:30:05Z");
  EXPECT_EQ(format_rfc3339(base + 120ms), "2025-03-04T14:30:05.120Z");
  EXPECT_EQ(format_rfc3339(base + 120100us), "2025-03-04T14:30:05.120100Z");
  EXPECT_EQ(format_rfc3339(base + 1ns), "2025-03-04T14:30:05.000000001Z");
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ms), "1969-12-31T23:59:59.999Z");
}

TEST(TimeTest, ParsesAnyOffsetToUtc) {
  const UtcTime want = sys_days{2025y / March / 4} + 14h + 30min;
  // The offset is subtracted: midnight on 5 March at +09:30 is 14:30 UTC on 4 March. Second 60
  // runs over into the next minute, here into 1 March.
  const struct {
    const char* text;
    UtcTime value;
  } cases[] = {
      {"2025-03-04T14:30:00Z", want},
      {"2025-03-04T09:30:00-05:00", want},
      {"2025-03-05T00:00:00+09:30", want},
      {"2025-03-04t14:30:00z", want},
      {"2025-03-04 14:30:00+00:00", want},
      {"2025-03-04T14:30:00.5Z", want + 500ms},
      {"2025-03-04T14:30:00.1234567891Z", want + 123456789ns},     // beyond ns: dropped
      {"2024-02-29T23:59:60Z", sys_days{2024y / March / 1} + 0s},  // leap second
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.value) << c.text;
  }
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-03-04T09:30:00-05:00")), "2025-03-04T14:30:00Z");
}

TEST(TimeTest, RejectsMalformedText) {
  // The years 1500 and 9999 are well formed but lie outside roughly 1677 to 2262, the span a
  // 64-bit count of nanoseconds around 1970 can hold.
  for (const char* text :
       {"", "2025-03-04", "2025-03-04T14:30:00", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-04T24:00:00Z", "2025-03-04T14:30Z", "2025-03-04T14:30:00.Z",
        "2025-03-04T14:30:00+5:00", "2025-03-04T14:30:00+05:00x", "2025-03-04T14:30:00+24:00",
        "1500-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "+2025-03-04T14:30:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrune

/*
 * Runs the queue and the line builder through tables of cases, with no speech service and no
 * threads. The queue cases replay offers and endings through said(), which collects what is handed
 * back for speaking; the line cases compare one call with the expected text or nothing.
 */
#include "kestrune/speech/speech_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrune/speech/spoken_line.hpp"

namespace kestrune {
namespace {

// Steps: "+X" offers line X, "end" reports the line being said as finished. The result lists
// what the speaker said, in order.
std::vector<std::string> said(const std::vector<std::string>& steps) {
  SpeechQueue q;
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    // Both calls return a line to speak now or nothing, so one path records either; substr(1)
    // drops the plus sign.
    auto next = step == "end" ? q.finished() : q.offer(step.substr(1));
    if (next) out.push_back(*next);
  }
  return out;
}

TEST(SpeechQueue, AtMostOneLineWaitsAndABurstIsCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> said;
  };
  // In the burst case a is spoken at once and b, c and d wait; the first end yields "3 alerts",
  // the second finds nothing waiting and frees the queue.
  const std::vector<Case> cases = {
      {"idle speaks at once", {"+a", "end", "+b"}, {"a", "b"}},
      {"one waiting line follows", {"+a", "+b", "end", "end"}, {"a", "b"}},
      {"a burst says how many", {"+a", "+b", "+c", "+d", "end", "end"}, {"a", "3 alerts"}},
      {"newer replaces older, then idle",
       {"+a", "+b", "+c", "end", "+d", "end", "end", "+e"},
       {"a", "2 alerts", "d", "e"}},
      {"nothing waits after the count", {"+a", "+b", "+c", "end", "end", "end"}, {"a", "2 alerts"}},
  };
  for (const Case& c : cases) EXPECT_EQ(said(c.steps), c.said) << c.name;
}

TEST(SpokenLine, SymbolKindAndPriceOrNothing) {
  struct Case {
    const char* symbol;
    const char* kind;
    double price;
    std::optional<std::string> line;
  };
  // TOOLONGSYMBOL has 13 characters, one over the limit; 0.4567 keeps four places while 3 becomes
  // 3.00.
  const std::vector<Case> cases = {
      {"AAPL", "hod_break", 12.34, "AAPL, high of day break, 12.34"},
      {"brk.b", "lod_bounce", 401.5, "BRK.B, low of day bounce, 401.50"},
      {"PENNY", "volume_acceleration", 0.4567, "PENNY, volume acceleration, 0.4567"},
      {"X", "open_momentum", 3, "X, opening momentum, 3.00"},
      {"AAPL", "moon_shot", 1, std::nullopt},
      {"", "hod_break", 1, std::nullopt},
      {"AA PL", "hod_break", 1, std::nullopt},
      {"<speak>", "hod_break", 1, std::nullopt},
      {"TOOLONGSYMBOL", "hod_break", 1, std::nullopt},
      {"AAPL", "hod_break", -1, std::nullopt},
      {"AAPL", "hod_break", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spoken_line(c.symbol, c.kind, c.price), c.line) << c.symbol << " " << c.kind;
  }
}

}  // namespace
}  // namespace kestrune

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/speech/speaker.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The lines the private service's voice was given (see with_speech_service.sh).
std::vector<std::string> spoken() {
  std::vector<std::string> lines;
  std::ifstream in(std::getenv("KESTRUNE_SPOKEN"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> wait_for_lines(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (spoken().size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return spoken();
}

TEST(SpeakerWithService, SaysTheLineThenCountsTheBurstBehindIt) {
  ASSERT_NE(std::getenv("KESTRUNE_SPOKEN"), nullptr) << "run through with_speech_service.sh";
  auto speaker = Speaker::start("kestrune-test");
  const SpeechStatus status = speaker->status();
  ASSERT_TRUE(status.available) << status.detail;

  // Handed over at once: the first is being said while the other three arrive.
  speaker->say("AAPL, high of day break, 12.34");
  speaker->say("TSLA, squeeze, 250.00");
  speaker->say("AMD, top reversal, 101.10");
  speaker->say("NVDA, fade entry, 99.00");
  auto lines = wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AAPL, high of day break, 12.34");
  EXPECT_EQ(lines[1], "3 alerts");

  // Once the voice is idle again, a single line is said as it is.
  std::this_thread::sleep_for(300ms);
  speaker->say("GME, low of day bounce, 20.50");
  lines = wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "GME, low of day bounce, 20.50");
}

}  // namespace
}  // namespace kestrune

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "kestrune/speech/speaker.hpp"

namespace kestrune {
namespace {

// A socket nobody listens on (a service the library starts would listen elsewhere): the speaker
// says why and takes lines without failing or blocking.
TEST(SpeakerWithoutService, SaysWhyAndDropsLines) {
  const auto dir = std::filesystem::temp_directory_path() / "kestrune-no-speech";
  std::filesystem::create_directories(dir);
  ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + (dir / "none.sock").string()).c_str(), 1);
  auto speaker = Speaker::start("kestrune-test");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) speaker->say("AAPL, squeeze, 1.00");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const SpeechStatus status = speaker->status();
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.detail.empty());
  speaker->say("AAPL, squeeze, 1.00");
}

}  // namespace
}  // namespace kestrune

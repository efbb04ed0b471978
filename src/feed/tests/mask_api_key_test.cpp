/*
 * Checks that mask_api_key hides the key in a WebSocket URL, including keys with characters
 * special to URLs.
 */
#include <gtest/gtest.h>

#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/settings/url_rules.hpp"

namespace kestrune {
namespace {

TEST(MaskApiKey, HidesTheKeyWhateverItHolds) {
  for (std::string key : {"k1", "a&b=c#d", "sp ace%20+", "ключ", "api_key=x&api_key=y", "?"}) {
    const std::string url = build_ws_url_with_auth("ws://host:8080/api/ws/alerts", key);
    const std::string masked = mask_api_key(url);
    EXPECT_EQ(masked, "ws://host:8080/api/ws/alerts?api_key=********") << url;
  }
  // The masked value ends at the next ampersand, so the other parameters and the fragment survive.
  EXPECT_EQ(mask_api_key("wss://h/p?x=1&api_key=secret&y=2#f"),
            "wss://h/p?x=1&api_key=********&y=2#f");
  EXPECT_EQ(mask_api_key("ws://h/p"), "ws://h/p");
}

}  // namespace
}  // namespace kestrune

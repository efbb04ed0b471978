/*
 * Pins down how feed addresses are built: a base URL becomes a websocket URL with a path, the
 * default base steps in when none is set, and the API key is appended as a query parameter. The
 * first two are checked as plain text. For the key, the result is also parsed again with Boost.URL
 * to prove that its characters cannot alter the rest of the URL.
 */
#include "kestrune/settings/url_rules.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <vector>

#include "kestrune/settings/endpoints.hpp"
#include "kestrune/settings/runtime_settings.hpp"

namespace kestrune {
namespace {

TEST(DeriveWsUrl, SchemesSlashesAndPath) {
  struct Case {
    std::string base, path, expected;
  };
  const std::vector<Case> cases = {
      {"https://host/", "/api/ws/news", "wss://host/api/ws/news"},
      {"http://host//", "/api/ws/alerts", "ws://host/api/ws/alerts"},
      {"http://host:8080/", "/api/ws/patterns", "ws://host:8080/api/ws/patterns"},
      {"https://api.example.test", "/api/ws/alerts", "wss://api.example.test/api/ws/alerts"},
      // Plain text rules: every occurrence is replaced, other schemes pass through.
      {"http://a/?next=http://b", "/x", "ws://a/?next=ws://b/x"},
      {"wss://already", "/x", "wss://already/x"},
      {"", "/api/ws/news", "/api/ws/news"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_ws_url(c.base, c.path), c.expected) << c.base;
  }
}

TEST(ApiUrlOrDefault, PresentValueWinsEvenWhenEmpty) {
  RuntimeSettings s;
  EXPECT_EQ(s.api_url_or_default(), kDefaultApiBaseUrl);
  EXPECT_EQ(derive_ws_url(s.api_url_or_default(), kAlertsFeedPath),
            "wss://api.kestrune.com/api/ws/alerts");
  // An empty string is a value that was set, so it is returned as it is. Only an absent one
  // selects the default.
  s.api_url = "";
  EXPECT_EQ(s.api_url_or_default(), "");
  s.api_url = "http://host:8080/";
  EXPECT_EQ(s.api_url_or_default(), "http://host:8080/");
}

TEST(BuildWsUrlWithAuth, AppendsOrdinaryKeyUnchanged) {
  // Uses only characters that need no escaping in a URL, so the key must appear literally. It
  // follows "?" or, when the base already has a query, "&". An absent or empty key adds no
  // parameter at all.
  const std::string key = "abcDEF-123_x.y~z";
  EXPECT_EQ(build_ws_url_with_auth("wss://h/api/ws/alerts", key),
            "wss://h/api/ws/alerts?api_key=" + key);
  EXPECT_EQ(build_ws_url_with_auth("ws://h/api/ws/alerts?x=1", key),
            "ws://h/api/ws/alerts?x=1&api_key=" + key);
  EXPECT_EQ(build_ws_url_with_auth("wss://h/a", std::nullopt), "wss://h/a");
  EXPECT_EQ(build_ws_url_with_auth("wss://h/a", std::string()), "wss://h/a");
}

// Whatever the key holds, the URL keeps its target and its other parameters, and carries exactly
// one more parameter whose decoded value is the key.
TEST(BuildWsUrlWithAuth, KeyCannotChangeTheUrlsMeaning) {
  // Each key holds something that a URL or a decoder would interpret. For instance, 100%25 put in
  // unescaped would decode to 100%, and an unescaped & would start a second parameter.
  const std::vector<std::string> keys = {
      "a&admin=1", "k#fragment", "k?x=y", "two words", "p+q", "100%25", "k=v", "ключ/\\\"'<>",
  };
  for (const std::string base : {"wss://h:1/api/ws/alerts", "ws://h/api/ws/alerts?x=1"}) {
    const auto plain = boost::urls::parse_uri(base).value();
    for (const auto& key : keys) {
      const std::string built = build_ws_url_with_auth(base, key);
      auto parsed = boost::urls::parse_uri(built);
      ASSERT_TRUE(parsed) << built;
      // The view refers to the characters of built and does not own them, so built must outlive
      // it.
      const boost::urls::url_view url = *parsed;
      EXPECT_EQ(url.scheme(), plain.scheme()) << built;
      EXPECT_EQ(url.encoded_host_and_port(), plain.encoded_host_and_port()) << built;
      EXPECT_EQ(url.encoded_path(), plain.encoded_path()) << built;
      EXPECT_FALSE(url.has_fragment()) << built;
      // Checked along with the count of api_key below: an unescaped & in the key would add a
      // further parameter under another name, which that count alone would not notice.
      ASSERT_EQ(url.params().size(), plain.params().size() + 1) << built;
      std::size_t api_keys = 0;
      for (const auto& param : url.params()) {
        if (param.key != "api_key") continue;
        ++api_keys;
        EXPECT_EQ(param.value, key) << built;
      }
      EXPECT_EQ(api_keys, 1u) << built;
    }
  }
}

}  // namespace
}  // namespace kestrune

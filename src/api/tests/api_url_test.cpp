#include "kestrune/api/api_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::api {
namespace {

struct UrlCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::string built;
  const char* expected;
};

class ApiUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ApiUrlTest, BuildsTheExactAddress) {
  // The left side is a std::string, so this compares characters, not pointers.
  EXPECT_EQ(GetParam().built, GetParam().expected);
}

// Mixed case on purpose: the list query keeps "msft" as given, while the single-symbol paths turn
// "aapl" into "AAPL".
const std::vector<std::string> kMixedSymbols{"AAPL", "msft"};
// Left plain, "&" would start a new parameter and "#" would end the query; the expected forms are
// "A%26B" and "x%20y%23".
const std::vector<std::string> kHostileSymbols{"A&B", "C,D", "x y#"};

// Dots are expected as "%2E%2E" when the article id is exactly "..", but stay plain within the
// symbols "brk.b" and "x/../../admin?", where the slashes are encoded instead. An empty symbol
// list still yields "symbols=".
INSTANTIATE_TEST_SUITE_P(
    Addresses, ApiUrlTest,
    ::testing::Values(
        UrlCase{"recent_alerts", recent_alerts_url("http://h:1", 50),
                "http://h:1/api/alerts/recent?limit=50"},
        // The base is used as stored, trailing "/" included; negative numbers go as given.
        UrlCase{"trailing_slash_negative", recent_news_url("http://h/", -3),
                "http://h//api/news/recent?limit=-3"},
        UrlCase{"symbol_alerts_upper", symbol_alerts_url("http://h", "aapl", 1, 50),
                "http://h/api/symbols/AAPL/alerts?page=1&per_page=50"},
        UrlCase{"symbol_news", symbol_news_url("http://h", "brk.b", 2, 25),
                "http://h/api/symbols/BRK.B/news?page=2&per_page=25"},
        UrlCase{"news_for_symbols_keep_case", news_for_symbols_url("http://h", kMixedSymbols, 50),
                "http://h/api/news?symbols=AAPL,msft&limit=50"},
        // Only the joining comma is plain; a comma inside a symbol is encoded.
        UrlCase{"news_for_symbols_encoded", news_for_symbols_url("http://h", kHostileSymbols, 5),
                "http://h/api/news?symbols=A%26B,C%2CD,x%20y%23&limit=5"},
        UrlCase{"news_for_no_symbols", news_for_symbols_url("http://h", {}, 50),
                "http://h/api/news?symbols=&limit=50"},
        UrlCase{"article_segment", article_url("http://h", "a/b?c=1"),
                "http://h/api/news/a%2Fb%3Fc%3D1"},
        UrlCase{"article_dot_dot", article_url("http://h", ".."), "http://h/api/news/%2E%2E"},
        UrlCase{"profile", symbol_profile_url("https://api.example", "abc"),
                "https://api.example/api/symbols/ABC/profile"},
        UrlCase{"profile_path_injection", symbol_profile_url("http://h", "x/../../admin?"),
                "http://h/api/symbols/X%2F..%2F..%2FADMIN%3F/profile"},
        UrlCase{"candles", candles_url("http://h", "aapl", "5s", 500),
                "http://h/api/candles/AAPL?timeframe=5s&limit=500"},
        UrlCase{"candles_timeframe_encoded", candles_url("http://h", "a", "1m&limit=1", 120),
                "http://h/api/candles/A?timeframe=1m%26limit%3D1&limit=120"},
        UrlCase{"watchlist", pattern_watchlist_url("http://h"),
                "http://h/api/watchlist/symbols/patterns"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::api

// The pattern and news feed envelopes and the article-with-body record.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kestrune/model/news.hpp"
#include "kestrune/model/pattern.hpp"

// Each reader gets the whole input, so one rejecting it does not keep the next from running; a
// broken property aborts at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The write lambda's parameter type selects the to_json overload, so it must match what the
  // reader returns.
  fuzz_round_trip(
      input, [](std::string_view s) { return pattern_server_message_from_json(s); },
      [](const PatternServerMessage& m) { return to_json(m); });
  fuzz_round_trip(
      input, [](std::string_view s) { return news_server_message_from_json(s); },
      [](const NewsServerMessage& m) { return to_json(m); });
  fuzz_round_trip(
      input, [](std::string_view s) { return article_with_content_from_json(s); },
      [](const ArticleWithContent& a) { return to_json(a); });
  return 0;
}

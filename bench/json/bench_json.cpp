// Reads 100,000 realistic alert-feed messages (envelope + row, about 1.5 KB each) and writes them
// back, printing rows per second and our reading throughput relative to a bare simdjson parse
// of the same bytes. Usage: bench_json [message count]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "kestrune/model/server_message.hpp"

namespace {

using namespace kestrune;

// A row such as the feed sends: every field filled, with texts of realistic length.
AlertRow make_row(std::mt19937_64& rng, std::size_t i) {
  static const char* kSymbols[] = {"AAPL", "TSLA", "NVDA", "SOUN", "MULN", "GME",  "AMC", "BBBYQ",
                                   "HOLO", "TOP",  "SNTG", "ABVC", "CRKN", "NKLA", "FFIE"};
  static const char* kCountries[] = {"US", "CN", "IL", "CA", "GB", "HK", "SG"};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Takes the array by reference so that it does not decay to a pointer, which std::size could not
  // measure.
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };

  AlertRow r;
  const AlertType type = kAllAlertTypes[rng() % kAllAlertTypes.size()];
  // Rows are one second apart, plus 0 to 999 ms, so the order of two neighbours is kept.
  r.timestamp = UtcTime{std::chrono::seconds{1'741'098'600 + static_cast<long>(i)}} +
                std::chrono::milliseconds{rng() % 1000};
  // Evaluated left to right in whole numbers, i / 60 * 60 rounds down to the minute: i = 125 gives
  // 120. The 60 rows of a minute share one bar time.
  r.bar_timestamp = UtcTime{std::chrono::seconds{1'741'098'600 + static_cast<long>(i) / 60 * 60}};
  r.symbol = pick(kSymbols);
  r.alert_type = type;
  r.alert_type_code = static_cast<unsigned char>(code_letter(type));
  r.alert_type_display = display_name(type);
  // Rounded to whole cents, from 0 to 500.00; the move amount below likewise, up to 3.00.
  r.price = std::round(unit(rng) * 50000) / 100;
  r.move_amount = std::round(unit(rng) * 300) / 100;
  r.move_percent = unit(rng) * 40;
  r.volume = static_cast<std::int64_t>(rng() % 80'000'000);
  r.volume_display = std::to_string(r.volume / 1000) + "K";
  r.volume_ratio = unit(rng) * 12;
  // The cast produces 0, 1 or 2, so the enum's values have to stay within that range; the same
  // holds for the recommendation below.
  r.tier = static_cast<QualityTier>(rng() % 3);
  r.tier_display = std::string(wire_name(r.tier)) + " tier";
  // std::to_string prints six decimals, so a price of 123.45 adds "123.450000" to the text and to
  // the message size.
  r.details = "Broke the high of day at $" + std::to_string(r.price) +
              " on rising volume; 3 prior touches, spread tightening, bid stacking above VWAP";
  r.country = pick(kCountries);
  r.float_shares = static_cast<std::int64_t>(rng() % 900'000'000);
  r.float_display = "12.3M";
  r.short_percent = unit(rng) * 30;
  r.reverse_split_date = UtcTime{std::chrono::seconds{1'730'505'600}};
  r.market_cap_display = "$412M";
  r.company_name = "Example Holdings International Ltd. Class A Ordinary Shares";
  r.sector = "Technology";
  r.industry = "Software - Application";
  r.data_source = "polygon-realtime";
  r.recommendation = static_cast<TradeRecommendation>(rng() % 3);
  r.confidence_score = unit(rng);
  r.historical_win_rate = unit(rng);
  r.sample_size = static_cast<std::int32_t>(rng() % 2000);
  r.reasoning = {"Relative volume 4.2x the 20-day average",
                 "Price above VWAP and the opening range high",
                 "Low float with elevated short interest", "Sector momentum positive today"};
  r.reversal_signals = {"upper wick rejection", "volume climax", "RSI divergence"};
  r.breaking_news_keywords = {"offering", "FDA", "merger"};
  r.has_breaking_news = true;
  r.news_sentiment = static_cast<float>(unit(rng) * 2 - 1);
  r.latest_news_ts = "2025-03-04T14:12:00Z";
  r.news_headline = "Example Holdings announces pricing of $25 million registered direct offering";
  r.subscription_type = "premium";
  r.break_count = static_cast<std::uint32_t>(rng() % 9);
  r.acceleration_ratio = unit(rng) * 3;
  r.break_velocity = unit(rng) * 2;
  r.move_from_close = unit(rng) * 60;
  r.session_volume = static_cast<std::int64_t>(rng() % 200'000'000);
  r.session_volume_display = "104.2M";
  return r;
}

// CPU time of this thread: the figures stay meaningful on a machine shared with other work.
struct Clock {
  using time_point = double;
  // Time spent asleep or waiting for a processor is not counted, nor is work done on other
  // threads. Moving part of the parsing to another thread would make it look free here.
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

double seconds_since(double start) {
  return Clock::now() - start;
}

}  // namespace

// Encodes all messages before any timing, then runs three rounds of four measurements: bare parse,
// read, write, and write with a reused buffer. The best time of each is kept, as the round least
// disturbed by other work.
int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  // A fixed seed gives the same messages on every run, so figures can be compared.
  std::mt19937_64 rng(42);
  std::vector<std::string> messages;
  messages.reserve(count);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    messages.push_back(to_json(ServerMessage{make_row(rng, i)}));
    bytes += messages.back().size();
  }
  std::printf("messages: %zu, average size %.0f bytes, total %.1f MB\n", count,
              static_cast<double>(bytes) / static_cast<double>(count),
              static_cast<double>(bytes) / 1e6);

  double best_bare = 1e9, best_read = 1e9, best_write = 1e9, best_write_reused = 1e9;
  // Sized in advance so the read loop only assigns. The write loops take their input from here, so
  // reading has to come first in each round; from the second round on, the assignment also
  // replaces the previous round's message.
  std::vector<ServerMessage> decoded(count);
  // Collects something from each result and is printed at the end, so the compiler cannot discard
  // the measured work as unused.
  std::size_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    // Bare parse: the same bytes through simdjson's DOM, nothing read out.
    simdjson::dom::parser parser;
    auto start = Clock::now();
    for (const auto& m : messages) {
      simdjson::dom::element root;
      // The last argument lets simdjson copy the text into a buffer with the padding it needs,
      // which a std::string does not promise. The copy is part of the bare time.
      if (parser.parse(m.data(), m.size(), true).get(root) != simdjson::SUCCESS) std::abort();
      sink += root.is_object();
    }
    best_bare = std::min(best_bare, seconds_since(start));

    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      auto msg = server_message_from_json(messages[i]);
      if (!msg) {
        std::fprintf(stderr, "read failed: %s\n", msg.error().c_str());
        return 1;
      }
      // Moving avoids a deep copy of the row's texts, which would be charged to reading.
      decoded[i] = std::move(*msg);
    }
    best_read = std::min(best_read, seconds_since(start));

    start = Clock::now();
    for (const auto& m : decoded) sink += to_json(m).size();
    best_write = std::min(best_write, seconds_since(start));

    // The same through one writer whose buffer is reused, as a list writer does.
    JsonWriter w;
    start = Clock::now();
    for (const auto& m : decoded) {
      // Without this the buffer would grow by a message each time, and str() would return all of
      // them so far.
      w.clear();
      write_json(w, m);
      sink += w.str().size();
    }
    best_write_reused = std::min(best_write_reused, seconds_since(start));
  }
  // Compares only the first message, read once more, with the result kept from the last round. A
  // mismatch ends the program with code 1 before any figure is printed.
  if (decoded.front() != *server_message_from_json(messages.front())) return 1;

  const double n = static_cast<double>(count);
  std::printf("bare simdjson parse: %10.0f messages/s (%.0f MB/s)\n", n / best_bare,
              static_cast<double>(bytes) / best_bare / 1e6);
  std::printf("read (parse + row):  %10.0f rows/s (%.0f MB/s)\n", n / best_read,
              static_cast<double>(bytes) / best_read / 1e6);
  std::printf("write (to_json each): %9.0f rows/s\n", n / best_write);
  std::printf("write (reused buffer): %8.0f rows/s\n", n / best_write_reused);
  // Both passes cover the same bytes, so the ratio of throughputs is the inverse ratio of times:
  // 0.5 s bare against 1.0 s for reading gives 50 %.
  std::printf("read throughput / bare parse: %.0f %%\n", 100.0 * best_bare / best_read);
  std::printf("(best of 3 rounds, one thread, thread CPU time; checksum %zu)\n", sink);
  return 0;
}

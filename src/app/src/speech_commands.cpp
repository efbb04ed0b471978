// "speak_alert" and "speech_status": the page chooses which alerts are spoken (tier, watchlist,
// cooldown); the core makes the line from checked parts and hands it to the speaker.
#include "kestrune/app/speech_commands.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/speech/spoken_line.hpp"

namespace kestrune {

namespace asio = boost::asio;

// Both handlers share ownership of the speaker and use it without a null check, so it must not be
// null.
void add_speech_commands(Dispatcher& d, std::shared_ptr<Speaker> speaker) {
  using enum ArgType;
  d.add("speak_alert", {{"symbol", text, true}, {"alertType", text, true}, {"price", text, true}},
        [speaker](CommandArgs a) -> asio::awaitable<CommandResult> {
          const std::string price_text = a.text("price");
          double price = 0;
          // The whole text has to be a number: "12.5" passes, "12.5x" stops at the x and is
          // refused, and an empty text fails with an error code. from_chars ignores the locale, so
          // the decimal sign is a point on every desktop.
          const auto [end, ec] =
              std::from_chars(price_text.data(), price_text.data() + price_text.size(), price);
          std::optional<std::string> line;
          if (ec == std::errc{} && end == price_text.data() + price_text.size()) {
            line = spoken_line(a.text("symbol"), a.text("alertType"), price);
          }
          // Empty either because the price did not parse or because spoken_line gave no line; the
          // page gets the same answer for both.
          if (!line) co_return std::unexpected(std::string("Not a speakable alert"));
          speaker->say(std::move(*line));
          co_return CommandResult("null");
        });
  d.add("speech_status", {}, [speaker](CommandArgs) -> asio::awaitable<CommandResult> {
    const SpeechStatus status = speaker->status();
    JsonWriter w;
    w.begin_object();
    w.key("available").boolean(status.available);
    w.key("detail").string(status.detail);
    w.end_object();
    co_return w.take();
  });
}

}  // namespace kestrune

/*
 * Reads and writes the feed message that carries an alert row, a news context or one of the common
 * variants. Reading parses the text, splits it into a type tag and data, and picks the payload
 * reader by the tag; the first failure ends it with that step's error.
 */
#include "kestrune/model/server_message.hpp"

#include "feed_envelope.hpp"
#include "json_read.hpp"
#include "kestrune/model/json_dom.hpp"

namespace kestrune {

std::expected<ServerMessage, std::string> server_message_from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto env = json::read_envelope(*root, "adjacently tagged enum ServerMessage");
  if (!env) return std::unexpected(std::move(env.error()));

  if (env->type == "Alert") {
    auto data = json::require_data(env->data);
    if (!data) return std::unexpected(std::move(data.error()));
    // Read in place: a row is large, and the feed reads one per message.
    std::expected<ServerMessage, std::string> result{std::in_place, std::in_place_type<AlertRow>};
    // Fills the row already held by the result. If this fails halfway, only the error is returned
    // and the partly filled row is dropped.
    if (auto err = json::read_alert_row_into(*data, std::get<AlertRow>(*result))) {
      return std::unexpected(std::move(*err));
    }
    return result;
  }
  if (env->type == "NewsContext") {
    auto data = json::require_data(env->data);
    if (!data) return std::unexpected(std::move(data.error()));
    auto ctx = news_context_from_dom(*data);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    return ServerMessage{std::move(*ctx)};
  }
  // Tried after the two data variants; a tag it does not take falls through to the unknown-variant
  // error.
  if (auto common = json::read_common_variant<ServerMessage>(*env)) return std::move(*common);
  return std::unexpected(
      json::unknown_variant(env->type, {"Alert", "NewsContext", "Status", "Ping"}));
}

void write_json(JsonWriter& w, const ServerMessage& msg) {
  json::write_feed_message(w, msg, []<typename T>(const T&) {
    // Any payload type other than AlertRow is tagged "NewsContext", so a further payload type
    // needs its own branch here.
    return std::is_same_v<T, AlertRow> ? "Alert" : "NewsContext";
  });
}

std::string to_json(const ServerMessage& msg) {
  JsonWriter w;
  // Room is set aside up front to spare the buffer repeated growth while a large row is written.
  w.reserve(2048);
  write_json(w, msg);
  return w.take();
}

}  // namespace kestrune

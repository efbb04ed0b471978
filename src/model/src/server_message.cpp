#include "kestrune/model/server_message.hpp"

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
  if (env->type == "Status") {
    auto status = json::read_status(env->data);
    if (!status) return std::unexpected(std::move(status.error()));
    return ServerMessage{*status};
  }
  if (env->type == "Ping") {
    if (auto err = json::check_ping(env->data)) return std::unexpected(std::move(*err));
    return ServerMessage{FeedPing{}};
  }
  return std::unexpected(
      json::unknown_variant(env->type, {"Alert", "NewsContext", "Status", "Ping"}));
}

void write_json(JsonWriter& w, const ServerMessage& msg) {
  w.begin_object();
  std::visit(
      [&w]<typename T>(const T& value) {
        if constexpr (std::is_same_v<T, AlertRow>) {
          w.key("type").string("Alert").key("data");
          write_json(w, value);
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          w.key("type").string("NewsContext").key("data");
          write_json(w, value);
        } else if constexpr (std::is_same_v<T, FeedStatus>) {
          w.key("type").string("Status").key("data").begin_object();
          w.key("connected").boolean(value.connected).end_object();
        } else {
          w.key("type").string("Ping");
        }
      },
      msg);
  w.end_object();
}

std::string to_json(const ServerMessage& msg) {
  JsonWriter w;
  w.reserve(2048);
  write_json(w, msg);
  return w.take();
}

}  // namespace kestrune

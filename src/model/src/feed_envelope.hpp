#pragma once

// The adjacently tagged envelope shared by the three feeds ({"type": ..., "data": ...}): each
// feed has its own record variants plus the common "Status" and "Ping" (private to the model).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json_read.hpp"
#include "kestrune/model/envelope.hpp"
#include "kestrune/model/json_writer.hpp"

namespace kestrune::json {

// The "Status" or "Ping" variant of `Message`; nothing when the envelope holds another type.
// A key the Parts' readers ignore, so it is read leniently: anything but a date-time is none.
inline std::optional<UtcTime> read_sent_at(const Envelope& env) {
  std::string_view text;
  if (!env.sent_at || env.sent_at->get(text) != simdjson::SUCCESS) return std::nullopt;
  auto t = parse_rfc3339(text);
  return t ? std::optional<UtcTime>(*t) : std::nullopt;
}

template <typename Message>
std::optional<std::expected<Message, std::string>> read_common_variant(const Envelope& env) {
  if (env.type == "Status") {
    auto status = read_status(env.data);
    if (!status) return std::unexpected(std::move(status.error()));
    status->sent_at = read_sent_at(env);
    return Message{*status};
  }
  if (env.type == "Ping") {
    if (auto err = check_ping(env.data)) return std::unexpected(std::move(*err));
    return Message{FeedPing{read_sent_at(env)}};
  }
  return std::nullopt;
}

// A feed whose only record variant is tagged `tag` and read by `read_data(element)`.
template <typename Message, typename ReadData>
std::expected<Message, std::string> read_feed_message(std::string_view text, std::string_view what,
                                                      std::string_view tag, ReadData read_data) {
  auto root = parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto env = read_envelope(*root, what);
  if (!env) return std::unexpected(std::move(env.error()));
  if (env->type == tag) {
    auto data = require_data(env->data);
    if (!data) return std::unexpected(std::move(data.error()));
    auto record = read_data(*data);
    if (!record) return std::unexpected(std::move(record.error()));
    return Message{std::move(*record)};
  }
  if (auto common = read_common_variant<Message>(*env)) return std::move(*common);
  return std::unexpected(unknown_variant(env->type, {tag, "Status", "Ping"}));
}

// Writes any variant of a feed message; `tag_of(record)` names the record variants.
template <typename Message, typename TagOf>
void write_feed_message(JsonWriter& w, const Message& msg, TagOf tag_of) {
  w.begin_object();
  std::visit(
      [&w, &tag_of]<typename T>(const T& value) {
        if constexpr (std::is_same_v<T, FeedStatus>) {
          w.key("type").string("Status").key("data").begin_object();
          w.key("connected").boolean(value.connected).end_object();
          if (value.sent_at) w.key("sent_at").string(format_rfc3339(*value.sent_at));
        } else if constexpr (std::is_same_v<T, FeedPing>) {
          w.key("type").string("Ping");
          if (value.sent_at) w.key("sent_at").string(format_rfc3339(*value.sent_at));
        } else {
          w.key("type").string(tag_of(value)).key("data");
          write_json(w, value);
        }
      },
      msg);
  w.end_object();
}

}  // namespace kestrune::json

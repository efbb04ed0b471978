#include "kestrune/app/command_args.hpp"

namespace kestrune {

// Checks the JSON arguments of a command against its declared list and then hands out typed values
// by key. parse() does all the rejecting and returns an error text that names the command and the
// argument. The getters afterwards report nothing: a key that is absent or of another type gives
// false, an empty text, nullopt or an empty list. The parser and the object live together in this
// shared block because simdjson elements point into the parser's memory, so copies of CommandArgs
// can share one parsed document.
struct CommandArgs::Parsed {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
};

namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::boolean:
      return "a boolean";
    case ArgType::text:
      return "a text";
    case ArgType::int64:
      return "a signed 64-bit integer";
    case ArgType::text_array:
      return "an array of texts";
    case ArgType::object:
      return "an object";
  }
  return "a value";
}

bool has_type(simdjson::dom::element value, ArgType type) {
  using simdjson::dom::element_type;
  switch (type) {
    case ArgType::boolean:
      return value.type() == element_type::BOOL;
    case ArgType::text:
      return value.type() == element_type::STRING;
    case ArgType::int64:
      // simdjson reports INT64 for whole numbers that fit the signed range. 9223372036854775808 is
      // UINT64 and 5.0 is DOUBLE, so both are refused.
      return value.type() == element_type::INT64;
    case ArgType::object:
      return value.type() == element_type::OBJECT;
    case ArgType::text_array: {
      simdjson::dom::array items;
      if (value.get_array().get(items)) return false;
      for (auto item : items) {
        if (item.type() != element_type::STRING) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<CommandArgs, std::string> CommandArgs::parse(std::string_view command,
                                                           std::string_view args_json,
                                                           std::span<const ArgSpec> spec) {
  auto parsed = std::make_shared<Parsed>();
  simdjson::dom::element root;
  // The simdjson calls return an error code, where nonzero means failure. Text that is not JSON
  // and valid JSON that is not an object, such as [1], end in the same message.
  if (parsed->parser.parse(args_json.data(), args_json.size()).get(root) ||
      root.get_object().get(parsed->object)) {
    return std::unexpected("command `" + std::string(command) + "`: arguments must be an object");
  }
  for (const ArgSpec& arg : spec) {
    simdjson::dom::element value;
    // An explicit null counts as absent, so {"limit": null} passes for an optional argument and
    // fails as missing for a required one.
    const bool present = !parsed->object.at_key(arg.key).get(value) && !value.is_null();
    if (!present) {
      if (arg.required) {
        return std::unexpected("command `" + std::string(command) + "`: missing argument `" +
                               std::string(arg.key) + "`");
      }
      continue;
    }
    if (!has_type(value, arg.type)) {
      return std::unexpected("command `" + std::string(command) + "`: argument `" +
                             std::string(arg.key) + "` must be " +
                             std::string(type_name(arg.type)));
    }
  }
  CommandArgs args;
  args.parsed_ = std::move(parsed);
  return args;
}

bool CommandArgs::has(std::string_view key) const {
  simdjson::dom::element value;
  return !parsed_->object.at_key(key).get(value) && !value.is_null();
}

bool CommandArgs::boolean(std::string_view key) const {
  bool value = false;
  // A failed lookup carries its error through the chain, so one test covers both a missing key and
  // a wrong type.
  if (parsed_->object.at_key(key).get_bool().get(value)) return false;
  return value;
}

std::string CommandArgs::text(std::string_view key) const {
  std::string_view value;
  if (parsed_->object.at_key(key).get_string().get(value)) return {};
  return std::string(value);
}

std::optional<std::int64_t> CommandArgs::int64(std::string_view key) const {
  std::int64_t value = 0;
  if (!has(key) || parsed_->object.at_key(key).get_int64().get(value)) return std::nullopt;
  return value;
}

std::vector<std::string> CommandArgs::text_array(std::string_view key) const {
  std::vector<std::string> out;
  simdjson::dom::array items;
  if (!has(key) || parsed_->object.at_key(key).get_array().get(items)) return out;
  for (auto item : items) {
    std::string_view text;
    // Items that are not strings are skipped. For a key declared as text_array, parse() has
    // already refused such a list.
    if (!item.get_string().get(text)) out.emplace_back(text);
  }
  return out;
}

// The element points into the shared parsed document, so it is valid only while some copy of these
// arguments is alive. Unlike has(), this returns an explicit null as an ordinary element.
simdjson::dom::element CommandArgs::element(std::string_view key) const {
  simdjson::dom::element value;
  if (parsed_->object.at_key(key).get(value)) return {};
  return value;
}

}  // namespace kestrune

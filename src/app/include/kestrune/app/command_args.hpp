#pragma once
// The argument objects of page commands: declared per command, checked before any handler runs.

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

enum class ArgType { boolean, text, int64, text_array, object };

struct ArgSpec {
  std::string_view key;  // lower camel case, as the page sends it
  ArgType type;
  bool required;
};

// A checked argument object. Accessors assume the key was declared with that type.
class CommandArgs {
 public:
  static std::expected<CommandArgs, std::string> parse(std::string_view command,
                                                       std::string_view args_json,
                                                       std::span<const ArgSpec> spec);

  bool boolean(std::string_view key) const;
  std::string text(std::string_view key) const;
  // Absent or null: nothing.
  std::optional<std::int64_t> int64(std::string_view key) const;
  std::vector<std::string> text_array(std::string_view key) const;
  simdjson::dom::element element(std::string_view key) const;
  bool has(std::string_view key) const;

  // The label of the window the call came from ("main" unless the dispatcher was told).
  const std::string& window() const { return window_; }
  void set_window(std::string label) { window_ = std::move(label); }

 private:
  struct Parsed;
  std::shared_ptr<Parsed> parsed_;
  std::string window_ = "main";
};

}  // namespace kestrune

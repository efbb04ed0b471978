/*
 * Converts the window layout between its JSON file and the list in memory, and answers questions
 * about that list. Loading passes the text to layout_from_json, which filters the entries one at a
 * time through entry_from and puts the main window in front; saving writes the same keys and
 * replaces the file atomically. The main entry must stay at index 0, because Layout::main()
 * returns the front element without looking at its kind.
 */
#include "kestrune/windows/layout.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/file_replace.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/settings/runtime_settings.hpp"

namespace kestrune {
namespace {

// Read by index in both directions, so the order must match WindowKind; a new kind needs its name
// at the same place.
constexpr std::string_view kKindNames[] = {"main", "alerts", "news", "patterns", "dossier"};
// Positions far outside any desktop are a damaged file, not a monitor.
constexpr std::int64_t kMaxPosition = 100000;

// The clamp runs in 64 bits before the narrowing, so a width of 5000000000 becomes 16384 and not a
// wrapped int.
int clamp_side(std::int64_t v, int lo) {
  return static_cast<int>(std::clamp<std::int64_t>(v, lo, kMaxWindowSide));
}

// Accepts w and one to three digits. window_query() puts labels into an address without encoding,
// which works because nothing else gets through here.
bool is_extra_label(std::string_view label) {
  if (label.size() < 2 || label.size() > 4 || label[0] != 'w') return false;
  return std::all_of(label.begin() + 1, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing key, a fraction or a text counts as no position, just like a number out of range.
std::optional<int> position(simdjson::dom::object entry, const char* key) {
  std::int64_t v = 0;
  if (entry[key].get(v) != simdjson::SUCCESS || v < -kMaxPosition || v > kMaxPosition) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// One entry, or nothing when it cannot be used.
std::optional<WindowEntry> entry_from(simdjson::dom::element value) {
  simdjson::dom::object obj;
  if (value.get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::string_view label;
  std::string_view kind_name;
  if (obj["label"].get(label) != simdjson::SUCCESS) return std::nullopt;
  if (obj["kind"].get(kind_name) != simdjson::SUCCESS) return std::nullopt;
  auto kind = window_kind_from_name(kind_name);
  if (!kind) return std::nullopt;
  // The main window is "main"; every other one has a label of its own shape.
  if ((*kind == WindowKind::main) != (label == "main")) return std::nullopt;
  if (*kind != WindowKind::main && !is_extra_label(label)) return std::nullopt;

  WindowEntry e;
  e.label = std::string(label);
  e.kind = *kind;
  // A side that is missing or not an integer leaves the default of WindowEntry in place.
  std::int64_t side = 0;
  if (obj["width"].get(side) == simdjson::SUCCESS) e.width = clamp_side(side, kMinWindowWidth);
  if (obj["height"].get(side) == simdjson::SUCCESS) e.height = clamp_side(side, kMinWindowHeight);
  e.x = position(obj, "x");
  e.y = position(obj, "y");
  // Half a position cannot place a window, so x and y are kept together or dropped together.
  if (!e.x || !e.y) e.x = e.y = std::nullopt;
  std::string_view link;
  if (obj["link"].get(link) == simdjson::SUCCESS && is_link_colour(link))
    e.link = std::string(link);
  simdjson::dom::object page;
  if (obj["page"].get(page) == simdjson::SUCCESS) {
    // The limit is measured on the compact text simdjson writes, not on the spacing in the file. A
    // larger state is dropped, but its window is kept.
    std::string text = simdjson::to_string(page);
    if (text.size() <= kMaxPageStateBytes) e.page_state = std::move(text);
  }
  if (e.page_state.empty()) e.page_state = "{}";
  return e;
}

}  // namespace

std::string_view window_kind_name(WindowKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<WindowKind> window_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<WindowKind>(i);
  }
  return std::nullopt;
}

bool is_link_colour(std::string_view link) {
  return std::find(std::begin(kLinkColours), std::end(kLinkColours), link) !=
         std::end(kLinkColours);
}

Layout Layout::single() {
  WindowEntry main;
  main.label = "main";
  main.kind = WindowKind::main;
  main.width = 1200;
  main.height = 800;
  main.page_state = "{}";
  return Layout{{main}};
}

WindowEntry* Layout::find(std::string_view label) {
  for (auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string Layout::next_label() const {
  for (std::size_t n = 1;; ++n) {
    // Gaps are filled first: with w1 and w3 open the answer is w2. The loop ends because the list
    // is finite.
    std::string label = "w" + std::to_string(n);
    if (std::none_of(windows.begin(), windows.end(),
                     [&](const WindowEntry& w) { return w.label == label; })) {
      return label;
    }
  }
}

std::expected<Layout, std::string> layout_from_json(std::string_view json) {
  // The elements and string views below point into the parser's memory, so it must outlive the
  // loop; entry_from copies what it keeps.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc) != simdjson::SUCCESS) {
    return std::unexpected("the layout is not JSON");
  }
  simdjson::dom::array list;
  if (doc["windows"].get(list) != simdjson::SUCCESS) {
    return std::unexpected("the layout has no list of windows");
  }
  Layout layout;
  std::optional<WindowEntry> main;
  for (simdjson::dom::element item : list) {
    auto entry = entry_from(item);
    if (!entry) continue;
    if (entry->kind == WindowKind::main) {
      if (!main) main = std::move(*entry);
      continue;
    }
    // The + 1 reserves a place for the main window, which is added last: at most 11 others get in.
    // Of two entries with the same label the first wins.
    if (layout.find(entry->label) != nullptr || layout.windows.size() + 1 >= kMaxWindows) continue;
    layout.windows.push_back(std::move(*entry));
  }
  // Inserted after the loop, so the main window leads wherever it stood in the file.
  layout.windows.insert(layout.windows.begin(), main ? *main : Layout::single().main());
  return layout;
}

std::string layout_to_json(const Layout& layout) {
  JsonWriter w(JsonWriter::Style::pretty);
  w.begin_object().key("version").int64(1).key("windows").begin_array();
  for (const auto& e : layout.windows) {
    w.begin_object();
    w.key("label").string(e.label);
    w.key("kind").string(window_kind_name(e.kind));
    w.key("width").int64(e.width);
    w.key("height").int64(e.height);
    if (e.x && e.y) w.key("x").int64(*e.x).key("y").int64(*e.y);
    w.key("link").string(e.link);
    // Written raw, so the state must already be valid JSON; an empty one would leave the key
    // without a value and make the whole file unreadable.
    w.key("page").raw(e.page_state.empty() ? std::string_view("{}") : e.page_state);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::optional<std::filesystem::path> layout_path() {
  auto dir = RuntimeSettings::settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "layout.json";
}

Layout load_layout(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, as on a first run, gives the single window without a log line.
  if (!in) return Layout::single();
  std::ostringstream text;
  text << in.rdbuf();
  auto layout = layout_from_json(text.str());
  if (!layout) {
    logger("windows")->warn("Window layout {} not used: {}", path.string(), layout.error());
    return Layout::single();
  }
  logger("windows")->info("Window layout loaded: {} window(s)", layout->windows.size());
  return std::move(*layout);
}

std::expected<void, std::string> save_layout(const std::filesystem::path& path,
                                             const Layout& layout) {
  std::error_code ec;
  // Passing ec keeps a failure here from throwing; the result returned is that of the file
  // replacement.
  std::filesystem::create_directories(path.parent_path(), ec);
  return replace_file_atomically(path, layout_to_json(layout));
}

bool single_of_kind(WindowKind kind) {
  return kind == WindowKind::news || kind == WindowKind::patterns || kind == WindowKind::dossier;
}

std::vector<std::string> link_targets(const Layout& layout, std::string_view from) {
  std::vector<std::string> out;
  const WindowEntry* caller = nullptr;
  for (const auto& w : layout.windows) {
    if (w.label == from) caller = &w;
  }
  // An unknown caller reaches no window.
  if (caller == nullptr) return out;
  for (const auto& w : layout.windows) {
    if (w.label == from) continue;
    // The empty link must be excluded, or all unlinked windows would count as linked. With main
    // and w1 red and w2 unlinked news, main reaches only w1; once main is unlinked it reaches only
    // w2.
    const bool linked = !caller->link.empty() && w.link == caller->link;
    const bool popped_out_of_main = caller->kind == WindowKind::main && caller->link.empty() &&
                                    w.link.empty() && single_of_kind(w.kind);
    if (linked || popped_out_of_main) out.push_back(w.label);
  }
  return out;
}

std::string window_query(const WindowEntry& entry) {
  if (entry.kind == WindowKind::main) return "";
  return "?window=" + entry.label + "&kind=" + std::string(window_kind_name(entry.kind));
}

}  // namespace kestrune

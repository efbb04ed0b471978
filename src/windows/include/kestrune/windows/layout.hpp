#pragma once
// The saved window layout: which windows are open, what each shows, where and how large, its
// link colour and the page's own state for it (filters, time range, grouping, sort). Kept in
// "layout.json" beside the settings file and read once at start-up.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

enum class WindowKind { main, alerts, news, patterns, dossier };

std::string_view window_kind_name(WindowKind kind);
std::optional<WindowKind> window_kind_from_name(std::string_view name);

// Link colours a window can join ("" is none); a symbol chosen in one window of a colour is
// shown in the others of that colour.
inline constexpr std::string_view kLinkColours[] = {"red", "green", "blue", "yellow"};
bool is_link_colour(std::string_view link);

// Bounds of what a layout may hold, so a damaged or edited file cannot open a flood of windows
// or huge ones.
inline constexpr std::size_t kMaxWindows = 12;
inline constexpr int kMinWindowWidth = 400;
inline constexpr int kMinWindowHeight = 300;
inline constexpr int kMaxWindowSide = 16384;
inline constexpr std::size_t kMaxPageStateBytes = 16 * 1024;

struct WindowEntry {
  std::string label;  // "main", or "w" and a number
  WindowKind kind = WindowKind::alerts;
  int width = 900;
  int height = 600;
  std::optional<int> x;  // kept only where the desktop reports positions (X11)
  std::optional<int> y;
  std::string link;        // "" or one of kLinkColours
  std::string page_state;  // one JSON object, owned by the page ("{}" when none)

  bool operator==(const WindowEntry&) const = default;
};

// The main window first, then the others in opening order.
struct Layout {
  std::vector<WindowEntry> windows;

  bool operator==(const Layout&) const = default;

  // The one main window at 1200 x 800, nothing else.
  static Layout single();
  WindowEntry& main() { return windows.front(); }
  WindowEntry* find(std::string_view label);
  // The first free label of the form "w1", "w2", ...
  std::string next_label() const;
};

// Reads a layout. A text that is not a layout object fails; inside one, an entry that cannot be
// used (unknown kind, bad label, a second main, beyond kMaxWindows) is left out, sizes are
// brought into bounds and an unknown link colour becomes none. A layout without a main entry
// gets the default one first.
std::expected<Layout, std::string> layout_from_json(std::string_view json);
std::string layout_to_json(const Layout& layout);

// "layout.json" in the settings directory; nothing when that cannot be named.
std::optional<std::filesystem::path> layout_path();

// The saved layout, or the single window when there is none or it cannot be read (logged).
Layout load_layout(const std::filesystem::path& path);
std::expected<void, std::string> save_layout(const std::filesystem::path& path,
                                             const Layout& layout);

// The news, pattern and dossier panes pop out into one window each; alert windows are many.
bool single_of_kind(WindowKind kind);

// Where a symbol chosen in window `from` goes: the other windows of its link colour, or, from
// an unlinked main window, the unlinked windows popped out of it (news, patterns, dossier).
std::vector<std::string> link_targets(const Layout& layout, std::string_view from);

// The page's address query for a window: "?window=<label>&kind=<kind>", or "" for main. Labels
// and kinds are plain letters and digits, so nothing needs encoding.
std::string window_query(const WindowEntry& entry);

}  // namespace kestrune

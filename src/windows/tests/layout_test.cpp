/*
 * Checks how a window layout survives JSON and disk, and what its label, link and query helpers
 * answer. layout_from_json is tested at two levels: a document of the wrong shape yields an error,
 * while bad entries or values inside a sound one are dropped or replaced. load_layout instead
 * turns a missing or broken file into Layout::single(). Tests start from that one-window layout or
 * from literal JSON.
 */
#include "kestrune/windows/layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrune {
namespace {

// Sets page_state to "{}", the value reading falls back to; size and place keep the WindowEntry
// defaults.
WindowEntry window(std::string label, WindowKind kind, std::string link = "") {
  WindowEntry e;
  e.label = std::move(label);
  e.kind = kind;
  e.link = std::move(link);
  e.page_state = "{}";
  return e;
}

TEST(Layout, WritesAndReadsBackEveryField) {
  Layout layout = Layout::single();
  // x and y are optionals, so 0 must come back as a set coordinate and not as an unset one.
  layout.main().x = 0;
  layout.main().y = 24;
  layout.main().link = "red";
  layout.main().page_state = R"({"timeRange":15,"sort":["price","asc"]})";
  WindowEntry alerts = window("w1", WindowKind::alerts, "red");
  alerts.width = 1024;
  alerts.height = 700;
  alerts.x = 1920;
  alerts.y = -40;  // a monitor left of or above the first one
  alerts.page_state = R"({"filters":{"tier_a":true,"tier_b":false},"symbols":["AAPL"]})";
  layout.windows.push_back(alerts);
  layout.windows.push_back(window("w3", WindowKind::dossier, "red"));

  auto read = layout_from_json(layout_to_json(layout));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, layout);
}

// What a damaged or hand-edited file turns into: unusable entries left out, values brought into
// bounds, a main window always first.
TEST(Layout, ReadingKeepsOnlyWhatCanBeUsed) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> labels;  // in order
    int main_width;
  };
  // In the second case w1 falls to its kind, "../x" and w12345 to their labels, and main as alerts
  // and w2 as main to the mismatch, which leaves main and w4. In the third, main is listed second
  // but comes out first, with width 900 because the later 2000 is a duplicate. 1200 is the default
  // main window's width, expected where the JSON has no main entry.
  const Case cases[] = {
      {"no main: the default one first",
       R"({"windows":[{"label":"w1","kind":"news"}]})",
       {"main", "w1"},
       1200},
      {"unknown kind and bad labels left out",
       R"({"windows":[{"label":"main","kind":"main","width":1000},
           {"label":"w1","kind":"chart"},{"label":"../x","kind":"alerts"},
           {"label":"main","kind":"alerts"},{"label":"w2","kind":"main"},
           {"label":"w12345","kind":"alerts"},{"label":"w4","kind":"alerts"}]})",
       {"main", "w4"},
       1000},
      {"a label twice and a second main: the first kept",
       R"({"windows":[{"label":"w1","kind":"alerts"},{"label":"main","kind":"main","width":900},
           {"label":"w1","kind":"news"},{"label":"main","kind":"main","width":2000}]})",
       {"main", "w1"},
       900},
      {"sizes into bounds",
       R"({"windows":[{"label":"main","kind":"main","width":5}]})",
       {"main"},
       kMinWindowWidth},
      {"huge size",
       R"({"windows":[{"label":"main","kind":"main","width":99999999}]})",
       {"main"},
       kMaxWindowSide},
      {"entries that are not objects",
       R"({"windows":[1,"x",null,{"label":"w2","kind":"patterns"}]})",
       {"main", "w2"},
       1200},
  };
  for (const auto& c : cases) {
    auto layout = layout_from_json(c.json);
    ASSERT_TRUE(layout.has_value()) << c.name << ": " << layout.error();
    std::vector<std::string> labels;
    for (const auto& w : layout->windows) labels.push_back(w.label);
    EXPECT_EQ(labels, c.labels) << c.name;
    EXPECT_EQ(layout->windows.front().kind, WindowKind::main) << c.name;
    EXPECT_EQ(layout->windows.front().width, c.main_width) << c.name;
  }
}

TEST(Layout, ValuesThatCannotBeUsedFallBack) {
  auto layout = layout_from_json(
      R"({"windows":[{"label":"main","kind":"main","link":"purple","x":10,
          "page":"not an object"},
          {"label":"w1","kind":"alerts","x":5,"y":9999999,"link":"blue","page":{"a":1}}]})");
  ASSERT_TRUE(layout.has_value());
  const WindowEntry& main = layout->windows[0];
  EXPECT_EQ(main.link, "");
  EXPECT_FALSE(main.x.has_value()) << "x without y is no place";
  EXPECT_EQ(main.page_state, "{}");
  const WindowEntry& w1 = layout->windows[1];
  // Only y is out of range, yet x 5 goes with it: a place is kept whole or not at all.
  EXPECT_FALSE(w1.x.has_value() || w1.y.has_value()) << "a place far off every desktop";
  EXPECT_EQ(w1.link, "blue");
  EXPECT_EQ(w1.page_state, R"({"a":1})");

  // The run of x alone fills kMaxPageStateBytes and the {"k":""} around it adds 8 more, so the
  // page is over the limit and becomes {} while its window stays.
  std::string big = R"({"windows":[{"label":"main","kind":"main","page":{"k":")";
  big += std::string(kMaxPageStateBytes, 'x') + "\"}}]}";
  EXPECT_EQ(layout_from_json(big)->windows[0].page_state, "{}");

  for (const char* bad : {"", "[]", "{\"windows\":3}", "{\"windows\":[", "null"}) {
    EXPECT_FALSE(layout_from_json(bad).has_value()) << bad;
  }
}

TEST(Layout, NoMoreThanTheLimitOfWindows) {
  std::string json = R"({"windows":[{"label":"main","kind":"main"})";
  // With main this makes 41 entries; the surplus is cut off and reading still succeeds.
  for (int i = 1; i <= 40; ++i) {
    json += R"(,{"label":"w)" + std::to_string(i) + R"(","kind":"alerts"})";
  }
  json += "]}";
  EXPECT_EQ(layout_from_json(json)->windows.size(), kMaxWindows);
}

TEST(Layout, NextLabelTakesTheFirstFreeNumber) {
  Layout layout = Layout::single();
  EXPECT_EQ(layout.next_label(), "w1");
  layout.windows.push_back(window("w1", WindowKind::alerts));
  layout.windows.push_back(window("w3", WindowKind::alerts));
  // w1 and w3 are taken, so the gap at w2 is filled before w4 is considered.
  EXPECT_EQ(layout.next_label(), "w2");
}

TEST(Layout, ALinkedSymbolReachesItsColourAndUnlinkedPopOutsFollowMain) {
  Layout layout = Layout::single();
  layout.windows.push_back(window("w1", WindowKind::alerts, "red"));
  layout.windows.push_back(window("w2", WindowKind::dossier, "red"));
  layout.windows.push_back(window("w3", WindowKind::news));
  layout.windows.push_back(window("w4", WindowKind::alerts));
  layout.windows.push_back(window("w5", WindowKind::dossier, "blue"));
  struct Case {
    const char* from;
    std::string main_link;
    std::vector<std::string> targets;
  };
  // A coloured sender reaches the other windows of its colour, not itself, in layout order: w1
  // with main red gives main, then w2. Once main is red, w3 stops following it, and w5 stays out
  // because it is blue.
  const Case cases[] = {
      {"w1", "", {"w2"}},
      {"w2", "", {"w1"}},
      {"w1", "red", {"main", "w2"}},
      {"main", "", {"w3"}},  // only the unlinked pop-outs; an alert window does not follow
      {"main", "red", {"w1", "w2"}},
      {"w3", "", {}},  // no colour, not main: goes nowhere
      {"w4", "", {}},
      {"nope", "", {}},
  };
  for (const auto& c : cases) {
    layout.main().link = c.main_link;
    EXPECT_EQ(link_targets(layout, c.from), c.targets) << c.from << " main=" << c.main_link;
  }
}

TEST(Layout, FileRoundTripAndAMissingOrDamagedFileGiveOneWindow) {
  // The process id keeps test processes running at once out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("layout_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither dir nor sub exists yet, so save_layout has to create both.
  const auto path = dir / "sub" / "layout.json";
  EXPECT_EQ(load_layout(path), Layout::single());

  Layout layout = Layout::single();
  layout.windows.push_back(window("w1", WindowKind::news, "green"));
  ASSERT_TRUE(save_layout(path, layout).has_value());
  EXPECT_EQ(load_layout(path), layout);

  // The temporary stream truncates the file and closes at the end of the statement, so the cut-off
  // JSON is on disk before load_layout reads it.
  std::ofstream(path) << "{\"windows\":[{\"label\":\"w1\"";
  EXPECT_EQ(load_layout(path), Layout::single());
  std::filesystem::remove_all(dir);
}

TEST(Layout, PageAddressQueryNamesWindowAndKind) {
  EXPECT_EQ(window_query(Layout::single().main()), "");
  EXPECT_EQ(window_query(window("w2", WindowKind::patterns)), "?window=w2&kind=patterns");
}

}  // namespace
}  // namespace kestrune

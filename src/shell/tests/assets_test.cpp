/*
 * Checks the asset side of the shell without opening a window: page paths become names in a GLib
 * resource bundle, names become MIME types, and a page's HTML becomes its Content-Security-Policy.
 * The path, type and policy tests work on plain strings. The last test joins two of the steps,
 * reading a packed page through AssetBundle and building the policy from it.
 */
#include "kestrune/shell/assets.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

extern "C" GResource* kestrune_fixture_get_resource(void);

namespace kestrune {
namespace {

// An empty path and a lone slash both mean the start page. Percent escapes are decoded, so %2D
// comes back as a hyphen.
TEST(AssetPath, MapsPagePathsToAssetNames) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c :
       {Case{"", "index.html"}, Case{"/", "index.html"}, Case{"/index.html", "index.html"},
        Case{"/js/main.js", "js/main.js"}, Case{"/flags/us.svg", "flags/us.svg"},
        Case{"/vendor/lightweight%2Dcharts.js", "vendor/lightweight-charts.js"}}) {
    auto name = asset_name_for_path(c.path);
    ASSERT_TRUE(name.has_value()) << c.path << ": " << name.error();
    EXPECT_EQ(*name, c.name) << c.path;
  }
}

// The checks have to hold after decoding: /%2e%2e/x is /../x, and %2f hides a slash. Backslashes,
// empty segments, %00 and the malformed %zz are refused too.
TEST(AssetPath, RefusesEscapes) {
  for (const char* path : {"/..", "/../etc/passwd", "/js/../../x", "/%2e%2e/x", "/%2E%2E",
                           "/js/%2e%2e/%2e%2e/x", "/js%2f..%2fx", "/./index.html", "/js//main.js",
                           "/a\\..\\b", "/%00", "/index.html%00.js", "/%zz"}) {
    EXPECT_FALSE(asset_name_for_path(path).has_value()) << path;
  }
}

TEST(AssetMime, ModulesAreJavascriptAndUnknownIsOpaque) {
  EXPECT_EQ(mime_type_for("js/main.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("MAIN.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("flags/us.svg"), "image/svg+xml");
  // The dot belongs to the folder, so the file has no extension and gets the fallback type.
  EXPECT_EQ(mime_type_for("js.d/noext"), "application/octet-stream");
}

// Three traps in one page: a script with src and no text adds no hash, the > inside data-x does
// not end the tag, and an element named scripts is not a script.
TEST(ContentSecurityPolicy, AddsOnlyTheInlineScriptHash) {
  // sha256 of exactly the text between the tags, as the browser hashes it.
  const std::string html =
      "<html><head><SCRIPT type=\"module\" src=\"main.js\"></SCRIPT>"
      "<script data-x='a>b'>window.inlineRan = true;</script>"
      "<scripts>not a script</scripts></head></html>";
  EXPECT_EQ(content_security_policy_for(html),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-src "
            "'none'; "
            "script-src 'self' 'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk=';");
  EXPECT_EQ(content_security_policy_for("<p>no scripts</p>"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-src "
            "'none'; "
            "script-src 'self';");
}

TEST(AssetBundle, ServesPackedFilesOnly) {
  AssetBundle bundle(kestrune_fixture_get_resource(), "/fixture");
  EXPECT_NE(bundle.text("index.html").find("window.inlineRan = true;"), std::string::npos);
  auto missing = bundle.lookup("nope.js");
  EXPECT_FALSE(missing.has_value());
  // The packed policy for the fixture page hashes its one inline script.
  EXPECT_NE(content_security_policy_for(bundle.text("index.html"))
                .find("'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune

#pragma once
// The page's files, served from a compiled-in GResource under the app's own scheme.

#include <expected>
#include <string>
#include <string_view>

typedef struct _GResource GResource;
typedef struct _GBytes GBytes;

namespace kestrune {

// Scheme and host of every page address: kestrune://app/index.html.
inline constexpr std::string_view kAppScheme = "kestrune";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "kestrune://app";

// The policy every page response carries, before the inline-script hash is added.
inline constexpr std::string_view kBaseContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-src 'none';";

// Turns the path of a page address ("/", "/js/table.js", percent-encoded or not) into the
// relative asset name ("index.html", "js/table.js"). Refuses anything that could leave the
// asset tree: "." or ".." segments (also encoded), empty segments, backslashes, NUL, "%2F".
std::expected<std::string, std::string> asset_name_for_path(std::string_view uri_path);

// Content type for an asset name, with charset for text types; ES modules need text/javascript.
std::string_view mime_type_for(std::string_view asset_name);

// The policy sent with every response: the base policy plus a script-src naming 'self' and the
// sha256 hash of each inline script of `index_html` (the page has exactly one).
std::string content_security_policy_for(std::string_view index_html);

// A compiled-in resource bundle: `prefix` + "/" + asset name is the resource path.
class AssetBundle {
 public:
  AssetBundle() = default;  // empty: every lookup fails
  AssetBundle(GResource* resource, std::string prefix);
  AssetBundle(const AssetBundle&);
  AssetBundle& operator=(const AssetBundle&);
  ~AssetBundle();

  // The bytes of one asset (caller owns the reference), or the reason it cannot be served.
  std::expected<GBytes*, std::string> lookup(std::string_view asset_name) const;
  // Convenience for start-up: the asset as text, empty when absent.
  std::string text(std::string_view asset_name) const;

 private:
  GResource* resource_ = nullptr;
  std::string prefix_;
};

}  // namespace kestrune

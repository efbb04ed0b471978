/*
 * Serves the page's files from a GResource and works out the content type and script policy that
 * go with them. A request path becomes an asset name, which then gives both the type and, through
 * the bundle, the bytes. The policy is made apart from that, by scanning the HTML for inline
 * scripts and hashing each body. Everything but the bundle is a stateless function; the bundle
 * holds a counted reference to the resource.
 */
#include "kestrune/shell/assets.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

// `word` must be lower case, since only `text` is folded. The first test also keeps `text.size() -
// pos` from wrapping round when `pos` lies past the end.
bool iequals_prefix(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (iequals_prefix(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads the attributes of a start tag from `pos` (just after "<script") up to its '>'.
// Returns the position after '>' and whether a src attribute is present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t pos) {
  bool has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    // Only a '>' outside a quoted value gets here: with the attributes data-a="x>y" src=z the
    // first '>' is passed over and src is still seen.
    if (html[pos] == '>') return {pos + 1, has_src};
    std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/') {
      ++pos;
    }
    std::string name(html.substr(name_start, pos - name_start));
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "src") has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    // A stray '=' leaves an empty name, and stepping over it here keeps the outer loop moving
    // forward.
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        while (pos < html.size() && html[pos] != quote) ++pos;
        if (pos < html.size()) ++pos;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return {html.size(), has_src};
}

// Encodes the raw 32-byte digest, not its hex form, as policy hashes require; the result is 44
// characters long.
std::string sha256_base64(std::string_view data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()),
                    static_cast<gssize>(data.size()));
  std::array<guint8, 32> digest{};
  gsize len = digest.size();
  g_checksum_get_digest(sum, digest.data(), &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest.data(), len);
  std::string out(b64);
  g_free(b64);
  return out;
}

}  // namespace

std::expected<std::string, std::string> asset_name_for_path(std::string_view uri_path) {
  // The GLib call below takes a C string and would stop at a NUL, so only the part before it would
  // be checked.
  if (uri_path.find('\0') != std::string_view::npos) return std::unexpected("refused path");
  std::string raw(uri_path);
  // "%2F" would hide a separator from the segment check; refuse it outright.
  gchar* decoded = g_uri_unescape_string(raw.c_str(), "/");
  if (decoded == nullptr) return std::unexpected("refused path: bad escape in " + raw);
  std::string path(decoded);
  g_free(decoded);
  // Tested after decoding so that "%5C" is caught as well as a plain backslash.
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return std::unexpected("refused path: " + raw);
  }
  if (path.empty() || path == "/") return std::string("index.html");
  // Only one slash goes: "//x" keeps an empty first segment and is refused below.
  if (path.front() == '/') path.erase(0, 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // For "js/table.js" the segments are "js" (start 0) and "table.js" (start 3). A trailing
    // slash, as in "js/", leaves an empty last segment and is refused too.
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected("refused path: " + raw);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::string_view mime_type_for(std::string_view asset_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const std::size_t dot = asset_name.rfind('.');
  const std::size_t slash = asset_name.rfind('/');
  // A dot counts only in the last segment: in "v1.2/readme" it is at 2 and the slash at 4, so the
  // default type applies.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(asset_name.substr(dot));
    std::ranges::transform(ext, ext.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// Each hash covers the exact bytes between the start tag's '>' and the closing tag, blanks and
// line breaks included, so `index_html` must be the same text the page is served with; a single
// changed byte makes the browser refuse the script.
std::string content_security_policy_for(std::string_view index_html) {
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while ((pos = ifind(index_html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    // "<scripts>" or "<script-x" are other tags.
    if (after_name < index_html.size() && !is_space(index_html[after_name]) &&
        index_html[after_name] != '>' && index_html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    const auto [body_start, has_src] = scan_start_tag(index_html, after_name);
    const std::size_t body_end = ifind(index_html, "</script", body_start);
    // An unclosed script gets no hash, and the scan ends there.
    if (body_end == std::string_view::npos) break;
    if (!has_src) {
      hashes.push_back("'sha256-" +
                       sha256_base64(index_html.substr(body_start, body_end - body_start)) + "'");
    }
    pos = body_end + 8;
  }
  std::string policy(kBaseContentSecurityPolicy);
  // The base policy ends in ';', so this starts a new directive. Without it scripts would fall
  // back to default-src 'self', which blocks inline ones.
  policy += " script-src 'self'";
  for (const auto& h : hashes) policy += " " + h;
  policy += ";";
  return policy;
}

AssetBundle::AssetBundle(GResource* resource, std::string prefix)
    : resource_(resource != nullptr ? g_resource_ref(resource) : nullptr),
      prefix_(std::move(prefix)) {}

AssetBundle::AssetBundle(const AssetBundle& other)
    : resource_(other.resource_ != nullptr ? g_resource_ref(other.resource_) : nullptr),
      prefix_(other.prefix_) {}

AssetBundle& AssetBundle::operator=(const AssetBundle& other) {
  if (this != &other) {
    // The copy takes the new reference first; after the swap it holds the old one and releases it
    // on leaving the block.
    AssetBundle copy(other);
    std::swap(resource_, copy.resource_);
    std::swap(prefix_, copy.prefix_);
  }
  return *this;
}

AssetBundle::~AssetBundle() {
  if (resource_ != nullptr) g_resource_unref(resource_);
}

std::expected<GBytes*, std::string> AssetBundle::lookup(std::string_view asset_name) const {
  if (resource_ == nullptr) return std::unexpected("no asset bundle");
  const std::string path = prefix_ + "/" + std::string(asset_name);
  GError* error = nullptr;
  GBytes* bytes =
      g_resource_lookup_data(resource_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    std::string message = error != nullptr ? error->message : "not found";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return bytes;
}

std::string AssetBundle::text(std::string_view asset_name) const {
  auto bytes = lookup(asset_name);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(*bytes, &size));
  // GLib may give a null pointer for zero bytes, which std::string must not be built from.
  std::string out(data != nullptr ? data : "", size);
  g_bytes_unref(*bytes);
  return out;
}

}  // namespace kestrune

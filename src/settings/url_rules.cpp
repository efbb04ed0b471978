#include "kestrune/settings/url_rules.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace kestrune {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string derive_ws_url(std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  replace_all(url, "http://", "ws://");
  replace_all(url, "https://", "wss://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  return url;
}

std::string build_ws_url_with_auth(std::string_view url,
                                   const std::optional<std::string>& api_key) {
  std::string result(url);
  if (!api_key || api_key->empty()) return result;
  result += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  // Only unreserved characters stay literal: "&", "=", "#", "+", "?" or a blank in the key are
  // escaped, so the key cannot add parameters, end the query or turn into a space.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = false;
  result += boost::urls::encode(*api_key, boost::urls::unreserved_chars, opts);
  return result;
}

}  // namespace kestrune

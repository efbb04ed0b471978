#pragma once

// The simulator's HTTP API: one pure function from a request to an answer, run on the server's
// I/O thread with the market it owns.

#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/model/time.hpp"
#include "kestrune/sim/market.hpp"

namespace kestrune::sim {

struct ApiAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct ApiState {
  Market& market;
  std::vector<std::string>& watchlist;  // pattern watchlist, upper-case symbols
};

// `method` as sent ("GET", ...); `url` the parsed request target; `body` the request body.
ApiAnswer handle_api(ApiState& state, std::string_view method, boost::urls::url_view url,
                     std::string_view body, UtcTime now);

// A JSON error body {"error": text}.
std::string error_body(std::string_view text);

}  // namespace kestrune::sim

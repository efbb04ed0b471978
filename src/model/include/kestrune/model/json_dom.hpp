#pragma once

// Readers over an already parsed simdjson DOM value, for callers that parse once and read
// several records from one document. Include only where simdjson is wanted.

#include <simdjson.h>

#include <expected>
#include <string>
#include <string_view>

#include "kestrune/model/alert_row.hpp"
#include "kestrune/model/news_context.hpp"

namespace kestrune {

// Parses `json` with `parser` (the element lives as long as the parser's next parse).
std::expected<simdjson::dom::element, std::string> parse_json_dom(simdjson::dom::parser& parser,
                                                                  std::string_view json);

std::expected<AlertRow, std::string> alert_row_from_dom(simdjson::dom::element value);
std::expected<NewsContext, std::string> news_context_from_dom(simdjson::dom::element value);

}  // namespace kestrune

#pragma once

// History results as a spreadsheet user expects them: one line (or object) per alert with the
// time in UTC and in the machine's local time, symbol, type, tier, price, move, volume, float,
// details and source.

#include <span>
#include <string>

#include "kestrune/model/alert_row.hpp"

namespace kestrune {

enum class ExportFormat { csv, json };

// RFC 4180 text with a header line, CRLF line ends. A text cell that a spreadsheet would take
// for a formula (it starts with =, +, -, @, a tab or a carriage return) gets a leading
// apostrophe, so opening the file never runs what the service sent.
std::string export_csv(std::span<const AlertRow> rows);
// A JSON array of objects with the same columns (numbers as numbers, absent values as null).
std::string export_json(std::span<const AlertRow> rows);

// "2026-12-15T14:31:05.250-05:00": the instant in the machine's time zone (TZ honoured).
std::string local_iso8601(UtcTime t);

}  // namespace kestrune

#pragma once

// A recorded journal read as it was kept: opened read-only, so a session played again (by the
// simulator, as a demo or a benchmark input) never changes the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/model/time.hpp"

namespace kestrune {

struct RecordedAlert {
  std::int64_t id = 0;
  UtcTime received_at{};
  std::string row;  // the alert as the client kept it (its JSON form)
};

class RecordedJournal {
 public:
  // Fails with SQLite's text when the file is missing, unreadable or not a journal.
  static std::expected<RecordedJournal, std::string> open(const std::filesystem::path& path);
  RecordedJournal(RecordedJournal&&) noexcept;
  RecordedJournal& operator=(RecordedJournal&&) noexcept;
  ~RecordedJournal();

  // Up to `limit` alerts in the order they arrived, after the one with id `after_id` (0: from
  // the first). An empty answer means the end.
  std::expected<std::vector<RecordedAlert>, std::string> next(std::int64_t after_id,
                                                              std::size_t limit);

 private:
  struct State;
  explicit RecordedJournal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune

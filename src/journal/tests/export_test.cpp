/*
 * Pins down the exact text of the CSV and JSON exports and of local timestamps. The fixture sets
 * the process's time zone to New York, so the expected local times don't depend on the machine.
 * The row builder supplies fixed values that the expected strings spell out.
 */
#include "kestrune/journal/export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The machine's zone for one test: New York, whose offset in December is -05:00.
class NewYorkTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional records that TZ was unset, so that TearDown removes it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

AlertRow row(std::string symbol, std::string details, std::optional<std::string> source) {
  AlertRow r;
  // The extra 999 microseconds check that times are cut to the millisecond, not rounded: 5.250999
  // s must print as 05.250, not 05.251.
  r.timestamp = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 14h + 31min +
                        5s + 250ms + 999us};
  r.symbol = std::move(symbol);
  r.alert_type = AlertType::volume_acceleration;
  r.tier = QualityTier::A;
  r.price = 4.25;
  r.move_percent = -3.5;
  r.volume = 120000;
  r.float_shares = 5'500'000;
  r.details = std::move(details);
  r.data_source = std::move(source);
  return r;
}

// Text cells starting with =, @, - or + get a leading apostrophe and quotes, so that a spreadsheet
// takes them as text. The numeric move_percent stays a bare -3.5. Inner quotes are doubled, and a
// missing source leaves an empty last cell.
TEST_F(NewYorkTime, CsvQuotesAndDisarmsTextCells) {
  const std::vector<AlertRow> rows = {
      row("KCXA", "plain", "polygon"),
      row("BRK.B", "a, \"quoted\"\nline", std::nullopt),
      row("=HYPERLINK(\"x\")", "=SUM(A1:A9)", "@cmd"),
      row("ABCD", "-5% fade", "+1"),
  };
  const std::string head =
      "time_utc,time_local,symbol,type,tier,price,move_percent,volume,float_shares,details,"
      "source\r\n";
  const std::string when = "2026-12-15T14:31:05.250Z,2026-12-15T09:31:05.250-05:00,";
  const std::string rest = ",Volume Accel,A,4.25,-3.5,120000,5500000,";
  EXPECT_EQ(export_csv(rows), head +                                                            //
                                  when + "KCXA" + rest + "plain,polygon\r\n" +                  //
                                  when + "BRK.B" + rest + "\"a, \"\"quoted\"\"\nline\",\r\n" +  //
                                  when + "\"'=HYPERLINK(\"\"x\"\")\"" + rest +
                                  "\"'=SUM(A1:A9)\",\"'@cmd\"\r\n" +  //
                                  when + "ABCD" + rest + "\"'-5% fade\",\"'+1\"\r\n");
  // No rows still yield the header line.
  EXPECT_EQ(export_csv({}), head);
}

// An absent value must appear as null with its key kept, unlike the empty cell in CSV.
TEST_F(NewYorkTime, JsonHasTheSameColumnsWithNumbersAndNulls) {
  AlertRow r = row("KCXA", "line\n\"two\"", std::nullopt);
  r.float_shares.reset();
  const std::string json = export_json(std::vector<AlertRow>{r});
  EXPECT_EQ(json,
            "[\n  {\n    \"time_utc\": \"2026-12-15T14:31:05.250Z\",\n"
            "    \"time_local\": \"2026-12-15T09:31:05.250-05:00\",\n"
            "    \"symbol\": \"KCXA\",\n    \"type\": \"Volume Accel\",\n    \"tier\": \"A\",\n"
            "    \"price\": 4.25,\n    \"move_percent\": -3.5,\n    \"volume\": 120000,\n"
            "    \"float_shares\": null,\n    \"details\": \"line\\n\\\"two\\\"\",\n"
            "    \"source\": null\n  }\n]");
  EXPECT_EQ(export_json({}), "[]");
}

// In July 16:00 UTC is 12:00 at -04:00. In January 02:00 UTC is 21:00 at -05:00 on the day before,
// which also moves the date back into the previous year.
TEST_F(NewYorkTime, LocalTimeFollowsTheZoneAcrossDaylightSaving) {
  const auto at = [](int month, int day, std::chrono::hours h) {
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / month / day} + h};
  };
  EXPECT_EQ(local_iso8601(at(7, 1, 16h)), "2026-07-01T12:00:00.000-04:00");
  EXPECT_EQ(local_iso8601(at(1, 1, 2h)), "2025-12-31T21:00:00.000-05:00");
}

}  // namespace
}  // namespace kestrune

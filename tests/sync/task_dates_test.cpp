// The task list's date readings: one table of texts with the day a filter reads and the moment a
// sort reads, so the two never drift apart.
#include "sync/items/task_dates.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace q7::sync::test {
namespace {

using items::Day;
using Json = kernel::json::Json;

constexpr std::int64_t kTaskDatesDay = 86'400'000;
// 2024-03-01 in days and milliseconds since 1970.
constexpr Day k20240301 = 19783;
constexpr std::int64_t kMarch1 = k20240301 * kTaskDatesDay;

TEST(TaskDates, DaysAndMomentsOfEveryForm) {
  const struct {
    std::string text;
    std::optional<Day> day;
    std::optional<std::int64_t> moment;
  } cases[] = {
      // A bare day, midnight UTC for a sort; one-digit fields are read too.
      {"2024-03-01", k20240301, kMarch1},
      {"2024-3-1", k20240301, kMarch1},
      {"1970-01-01", 0, 0},
      {"1969-12-31", -1, -kTaskDatesDay},
      {"2024-02-29", k20240301 - 1, kMarch1 - kTaskDatesDay},
      {"2023-02-29", std::nullopt, std::nullopt},
      {"2024-13-01", std::nullopt, std::nullopt},
      {"2024-00-10", std::nullopt, std::nullopt},
      {"10000-01-01", std::nullopt, std::nullopt},
      {"+10000-01-01", 2932897, 2932897 * kTaskDatesDay},
      {"-0001-12-31", -719529, -719529 * kTaskDatesDay},
      // RFC 3339: the UTC date, with the zone's offset and fractions (below a millisecond dropped).
      {"2024-03-01T00:00:00Z", k20240301, kMarch1},
      {"2024-03-01t10:20:30.5z", k20240301, kMarch1 + 37'230'500},
      {"2024-03-01 10:20:30.123456789Z", k20240301, kMarch1 + 37'230'123},
      {"2024-03-01T23:30:00-02:00", k20240301 + 1, kMarch1 + kTaskDatesDay + 5'400'000},
      {"2024-03-01T00:30:00+03:00", k20240301 - 1, kMarch1 - 9'000'000},
      {"2024-03-01T23:59:60Z", k20240301 + 1, kMarch1 + kTaskDatesDay},
      // The zone written without a colon.
      {"2024-03-01T01:00:00+0200", k20240301 - 1, kMarch1 - 3'600'000},
      {"2024-03-01T01:00:00.25-0030", k20240301, kMarch1 + 5'400'250},
      // No zone: the date as written, the time read as UTC.
      {"2024-03-01T23:30:00", k20240301, kMarch1 + 84'600'000},
      {"2024-03-01T23:30:00.999", k20240301, kMarch1 + 84'600'999},
      {"2024-3-1T1:2:3", k20240301, kMarch1 + 3'723'000},
      // Nothing else.
      {"", std::nullopt, std::nullopt},
      {"01.03.2024", std::nullopt, std::nullopt},
      {"2024-03-01T", std::nullopt, std::nullopt},
      {"2024-03-01T10:00", std::nullopt, std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt, std::nullopt},
      {"2024-03-01T10:00:00.Z", std::nullopt, std::nullopt},
      {"2024-03-01T10:00:00+24:00", std::nullopt, std::nullopt},
      {"2024-03-01T10:00:00+02", std::nullopt, std::nullopt},
      {"2024-03-01 ", std::nullopt, std::nullopt},
      {"1709251200000", std::nullopt, std::nullopt},
      {"2024-03-01T10:00:00Zjunk", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items::parse_day(c.text), c.day) << c.text;
    EXPECT_EQ(items::parse_moment(c.text), c.moment) << c.text;
  }
}

TEST(TaskDates, MomentsOfValues) {
  const struct {
    Json value;
    std::optional<std::int64_t> moment;
  } cases[] = {
      {kMarch1, kMarch1},
      {-1, -1},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {1.5, std::nullopt},
      {" 2024-03-01 ", kMarch1},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(items::moment_of(&c.value), c.moment) << c.value.dump();
  EXPECT_EQ(items::moment_of(nullptr), std::nullopt);
  EXPECT_EQ(items::day_of_ms(-1), -1);
  EXPECT_EQ(items::day_of_ms(kTaskDatesDay - 1), 0);
  EXPECT_EQ(items::day_of_ms(std::numeric_limits<std::int64_t>::min()), -106751991168);
}

}  // namespace
}  // namespace q7::sync::test

// The one reader of decimal integers: at most one sign, digits only, within the type; a table per type.
#include "kernel/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace q7::kernel {
namespace {

// The range is not symmetric: 9223372036854775808 is one too many, yet with a minus it is kMin and
// valid. Reading the digits as a positive int64 and negating afterwards would lose that value.
TEST(Decimal, SignedSixtyFourBits) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Text that is not a number as a whole gives nullopt, so "1.0" does not become 1. Leading zeros
  // do not mean octal.
  const std::vector<Case> cases{
      {"0", 0},          {"42", 42},        {"+42", 42},       {"-42", -42},      {"007", 7},
      {"-0", 0},         {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt}, {"0x1", std::nullopt},
      {"9223372036854775807", kMax},  {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin}, {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_i64(c.text), c.want) << '"' << c.text << '"';
}

TEST(Decimal, UnsignedSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // A minus is refused even for "-0", which the signed reader accepts. Overflow goes by value, not
  // length: the last text has more than twenty digits and is still 12.
  const std::vector<Case> cases{
      {"0", 0},          {"12", 12},        {"+12", 12},       {"-1", std::nullopt}, {"-0", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {" 12", std::nullopt}, {"12\t", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  {"00000000000000000000012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_u64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace q7::kernel

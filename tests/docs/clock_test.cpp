// The clock's text.
#include "docs/clock.h"

#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

TEST(Clock, Rfc3339Text) {
  EXPECT_EQ(rfc3339(0, 0), "1970-01-01T00:00:00Z");
  // The second argument counts nanoseconds, and trailing zeros of the fraction are dropped:
  // 500000000 prints ".5", 123456789 keeps all nine digits, and the zero above prints neither
  // digits nor a point.
  EXPECT_EQ(rfc3339(1700000000, 500000000), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(rfc3339(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(rfc3339(-1, 0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(253402300800, 0), "");  // the year 10000
  // 1500 ms splits into one second and 500 ms.
  EXPECT_EQ(rfc3339_ms(1500), "1970-01-01T00:00:01.5Z");
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.starts_with("20")) << now;
  EXPECT_TRUE(now.ends_with("Z")) << now;
  EXPECT_GT(now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace q7::docs::test

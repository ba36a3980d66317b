// The Cookie clean-up of the headers the node gets.
#include "proxy/forward_headers.h"

#include <gtest/gtest.h>

namespace q7::proxy {
namespace {

TEST(ForwardHeaders, TheProgramsOwnCookiesAreStripped) {
  EXPECT_EQ(strip_token_cookies("a=1; accessToken=x;  q7Window=y  ; b=2"), "a=1; b=2");
  EXPECT_EQ(strip_token_cookies("accessToken=x; refreshToken=y"), "");
  EXPECT_EQ(strip_token_cookies("accessTokenX=1"), "accessTokenX=1");
}

}  // namespace
}  // namespace q7::proxy

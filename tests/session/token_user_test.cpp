// The user id read out of an access token.
#include "session/secrets.h"

#include <gtest/gtest.h>

namespace q7::session::secrets {
namespace {

struct Case {
  const char* name;
  std::string token;
  std::optional<std::string> user;
};

// Payloads written out by hand in both alphabets; "eyJ..." is the Base64 of "{\"...".
const Case kCases[] = {
    // {"userId":"u-1"}
    {"standard alphabet, no padding", "h.eyJ1c2VySWQiOiJ1LTEifQ.sig", "u-1"},
    {"padding ignored", "h.eyJ1c2VySWQiOiJ1LTEifQ==.sig", "u-1"},
    {"anything after the first = ignored", "h.eyJ1c2VySWQiOiJ1LTEifQ=!!.sig", "u-1"},
    {"exactly one dot: the rest is the payload", "h.eyJ1c2VySWQiOiJ1LTEifQ", "u-1"},
    // 22 characters carry 16 bytes and 4 leftover bits, which are dropped; one character more
    // completes a 17th byte, which is not JSON.
    {"one more character makes a byte", "h.eyJ1c2VySWQiOiJ1LTEifQ9.s", std::nullopt},
    {"no dot", "eyJ1c2VySWQiOiJ1LTEifQ", std::nullopt},
    // {"sub":"я?>"}: bytes 0xD1 0x8F 0x3F 0x3E give "+" and "/" in the standard alphabet.
    {"standard alphabet with + and /", "h.eyJzdWIiOiLRjz8+In0.s", "я?>"},
    {"URL-safe alphabet with - and _", "h.eyJzdWIiOiLRjz8-In0.s", "я?>"},
    // {"sub":"я?>я???"} has both 62 and 63 in it: one written "-" and one written "/".
    {"alphabets mixed", "h.eyJzdWIiOiLRjz8-0Y8/Pz8ifQ.s", "я?>я???"},
    {"alphabets mixed the other way", "h.eyJzdWIiOiLRjz8+0Y8_Pz8ifQ==.s", "я?>я???"},
    {"character outside both alphabets", "h.eyJzdWIiOiJ4In0*.s", std::nullopt},
    // {"sub":"text","userId":7}: userId wins and an integer gives its decimal form.
    {"userId before sub", "h.eyJzdWIiOiJ0ZXh0IiwidXNlcklkIjo3fQ.s", "7"},
    // {"userId":null,"sub":"s"}: a present userId that is not usable gives nothing.
    {"null userId does not fall back", "h.eyJ1c2VySWQiOm51bGwsInN1YiI6InMifQ.s", std::nullopt},
    // {"userId":1.5}
    {"fractional userId", "h.eyJ1c2VySWQiOjEuNX0.s", std::nullopt},
    // {"userId":-42}
    {"negative integer", "h.eyJ1c2VySWQiOi00Mn0.s", "-42"},
    // {"userId":18446744073709551615}
    {"integer beyond 64 signed bits", "h.eyJ1c2VySWQiOjE4NDQ2NzQ0MDczNzA5NTUxNjE1fQ.s", std::nullopt},
    // {"userId":true}
    {"boolean", "h.eyJ1c2VySWQiOnRydWV9.s", std::nullopt},
    // ["x"]
    {"payload not an object", "h.WyJ4Il0.s", std::nullopt},
    // {} : neither member
    {"no id", "h.e30.s", std::nullopt},
    {"not JSON", "h.bm90IGpzb24.s", std::nullopt},
    {"empty payload", "h..s", std::nullopt},
};

TEST(TokenUser, Cases) {
  for (const auto& c : kCases) {
    EXPECT_EQ(token_user(c.token), c.user) << c.name;
  }
}

}  // namespace
}  // namespace q7::session::secrets

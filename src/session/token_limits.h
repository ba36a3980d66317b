// The numbers that bound the session manager: when a token is renewed, how long the node is given to
// answer, and how long closed local sessions and the online stamp are remembered.
#pragma once
#include <chrono>
#include <cstdint>

namespace q7::session {

// The access token is renewed at the first request within this many seconds of its expiry (or later).
inline constexpr std::int64_t kRefreshWithinSecs = 119;
// A token with more than this many seconds left counts as fresh: another task has just renewed it.
inline constexpr std::int64_t kFreshForSecs = 120;
// The node's whole answer to a refresh must arrive within this time.
inline constexpr std::chrono::milliseconds kRefreshTimeout{15000};
// The node's profile answer that names a user learnt after a refresh.
inline constexpr std::chrono::milliseconds kProfileTimeout{10000};
// A closed or signed-out local session is still accepted by the sign-out route for this long.
inline constexpr std::int64_t kRetiredSessionSecs = 600;
// The offline sign-in record is stamped as online at most this often.
inline constexpr std::int64_t kTouchOnlineEverySecs = 600;

}  // namespace q7::session

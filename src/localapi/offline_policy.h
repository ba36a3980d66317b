// Keeps the offline sign-in record's policy fresh: the term in hours, the single-sign-on-only flag and
// the latest server time seen (a guard against a clock set back). `touched` runs after the node has
// accepted the session and asks the node at most once per 600 s; the post-login task asks right after
// storing a new verifier. Every failure leaves the record as it was, silently.
#pragma once
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace q7::localapi {

// What a policy answer sets; none for a value the record must not take.
struct PolicyValues {
  std::optional<std::uint32_t> hours;
  std::optional<bool> sso_only;            // meaningful with `hours`
  std::optional<std::int64_t> server_time;  // Unix seconds
};
// Reads a policy answer; none when it holds neither an acceptable "hours" nor "serverTime".
std::optional<PolicyValues> read_policy(const kernel::json::Json& body);

// Asks the node for the policy of the active server's offline record and writes what it says.
kernel::Task<void> refresh_offline_policy(std::shared_ptr<session::SessionManager> sessions,
                                          kernel::Http http);
// Stamps the record as online (at most once per 600 s) and, when it did, refreshes the policy; true
// when it refreshed.
kernel::Task<bool> touch_and_refresh(std::shared_ptr<session::SessionManager> sessions, kernel::Http http);
// `touch_and_refresh` as a background task; returns at once.
void touched(const AppView& app, kernel::Executor ex);

}  // namespace q7::localapi

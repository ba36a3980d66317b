// The simulated node's sign-in endpoints: users with a login and a password, an optional second factor
// (one fixed code), an optional emergency single-sign-on code, or single sign-on only.
//   POST /v1/login                 {"email" | "login", "password"}: tokens; {"requires2FA": true,
//                                  "userId"} for a user with a second factor; 403 "ERR_SSO_REQUIRED"
//                                  for a single-sign-on-only user; 401 "ERR04" otherwise
//   POST /v1/login/twofactor       {"userId", "code"}: tokens for the right code, 401 otherwise
//   POST /v1/public/sso/emergency  {"email", "emergencyCode"}: as /v1/login, by the emergency code
//   GET  /v1/public/sso/offline-policy?email=  the policy the test set ({"hours", "ssoOnly",
//                                  "serverTime"} by default, "serverTime" the node's clock in ms)
// Tokens come from `SimAuth`, so the refresh and profile routes honour them.
// Switches: answer the sign-in routes with a body that is not JSON; the policy's members and status.
#pragma once
#include "kernel/json.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace q7::test {

struct SimUser {
  std::string login;
  std::string password;
  std::string user_id;
  std::optional<std::string> two_factor_code;
  std::optional<std::string> emergency_code;
  bool sso_only = false;
};

class SimLogin {
 public:
  // Registers the routes on `node`; `auth` issues the tokens. Both must outlive this object's use.
  SimLogin(SimNode& node, SimAuth& auth);
  SimLogin(const SimLogin&) = delete;
  SimLogin& operator=(const SimLogin&) = delete;

  void add_user(SimUser user);
  // From now on the user of `login` signs in only through single sign-on (or not).
  void set_sso_only(std::string_view login, bool on);
  // The policy answer's body, as given (members may be of any kind); none restores the default.
  void set_policy(std::optional<kernel::json::Json> body);
  // Status of the policy answer (default 200).
  void set_policy_status(std::uint16_t status);
  // The three sign-in routes answer 200 with an HTML page instead of JSON.
  void answer_not_json(bool on);

  // Policy requests received, and the last "email" they asked for.
  std::size_t policy_count() const;
  std::optional<std::string> last_policy_email() const;

  // Reads the seed's "users" and "offlinePolicy" (see tools/node-sim); throws std::invalid_argument on
  // a malformed one.
  void load_seed(const kernel::json::Json& seed);

 private:
  SimResponse on_login(const SimRequest& r, bool emergency);
  SimResponse on_two_factor(const SimRequest& r);
  SimResponse on_policy(const SimRequest& r);
  SimResponse tokens_for(const SimUser& user);
  const SimUser* find_locked(std::string_view login) const;

  SimNode& node_;
  SimAuth& auth_;
  mutable std::mutex mutex_;
  std::vector<SimUser> users_;
  std::optional<kernel::json::Json> policy_;
  std::uint16_t policy_status_ = 200;
  bool not_json_ = false;
  std::size_t policies_ = 0;
  std::optional<std::string> last_policy_email_;
};

}  // namespace q7::test

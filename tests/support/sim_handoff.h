// The simulated node's hand-off: one-time codes a test (or a seed) issues for a user, redeemed at
// POST "/v1/auth/handoff/redeem" {"code", "platform", "deviceId"?, "deviceName"?, "twoFactorCode"?}:
//   a fresh code                 200 with a token pair ("accessToken", "expiresIn", "refreshToken",
//                                "userId"); the code is spent
//   a code with a second factor  200 {"requires2FA": true} without "twoFactorCode" (the code stays
//                                unspent); 400 {"message": "HANDOFF_2FA_WRONG"} for a wrong one
//   a code of a closed account   403 {"message": "ACCESS_CLOSED"}
//   a spent code                 410 {"message": "HANDOFF_USED"}; an unknown one 404
// Switches: answer every redeem with a status of the test's choosing, or with 200 and no token.
// Tokens come from `SimAuth`, so the refresh, profile and sign-out routes honour them.
#pragma once
#include "kernel/json.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace q7::test {

struct SimHandoffCode {
  std::string user_id;
  std::optional<std::string> two_factor_code;
  bool closed = false;  // the account may not sign in: 403
};

class SimHandoff {
 public:
  // Registers the route on `node`; `auth` issues the tokens. Both must outlive this object's use.
  SimHandoff(SimNode& node, SimAuth& auth);
  SimHandoff(const SimHandoff&) = delete;
  SimHandoff& operator=(const SimHandoff&) = delete;

  // A new one-time code.
  std::string issue(SimHandoffCode code);
  // The same under a code of the caller's choosing (a seed names its own).
  void add(std::string code, SimHandoffCode entry);

  // Every redeem is answered `status` with {"message": "boom"}; 0 turns it off.
  void answer_status(std::uint16_t status);
  // Successful redeems answer 200 {"userId"} without tokens.
  void answer_without_token(bool on);

  // The bodies of the redeem requests, as parsed (null when not JSON), in order.
  std::vector<kernel::json::Json> redeem_bodies() const;

  // Reads the seed's "handoffs": [{"code", "userId", "twoFactorCode"?, "closed"?}]; throws
  // std::invalid_argument on a malformed one.
  void load_seed(const kernel::json::Json& seed);

 private:
  SimResponse on_redeem(const SimRequest& r);

  SimNode& node_;
  SimAuth& auth_;
  mutable std::mutex mutex_;
  std::map<std::string, SimHandoffCode> codes_;
  std::map<std::string, bool> spent_;
  std::uint64_t issued_ = 0;
  std::uint16_t status_ = 0;
  bool without_token_ = false;
  std::vector<kernel::json::Json> bodies_;
};

}  // namespace q7::test

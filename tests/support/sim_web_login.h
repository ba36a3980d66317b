// The simulated node's web sign-in: a provider page that signs in one chosen user, the PKCE ticket
// exchange and the sign-in screen's provider list.
//   GET  /auth/{provider}/desktop/redirect   } keep the S256 challenge under a new one-time ticket and
//   GET  /v1/public/sso/{id}/start           } answer 302 to "redirect_uri" with "ticket",
//                                              "client_state", "serverUrl" and "userId" (or with "error"
//                                              and "error_description" when the test set one)
//   POST /auth/{provider}/desktop/exchange   } {"code", "codeVerifier", "ticket"}: the verifier's S256
//   POST /v1/public/sso/desktop/exchange     } must match the challenge; a user with a second factor
//                                              gets {"requires2FA": true} until the right code comes
//                                              (a wrong one asks again); then the ticket is spent and
//                                              {"success": true, "token", "refreshToken", "expiresIn",
//                                              "userId"} answered. Unknown or spent tickets: 400.
//   GET  /v1/instance-config                 the document the test set (default: google, apple on)
// Tokens come from `SimAuth`, so the profile and refresh routes honour them.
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

struct SimWebUser {
  std::string user_id;
  std::optional<std::string> two_factor_code;
};

// What a provider start received.
struct SimWebStart {
  std::string provider;  // "google", "apple", or "sso:" + id
  std::string redirect_uri;
  std::string client_state;
  std::optional<std::string> ref;
  std::string ticket;
};

class SimWebLogin {
 public:
  SimWebLogin(SimNode& node, SimAuth& auth);
  SimWebLogin(const SimWebLogin&) = delete;
  SimWebLogin& operator=(const SimWebLogin&) = delete;

  // The user the provider pages sign in from now on.
  void set_user(SimWebUser user);
  // Provider pages answer with this error (none: they sign in).
  void set_error(std::optional<std::string> error, std::optional<std::string> description);
  // The instance-config answer.
  void set_instance_config(std::uint16_t status, std::string body);

  // Reads the seed's "webSignIn" (see tools/node-sim); throws std::invalid_argument on a malformed one.
  void load_seed(const kernel::json::Json& seed);

  std::vector<SimWebStart> starts() const;
  std::size_t instance_config_count() const;

  // The S256 challenge of a verifier (the test's own, independent of the program's).
  static std::string challenge_of(std::string_view verifier);

 private:
  SimResponse on_start(const SimRequest& r, std::string provider);
  SimResponse on_exchange(const SimRequest& r, std::string provider);

  struct Ticket {
    std::string provider;
    std::string challenge;
    SimWebUser user;
    bool spent = false;
  };

  SimNode& node_;
  SimAuth& auth_;
  mutable std::mutex mutex_;
  SimWebUser user_{"w1", std::nullopt};
  std::optional<std::string> error_;
  std::optional<std::string> error_description_;
  std::uint16_t config_status_ = 200;
  std::string config_body_;
  std::size_t config_count_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::string, Ticket> tickets_;
  std::vector<SimWebStart> starts_;
};

}  // namespace q7::test

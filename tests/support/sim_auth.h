// The simulated node's sign-in side: token pairs per user, POST "/v1/auth/refresh" (the refresh token
// from the JSON body or the "refreshToken" cookie; each use turns the pair over, so a used refresh
// token is refused afterwards) and GET "/v1/me" (the profile of the bearer's user). Access tokens are
// shaped like JSON Web Tokens whose payload names the user ("userId"), unsigned.
//
// Switches: refuse every refresh with a status, answer refreshes slowly, hold a refresh answer until
// the test lets it go, leave members out of the refresh answer, and take the whole node down.
// POST "/v1/logout" ends the bearer's session: that access token is honoured no more.
#pragma once
#include "kernel/json.h"
#include "support/sim_node.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test {

// A token pair as a sign-in answer hands it out.
struct SimTokens {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
};

// An unsigned token "header.payload.sig" whose payload is `payload` in base64url without padding.
std::string sim_jwt(const kernel::json::Json& payload);

class SimAuth {
 public:
  // Registers the two routes on `node`; the node must outlive this object's use.
  explicit SimAuth(SimNode& node);
  ~SimAuth();  // lets a held refresh go
  SimAuth(const SimAuth&) = delete;
  SimAuth& operator=(const SimAuth&) = delete;

  // A fresh pair for `user_id`, as a password sign-in would answer it.
  SimTokens sign_in(const std::string& user_id);
  // Honours a pair chosen by the caller (a seed file names its own tokens).
  void add_tokens(const SimTokens& tokens);
  // The profile answered at "/v1/me" for `user_id` (default {"id": user_id}).
  void set_profile(const std::string& user_id, kernel::json::Json profile);

  // --- What a refresh answers
  // "expiresIn" of refresh answers; none leaves the member out. Default 3600.
  void set_expires_in(std::optional<std::int64_t> secs);
  // Whether refresh answers carry "refreshToken" (the old one stays valid when they do not) and
  // "userId". Both default to true.
  void set_answer_refresh_token(bool on);
  void set_answer_user_id(bool on);
  // A 2xx refresh answer without "accessToken".
  void set_answer_without_access(bool on);

  // --- Switches
  // Every refresh is answered with `status` (401 by default) and an error body; 0 turns it off.
  void refuse_refresh(std::uint16_t status = 401);
  // Refresh answers wait this long (without stopping the node's other answers).
  void slow_refresh(std::chrono::milliseconds delay);
  // The next refresh answers only after `release_refresh` (or after 10 s). While it waits the node
  // answers nothing else.
  void hold_refresh();
  // Waits until a held refresh has arrived; false on time-out.
  bool wait_refresh_held(std::chrono::milliseconds timeout);
  void release_refresh();
  // Down: connections are refused. Up again keeps the node's data (and clears its other switches).
  void set_down(bool down);

  // --- Counters
  std::size_t refresh_count() const;
  std::size_t me_count() const;
  // The refresh tokens the node received, in order, as it read them.
  std::vector<std::string> refresh_tokens_seen() const;
  // The users whose sessions POST "/v1/logout" ended, in order (one entry per honoured bearer).
  std::vector<std::string> logged_out() const;
  // Whether `access_token` is one the node currently honours.
  bool access_valid(const std::string& access_token) const;

 private:
  SimResponse on_refresh(const SimRequest& r);
  SimResponse on_me(const SimRequest& r);
  SimResponse on_logout(const SimRequest& r);
  SimTokens issue_locked(const std::string& user_id);

  SimNode& node_;
  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  std::uint64_t issued_ = 0;
  std::map<std::string, std::string> access_users_;       // honoured access token -> user
  std::map<std::string, std::string> refresh_users_;      // honoured refresh token -> user
  std::map<std::string, kernel::json::Json> profiles_;
  std::optional<std::int64_t> expires_in_ = 3600;
  bool answer_refresh_token_ = true;
  bool answer_user_id_ = true;
  bool answer_without_access_ = false;
  std::uint16_t refuse_status_ = 0;
  std::chrono::milliseconds slow_{0};
  bool hold_next_ = false;
  bool holding_ = false;
  bool released_ = false;
  std::size_t refreshes_ = 0;
  std::size_t mes_ = 0;
  std::vector<std::string> seen_;
  std::vector<std::string> logged_out_;
};

}  // namespace q7::test

// Web sign-in attempts (a provider page such as Google, Apple or a company's single sign-on, secured
// with PKCE), in memory only, keyed by the attempt's random client state. A restart forgets them all.
// An attempt is usable while it is younger than 900 s (whole seconds); expired ones leave memory at
// the next start of an attempt. Every operation takes the one lock for a single map operation and
// hands out copies, so no caller ever holds the lock across a request.
#pragma once
#include "kernel/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace q7::localapi::oauth {

enum class State : std::uint8_t { WaitingCallback = 0, Requires2fa = 1, Success = 2, Error = 3 };

// "WAITING_CALLBACK", "REQUIRES_2FA", "SUCCESS", "ERROR"
std::string_view state_name(State state);

struct Session {
  std::string server;    // normalised node address of the attempt
  std::string provider;  // "google", "apple" or "sso:" + the provider id
  std::string verifier;  // PKCE code verifier, 64 lower-case hex characters
  std::optional<std::string> ticket;
  std::optional<std::string> user_id;
  std::optional<std::string> message;
  std::optional<std::string> token;  // the local session opened on success
  std::chrono::steady_clock::time_point started;
  State state = State::WaitingCallback;
};

class OAuthStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit OAuthStore(Clock clock = &std::chrono::steady_clock::now);

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Drops every expired attempt, then stores this one (replacing one under the same key).
  void put(std::string key, Session session);
  // A copy of a live attempt; none when unknown or expired. Removes nothing.
  std::optional<Session> get(std::string_view key) const;
  // Applies `change` in place to the attempt under `key`, whatever its age; nothing when there is none.
  void update(std::string_view key, const std::function<void(Session&)>& change);
  std::size_t size() const;

 private:
  bool live(const Session& s, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

// The status answer of an attempt: {"clientState", "message", "requires2FA", "status", "token",
// "userId"}; without a session {"message": "Unknown or expired clientState", ...} and no
// "clientState".
kernel::json::Json status_json(std::string_view client_state, const std::optional<Session>& session);

// --- Transitions (each names the outcome it records) -----------------------------------------------

void provider_error(Session& s, std::string_view error, std::string_view description);
void server_mismatch(Session& s);
void callback_accepted(Session& s, std::optional<std::string> ticket, std::optional<std::string> user_id);
void exchange_not_sent(Session& s, std::string_view client_error);
void exchange_refused(Session& s, std::string_view node_message);
void account_not_stored(Session& s, std::string text);
void two_factor_required(Session& s);
void signed_in(Session& s, std::optional<std::string> user_id, std::optional<std::string> local_session);

}  // namespace q7::localapi::oauth

/*
 * Keeps sign-in attempts in a mutex-guarded map and turns one into the status answer. An attempt
 * enters through put, is changed in place through update and leaves as a copy through get, whose
 * result fits straight into status_json. The transition functions at the end work on the Session
 * they are handed and take no lock, so for a stored attempt they belong inside the callback of
 * update. Age is the clock's reading minus Session::started, which is only read here, so whoever
 * calls put must have set it.
 */
#include "localapi/web_sign_in_store.h"

#include "localapi/constants.h"

#include <fmt/core.h>

namespace q7::localapi::oauth {

namespace json = kernel::json;

std::string_view state_name(State state) {
  switch (state) {
    case State::WaitingCallback:
      return "WAITING_CALLBACK";
    case State::Requires2fa:
      return "REQUIRES_2FA";
    case State::Success:
      return "SUCCESS";
    case State::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new state lacks a case.
  return "ERROR";
}

OAuthStore::OAuthStore(Clock clock) : clock_(std::move(clock)) {}

bool OAuthStore::live(const Session& s, std::chrono::steady_clock::time_point now) const {
  // The cast drops fractions: with a lifetime of 900 s, an age of 899.9 s counts as 899 and is
  // live, 900.0 s is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.started);
  return age < localapi::kWebSignInLifetime;
}

void OAuthStore::put(std::string key, Session session) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // The only place that erases entries, so size() may still count expired attempts until the next
  // put.
  std::erase_if(sessions_, [&](const auto& entry) { return !live(entry.second, now); });
  sessions_.insert_or_assign(std::move(key), std::move(session));
}

std::optional<Session> OAuthStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end() || !live(it->second, clock_())) return std::nullopt;
  return it->second;
}

void OAuthStore::update(std::string_view key, const std::function<void(Session&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(key));
  // Runs with the non-recursive mutex held: a callback that calls back into the store would
  // deadlock.
  if (it != sessions_.end()) change(it->second);
}

std::size_t OAuthStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

json::Json text_or_null(const std::optional<std::string>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

json::Json status_json(std::string_view client_state, const std::optional<Session>& session) {
  if (!session) {
    return {{"message", std::string(localapi::kUnknownClientStateText)},
            {"requires2FA", false},
            {"status", "ERROR"},
            {"token", nullptr},
            {"userId", nullptr}};
  }
  // The ticket and the verifier stay out of the answer, and the token appears only in the Success
  // state.
  return {{"clientState", std::string(client_state)},
          {"message", text_or_null(session->message)},
          {"requires2FA", session->state == State::Requires2fa},
          {"status", std::string(state_name(session->state))},
          {"token", session->state == State::Success ? text_or_null(session->token) : json::Json(nullptr)},
          {"userId", text_or_null(session->user_id)}};
}

void provider_error(Session& s, std::string_view error, std::string_view description) {
  s.state = State::Error;
  s.message = fmt::format("{} {}", error, description);
}

void server_mismatch(Session& s) {
  s.state = State::Error;
  s.message = "Server URL mismatch";
}

// The state stays as it was, since the outcome is known only after the exchange.
void callback_accepted(Session& s, std::optional<std::string> ticket, std::optional<std::string> user_id) {
  s.ticket = std::move(ticket);
  s.user_id = std::move(user_id);
}

void exchange_not_sent(Session& s, std::string_view client_error) {
  s.state = State::Error;
  s.message = fmt::format("Exchange error: {}", client_error);
}

void exchange_refused(Session& s, std::string_view node_message) {
  s.state = State::Error;
  s.message = fmt::format("Exchange failed: {}", node_message);
}

void account_not_stored(Session& s, std::string text) {
  s.state = State::Error;
  s.message = std::move(text);
}

// Ticket and verifier are left in place, so the exchange can be repeated with a code.
void two_factor_required(Session& s) {
  s.state = State::Requires2fa;
  s.message = "Two-factor required. Enter TOTP code in the app.";
}

// Overwrites the user id from callback_accepted, even with none.
void signed_in(Session& s, std::optional<std::string> user_id, std::optional<std::string> local_session) {
  s.state = State::Success;
  s.message = "OK";
  s.user_id = std::move(user_id);
  s.token = std::move(local_session);
}

}  // namespace q7::localapi::oauth

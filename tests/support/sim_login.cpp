/*
 * Signs users in by password, emergency code or second factor, and answers the offline policy. The
 * handlers run on the node's thread and look users up in a list the test fills; an accepted
 * sign-in gets its token pair from the auth object through `tokens_for`. The two steps of a
 * second-factor sign-in share no state: the first answer hands out the user id and the second
 * request sends it back with the code. One mutex guards users, switches and counters.
 */
#include "support/sim_login.h"

#include <chrono>
#include <stdexcept>

namespace q7::test {

namespace json = kernel::json;

namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale:
// "Ann@X" becomes "ann@x".
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

SimResponse refusal(std::uint16_t status, std::string_view code, std::string_view message) {
  return SimResponse::json(status, json::dump({{"code", std::string(code)}, {"message", std::string(message)}}));
}

// Keeps an absent member apart from an empty text, which the comparisons in `on_login` rely on.
std::optional<std::string> text_member(const json::Json& body, std::string_view key) {
  auto v = json::get_str(body, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

SimLogin::SimLogin(SimNode& node, SimAuth& auth) : node_(node), auth_(auth) {
  // The handlers keep a plain `this`, so the object must stay alive while the node serves these
  // routes.
  node_.on("POST", "/v1/login", [this](const SimRequest& r) { return on_login(r, false); });
  node_.on("POST", "/v1/login/twofactor", [this](const SimRequest& r) { return on_two_factor(r); });
  node_.on("POST", "/v1/public/sso/emergency", [this](const SimRequest& r) { return on_login(r, true); });
  node_.on("GET", "/v1/public/sso/offline-policy", [this](const SimRequest& r) { return on_policy(r); });
}

void SimLogin::add_user(SimUser user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

void SimLogin::set_sso_only(std::string_view login, bool on) {
  std::lock_guard lock(mutex_);
  // Changes every user whose login matches, whereas `find_locked` returns the first.
  for (SimUser& u : users_) {
    if (lower_ascii(u.login) == lower_ascii(login)) u.sso_only = on;
  }
}

void SimLogin::set_policy(std::optional<json::Json> body) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(body);
}

void SimLogin::set_policy_status(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  policy_status_ = status;
}

void SimLogin::answer_not_json(bool on) {
  std::lock_guard lock(mutex_);
  not_json_ = on;
}

std::size_t SimLogin::policy_count() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

std::optional<std::string> SimLogin::last_policy_email() const {
  std::lock_guard lock(mutex_);
  return last_policy_email_;
}

// Call with `mutex_` held and keep it while using the result: the pointer goes into `users_`,
// whose elements may move when `add_user` grows it.
const SimUser* SimLogin::find_locked(std::string_view login) const {
  for (const SimUser& u : users_) {
    if (lower_ascii(u.login) == lower_ascii(login)) return &u;
  }
  return nullptr;
}

SimResponse SimLogin::tokens_for(const SimUser& user) {
  SimTokens t = auth_.sign_in(user.user_id);
  json::Json body = {{"accessToken", t.access_token},
                     {"expiresIn", 3600},
                     {"refreshToken", t.refresh_token},
                     {"requires2FA", false},
                     {"userId", t.user_id}};
  return SimResponse::json(200, json::dump(body));
}

SimResponse SimLogin::on_login(const SimRequest& r, bool emergency) {
  std::lock_guard lock(mutex_);
  if (not_json_) return SimResponse{.status = 200, .headers = {{"content-type", "text/html"}}, .body = "<html>"};
  json::Json body = json::parse(r.body).value_or(json::Json());
  std::optional<std::string> login = text_member(body, "email");
  // Only the password route falls back to "login", and only when "email" is absent.
  if (!login && !emergency) login = text_member(body, "login");
  const SimUser* user = login ? find_locked(*login) : nullptr;
  if (user == nullptr) return refusal(401, "ERR04", "Invalid email or password");
  if (emergency) {
    auto code = text_member(body, "emergencyCode");
    // The user's own code is tested first because two absent optionals compare equal: a user
    // without an emergency code would otherwise be let in by a request that sends none.
    if (!user->emergency_code || code != user->emergency_code) {
      return refusal(401, "ERR_EMERGENCY", "Invalid emergency code");
    }
  } else {
    if (user->sso_only) return refusal(403, "ERR_SSO_REQUIRED", "Sign in through your company");
    // An absent password is an empty optional, which is unequal even to an empty stored password.
    if (text_member(body, "password") != user->password) return refusal(401, "ERR04", "Invalid email or password");
  }
  // Both routes get here, so an emergency sign-in also needs the second factor where one is set.
  if (user->two_factor_code) {
    return SimResponse::json(200, json::dump({{"requires2FA", true}, {"userId", user->user_id}}));
  }
  return tokens_for(*user);
}

SimResponse SimLogin::on_two_factor(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  if (not_json_) return SimResponse{.status = 200, .headers = {{"content-type", "text/html"}}, .body = "<html>"};
  json::Json body = json::parse(r.body).value_or(json::Json());
  auto user_id = text_member(body, "userId");
  auto code = text_member(body, "code");
  for (const SimUser& u : users_) {
    if (user_id && u.user_id == *user_id && u.two_factor_code && code == u.two_factor_code) return tokens_for(u);
  }
  return refusal(401, "ERR_2FA_INVALID", "Invalid code");
}

SimResponse SimLogin::on_policy(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  ++policies_;
  // Holds the latest request only; one without "email" sets it back to none.
  last_policy_email_ = r.query_value("email");
  json::Json body = policy_.value_or(json::Json{
      {"hours", 72},
      {"serverTime", std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()},
      {"ssoOnly", false}});
  return SimResponse::json(policy_status_, json::dump(body));
}

void SimLogin::load_seed(const json::Json& seed) {
  if (const json::Json* users = json::find(seed, "users")) {
    if (!users->is_array()) throw std::invalid_argument("seed: \"users\" is not an array");
    for (const json::Json& u : *users) {
      auto login = json::get_str(u, "login");
      auto password = json::get_str(u, "password");
      auto user_id = json::get_str(u, "userId");
      if (!login || !user_id || user_id->empty()) {
        throw std::invalid_argument("seed: a user needs \"login\" and \"userId\"");
      }
      SimUser user{std::string(*login), std::string(password.value_or("")), std::string(*user_id),
                   text_member(u, "twoFactorCode"), text_member(u, "emergencyCode"),
                   json::get_bool(u, "ssoOnly").value_or(false)};
      // `user` is moved from in the next call, so its id is used first.
      if (const json::Json* profile = json::find(u, "profile")) auth_.set_profile(user.user_id, *profile);
      add_user(std::move(user));
    }
  }
  if (const json::Json* policy = json::find(seed, "offlinePolicy")) {
    if (!policy->is_object()) throw std::invalid_argument("seed: \"offlinePolicy\" is not an object");
    set_policy(*policy);
  }
}

}  // namespace q7::test

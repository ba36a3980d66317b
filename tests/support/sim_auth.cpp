/*
 * Plays the sign-in side of the node for tests: it hands out tokens and answers refresh, profile
 * and logout requests routed to it by a SimNode. Tokens are valid simply by being in access_users_
 * or refresh_users_, which map them to their user; nothing is decoded or checked for age. Tests
 * steer the answers through the setters and read back counts and tokens seen. Handlers and test
 * code share this state under mutex_, and held_cv_ lets a test stop one refresh midway and let it
 * go again.
 */
#include "support/sim_auth.h"

#include <fmt/core.h>

namespace q7::test {

namespace json = kernel::json;

namespace {

// Base64 with the URL alphabet and no padding. Three bytes become four characters of 6 bits each;
// one or two left over become two or three. The single byte "M" (77) gives 77 >> 2 = 19 and (77 &
// 3) << 4 = 16, so "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Looks through every Cookie header and returns the first match. For "a=1; b=2" the part before
// the semicolon is tried first, then " b=2" with its space dropped. The value runs from the first
// equals sign, so it may contain others.
std::optional<std::string> cookie_value(const SimRequest& r, std::string_view name) {
  for (std::string_view header : r.headers.get_all("cookie")) {
    while (!header.empty()) {
      std::size_t end = header.find(';');
      std::string_view pair = header.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      if (end == std::string_view::npos) break;
      header.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

SimResponse error_answer(std::uint16_t status, std::string_view code) {
  json::Json body = {{"code", std::string(code)}, {"message", "refused"}};
  return SimResponse::json(status, json::dump(body));
}

// Bounds how long a held refresh waits, so a test that never releases it does not block the
// handler for good.
constexpr auto kHoldLimit = std::chrono::seconds(10);

}  // namespace

// Has the three dotted parts of a JWT, but the last is a fixed text and not a signature, so it
// suits only readers that look at the payload.
std::string sim_jwt(const json::Json& payload) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(json::dump(payload)) + ".sim";
}

// The handlers keep a bare `this`, so the node must not pass requests to them once this object is
// gone.
SimAuth::SimAuth(SimNode& node) : node_(node) {
  node_.on("POST", "/v1/auth/refresh", [this](const SimRequest& r) { return on_refresh(r); });
  node_.on("GET", "/v1/me", [this](const SimRequest& r) { return on_me(r); });
  node_.on("POST", "/v1/logout", [this](const SimRequest& r) { return on_logout(r); });
}

// Wakes a refresh that is still held, which would otherwise sit out the hold limit.
SimAuth::~SimAuth() {
  release_refresh();
}

// The caller must hold mutex_. The running number goes into both tokens, so two sign-ins of one
// user differ: at count 3, user "u1" gets "refresh-u1-3".
SimTokens SimAuth::issue_locked(const std::string& user_id) {
  ++issued_;
  SimTokens t;
  t.user_id = user_id;
  t.access_token = sim_jwt({{"userId", user_id}, {"n", issued_}});
  t.refresh_token = fmt::format("refresh-{}-{}", user_id, issued_);
  access_users_[t.access_token] = user_id;
  refresh_users_[t.refresh_token] = user_id;
  return t;
}

SimTokens SimAuth::sign_in(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  return issue_locked(user_id);
}

void SimAuth::add_tokens(const SimTokens& tokens) {
  std::lock_guard lock(mutex_);
  access_users_[tokens.access_token] = tokens.user_id;
  refresh_users_[tokens.refresh_token] = tokens.user_id;
}

void SimAuth::set_profile(const std::string& user_id, json::Json profile) {
  std::lock_guard lock(mutex_);
  profiles_[user_id] = std::move(profile);
}

// Changes only the expiresIn field of the answer, left out when empty; tokens here do not expire
// by themselves.
void SimAuth::set_expires_in(std::optional<std::int64_t> secs) {
  std::lock_guard lock(mutex_);
  expires_in_ = secs;
}
void SimAuth::set_answer_refresh_token(bool on) {
  std::lock_guard lock(mutex_);
  answer_refresh_token_ = on;
}
void SimAuth::set_answer_user_id(bool on) {
  std::lock_guard lock(mutex_);
  answer_user_id_ = on;
}
void SimAuth::set_answer_without_access(bool on) {
  std::lock_guard lock(mutex_);
  answer_without_access_ = on;
}
// Status 0 switches the refusal off again.
void SimAuth::refuse_refresh(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  refuse_status_ = status;
}
void SimAuth::slow_refresh(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  slow_ = delay;
}
// Applies to the next refresh only. released_ has to be cleared, or a release from an earlier
// round would let that refresh straight through.
void SimAuth::hold_refresh() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
  released_ = false;
}
// True only while a refresh is actually waiting, so call it before release_refresh to be sure the
// request has arrived.
bool SimAuth::wait_refresh_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return held_cv_.wait_for(lock, timeout, [&] { return holding_; });
}
void SimAuth::release_refresh() {
  std::lock_guard lock(mutex_);
  released_ = true;
  held_cv_.notify_all();
}
void SimAuth::set_down(bool down) {
  if (down) {
    node_.refuse_connections();
  } else {
    node_.reset();
  }
}

std::size_t SimAuth::refresh_count() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}
std::size_t SimAuth::me_count() const {
  std::lock_guard lock(mutex_);
  return mes_;
}
std::vector<std::string> SimAuth::refresh_tokens_seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}
bool SimAuth::access_valid(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  return access_users_.contains(access_token);
}

// Counts the request, holds it if asked, finds the token it sent, then picks the answer. The
// settings and token tables are read after the hold, so what a test changes meanwhile decides the
// outcome.
SimResponse SimAuth::on_refresh(const SimRequest& r) {
  std::unique_lock lock(mutex_);
  ++refreshes_;
  if (hold_next_) {
    hold_next_ = false;
    holding_ = true;
    held_cv_.notify_all();
    // The wait gives up mutex_, so other requests and the setters go on. After the limit the
    // refresh proceeds as if released.
    held_cv_.wait_for(lock, kHoldLimit, [&] { return released_; });
    holding_ = false;
  }

  std::optional<std::string> sent;
  if (auto body = json::parse(r.body)) {
    if (auto t = json::get_str(*body, "refreshToken")) sent = std::string(*t);
  }
  // The cookie is a fallback: a token in the body wins. A request with neither is recorded as an
  // empty string, keeping one entry per refresh.
  if (!sent) sent = cookie_value(r, "refreshToken");
  seen_.push_back(sent.value_or(""));

  SimResponse out;
  // The order matters: a set refusal wins even over a valid token, and an unknown token gets 401
  // before the answer without access is considered. Neither these cases nor that answer issues or
  // spends a token.
  if (refuse_status_ != 0) {
    out = error_answer(refuse_status_, "REFRESH_REFUSED");
  } else if (!sent || !refresh_users_.contains(*sent)) {
    out = error_answer(401, "INVALID_REFRESH_TOKEN");
  } else if (answer_without_access_) {
    out = SimResponse::json(200, R"({"ok":true})");
  } else {
    // Copied, because the entry it comes from may be erased before the user id goes into the
    // answer.
    std::string user = refresh_users_.at(*sent);
    SimTokens fresh = issue_locked(user);
    json::Json answer = {{"accessToken", fresh.access_token}};
    if (answer_refresh_token_) {
      // The pair turns over: the refresh token just used is spent.
      refresh_users_.erase(*sent);
      answer["refreshToken"] = fresh.refresh_token;
    } else {
      // The client is not told the new refresh token, so it is withdrawn and the one just used
      // stays valid.
      refresh_users_.erase(fresh.refresh_token);
    }
    if (expires_in_) answer["expiresIn"] = *expires_in_;
    if (answer_user_id_) answer["userId"] = user;
    out = SimResponse::json(200, json::dump(answer));
  }
  // Set on refusals as well as on successes.
  out.delay = slow_;
  return out;
}

// Counted before the token is checked, so refused requests show in me_count too. A user with no
// profile set gets an object holding just the id.
SimResponse SimAuth::on_me(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  ++mes_;
  auto auth = r.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth || !auth->starts_with(kBearer)) return error_answer(401, "NO_TOKEN");
  auto it = access_users_.find(std::string(auth->substr(kBearer.size())));
  if (it == access_users_.end()) return error_answer(401, "INVALID_TOKEN");
  auto profile = profiles_.find(it->second);
  json::Json body = profile != profiles_.end() ? profile->second : json::Json{{"id", it->second}};
  return SimResponse::json(200, json::dump(body));
}

// Drops only the access token presented; the user's refresh tokens and other access tokens stay
// valid. Repeating the logout with the same token gets 401 and adds no second entry.
SimResponse SimAuth::on_logout(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  auto auth = r.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth || !auth->starts_with(kBearer)) return error_answer(401, "NO_TOKEN");
  std::string token(auth->substr(kBearer.size()));
  auto it = access_users_.find(token);
  if (it == access_users_.end()) return error_answer(401, "INVALID_TOKEN");
  // Recorded before the erase, which makes `it` invalid.
  logged_out_.push_back(it->second);
  access_users_.erase(it);
  SimResponse out;
  out.status = 204;
  return out;
}

std::vector<std::string> SimAuth::logged_out() const {
  std::lock_guard lock(mutex_);
  return logged_out_;
}

}  // namespace q7::test

/*
 * Plays the browser half of a desktop sign-in for tests. A start request stores its PKCE challenge
 * under a new ticket and redirects back with that ticket; an exchange request trades the ticket
 * and its verifier for tokens from the shared `SimAuth`. The route handlers capture `this`, so the
 * object must outlive the node's use of them. One mutex guards the user, error, config, tickets
 * and start log, which setters and handlers share. Setters affect only later starts, since a
 * ticket carries its own copy of the user.
 */
#include "support/sim_web_login.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace q7::test {

namespace json = kernel::json;

namespace {

// Percent-encodes byte by byte, so UTF-8 text comes out as one escape per byte and a space becomes
// "%20", not '+'. The loop reads unsigned chars because a negative value would index outside kHex.
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The two halves of the byte each pick a hex digit: ':' is 0x3A, so 3 and 10 give "%3A".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

SimResponse sim_web_login_refusal(std::uint16_t status, std::string_view message) {
  return SimResponse::json(status, json::dump({{"message", std::string(message)}, {"success", false}}));
}

}  // namespace

std::string SimWebLogin::challenge_of(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock also writes a terminating NUL, so
  // 45 of the 64 bytes are used. `n` excludes the NUL. Dropping the single '=' leaves 43
  // characters.
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // PKCE compares base64url text, so the two characters that differ from plain base64 are swapped.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

SimWebLogin::SimWebLogin(SimNode& node, SimAuth& auth) : node_(node), auth_(auth) {
  config_body_ = json::dump({{"auth", {{"apple", {{"enabled", true}}}, {"google", {{"enabled", true}}}}}});
  node_.on("GET", "/auth/{provider}/desktop/redirect",
           [this](const SimRequest& r) { return on_start(r, r.params.at("provider")); });
  // The "sso:" prefix keeps an SSO id such as "google" apart from the provider of the same name.
  node_.on("GET", "/v1/public/sso/{id}/start",
           [this](const SimRequest& r) { return on_start(r, "sso:" + r.params.at("id")); });
  node_.on("POST", "/auth/{provider}/desktop/exchange",
           [this](const SimRequest& r) { return on_exchange(r, r.params.at("provider")); });
  // This path names no id, so the handler gets the bare prefix, which is also what on_start stores
  // in every SSO ticket.
  node_.on("POST", "/v1/public/sso/desktop/exchange", [this](const SimRequest& r) { return on_exchange(r, "sso:"); });
  node_.on("GET", "/v1/instance-config", [this](const SimRequest&) {
    std::lock_guard lock(mutex_);
    ++config_count_;
    return SimResponse::json(config_status_, config_body_);
  });
}

void SimWebLogin::set_user(SimWebUser user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

// The error stays in force for each later start until it is set to nullopt. A description without
// an error is never sent.
void SimWebLogin::set_error(std::optional<std::string> error, std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  error_description_ = std::move(description);
}

void SimWebLogin::set_instance_config(std::uint16_t status, std::string body) {
  std::lock_guard lock(mutex_);
  config_status_ = status;
  config_body_ = std::move(body);
}

// A missing "webSignIn" leaves the current settings alone. The type checks all run before the
// first setter, so a seed they reject changes nothing. A "userId" without "twoFactorCode" also
// clears an earlier second factor.
void SimWebLogin::load_seed(const json::Json& seed) {
  const json::Json* web = json::find(seed, "webSignIn");
  if (web == nullptr) return;
  if (!web->is_object()) throw std::invalid_argument("\"webSignIn\" must be an object");
  if (const json::Json* user = json::find(*web, "userId")) {
    if (!user->is_string()) throw std::invalid_argument("\"webSignIn\".\"userId\" must be a string");
    SimWebUser u{user->get<std::string>(), std::nullopt};
    if (const json::Json* code = json::find(*web, "twoFactorCode")) {
      if (!code->is_string()) throw std::invalid_argument("\"webSignIn\".\"twoFactorCode\" must be a string");
      u.two_factor_code = code->get<std::string>();
    }
    set_user(std::move(u));
  }
  if (const json::Json* config = json::find(*web, "instanceConfig")) set_instance_config(200, json::dump(*config));
}

std::vector<SimWebStart> SimWebLogin::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::size_t SimWebLogin::instance_config_count() const {
  std::lock_guard lock(mutex_);
  return config_count_;
}

SimResponse SimWebLogin::on_start(const SimRequest& r, std::string provider) {
  auto redirect = r.query_value("redirect_uri");
  auto state = r.query_value("client_state");
  auto challenge = r.query_value("code_challenge");
  // An absent method compares unequal to "S256", so it is refused as well. Refused starts return
  // before the lock and are not logged in starts_.
  if (!redirect || !state || !challenge || r.query_value("code_challenge_method") != "S256") {
    return sim_web_login_refusal(400, "redirect_uri, client_state and an S256 code_challenge are required");
  }
  if (provider.starts_with("sso:") && r.query_value("client") != "desktop") return sim_web_login_refusal(400, "client");

  std::lock_guard lock(mutex_);
  std::string query;
  SimWebStart start{provider, *redirect, *state, r.query_value("ref"), {}};
  if (error_) {
    query = "error=" + encode(*error_);
    if (error_description_) query += "&error_description=" + encode(*error_description_);
  } else {
    // The first ticket is "ticket-1". When an error is set no number is used up and the logged
    // start keeps an empty ticket.
    start.ticket = "ticket-" + std::to_string(++next_ticket_);
    // An SSO ticket is exchanged at one path for every provider id.
    tickets_[start.ticket] = Ticket{provider.starts_with("sso:") ? "sso:" : provider, *challenge, user_, false};
    query = "ticket=" + encode(start.ticket) + "&serverUrl=" + encode(node_.origin()) +
            "&userId=" + encode(user_.user_id);
  }
  // Added on both outcomes, so the client can match an error to its request too.
  query += "&client_state=" + encode(*state);
  starts_.push_back(std::move(start));
  SimResponse res;
  res.status = 302;
  res.headers.add("location", *redirect + "?" + query);
  return res;
}

SimResponse SimWebLogin::on_exchange(const SimRequest& r, std::string provider) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object()) return sim_web_login_refusal(400, "body");
  auto ticket = json::get_str(*body, "ticket");
  auto verifier = json::get_str(*body, "codeVerifier");
  if (!ticket || !verifier) return sim_web_login_refusal(400, "ticket and codeVerifier are required");

  std::lock_guard lock(mutex_);
  auto it = tickets_.find(std::string(*ticket));
  if (it == tickets_.end() || it->second.spent || it->second.provider != provider) {
    return sim_web_login_refusal(400, "unknown or used ticket");
  }
  Ticket& t = it->second;
  // A wrong verifier, a missing code or a wrong code returns without spending the ticket, so the
  // client can try again with the same one.
  if (challenge_of(*verifier) != t.challenge) return sim_web_login_refusal(400, "code verifier does not match");
  if (t.user.two_factor_code) {
    auto code = json::get_str(*body, "code");
    if (!code) return SimResponse::json(200, json::dump({{"requires2FA", true}, {"userId", t.user.user_id}}));
    if (*code != *t.user.two_factor_code) {
      return SimResponse::json(
          200, json::dump({{"message", "Invalid code"}, {"requires2FA", true}, {"userId", t.user.user_id}}));
    }
  }
  // Marked under the same lock as the check above, so two exchanges of one ticket cannot both
  // succeed.
  t.spent = true;
  SimTokens tokens = auth_.sign_in(t.user.user_id);
  return SimResponse::json(200, json::dump({{"expiresIn", 3600},
                                            {"refreshToken", tokens.refresh_token},
                                            {"success", true},
                                            {"token", tokens.access_token},
                                            {"userId", t.user.user_id}}));
}

}  // namespace q7::test

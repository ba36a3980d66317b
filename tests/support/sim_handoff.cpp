/*
 * Redeems one-time codes for token pairs over a single POST route. `issue`, `add` and `load_seed`
 * fill a table of live codes; `on_redeem` checks a request against it and, on success, gets the
 * pair from the auth object and moves the code to the spent table. One mutex guards the tables,
 * the switches and the recorded bodies, since the test and the node's thread both use them.
 */
#include "support/sim_handoff.h"

#include <stdexcept>

namespace q7::test {

namespace json = kernel::json;

namespace {

SimResponse message(std::uint16_t status, std::string_view text) {
  return SimResponse::json(status, json::dump({{"message", std::string(text)}}));
}

}  // namespace

SimHandoff::SimHandoff(SimNode& node, SimAuth& auth) : node_(node), auth_(auth) {
  node_.on("POST", "/v1/auth/handoff/redeem", [this](const SimRequest& r) { return on_redeem(r); });
}

std::string SimHandoff::issue(SimHandoffCode code) {
  std::lock_guard lock(mutex_);
  std::string id = "handoff-" + std::to_string(++issued_);
  codes_[id] = std::move(code);
  return id;
}

void SimHandoff::add(std::string code, SimHandoffCode entry) {
  std::lock_guard lock(mutex_);
  // Adding a code that was already spent does not revive it, because `on_redeem` looks in `spent_`
  // first.
  codes_[std::move(code)] = std::move(entry);
}

void SimHandoff::answer_status(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void SimHandoff::answer_without_token(bool on) {
  std::lock_guard lock(mutex_);
  without_token_ = on;
}

std::vector<json::Json> SimHandoff::redeem_bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

SimResponse SimHandoff::on_redeem(const SimRequest& r) {
  std::lock_guard lock(mutex_);
  json::Json body = json::parse(r.body).value_or(json::Json());
  // Recorded before any check, so refused redeems and bodies that are not JSON are listed too.
  bodies_.push_back(body);
  if (status_ != 0) return message(status_, "boom");

  std::string code(json::get_str(body, "code").value_or(""));
  if (spent_.contains(code)) return message(410, "HANDOFF_USED");
  auto it = codes_.find(code);
  if (it == codes_.end()) return message(404, "HANDOFF_INVALID");
  const SimHandoffCode& entry = it->second;
  if (entry.closed) return message(403, "ACCESS_CLOSED");
  if (entry.two_factor_code) {
    auto given = json::get_str(body, "twoFactorCode");
    if (!given) return SimResponse::json(200, json::dump({{"requires2FA", true}}));
    if (*given != *entry.two_factor_code) return message(400, "HANDOFF_2FA_WRONG");
  }
  // This answer leaves the code unspent, so it can be redeemed again once the switch is off.
  if (without_token_) return SimResponse::json(200, json::dump({{"userId", entry.user_id}}));

  // `entry` refers into `codes_`, so the user is read before the erase below.
  SimTokens t = auth_.sign_in(entry.user_id);
  spent_[code] = true;
  codes_.erase(it);
  return SimResponse::json(200, json::dump({{"accessToken", t.access_token},
                                            {"expiresIn", 3600},
                                            {"refreshToken", t.refresh_token},
                                            {"userId", t.user_id}}));
}

void SimHandoff::load_seed(const json::Json& seed) {
  const json::Json* list = json::find(seed, "handoffs");
  if (!list) return;
  if (!list->is_array()) throw std::invalid_argument("seed: \"handoffs\" is not an array");
  for (const json::Json& h : *list) {
    auto code = json::get_str(h, "code");
    auto user = json::get_str(h, "userId");
    if (!code || !user || user->empty()) throw std::invalid_argument("seed: a hand-off needs \"code\" and \"userId\"");
    SimHandoffCode entry;
    entry.user_id = std::string(*user);
    if (auto f = json::get_str(h, "twoFactorCode")) entry.two_factor_code = std::string(*f);
    entry.closed = json::get_bool(h, "closed").value_or(false);
    // `add` takes the lock itself, so it must not be held here; entries ahead of a malformed one
    // stay added.
    add(std::string(*code), std::move(entry));
  }
}

}  // namespace q7::test

/*
 * Asks the node for the offline sign-in terms of one login and merges them into the stored record.
 * `touched` starts a background task around `touch_and_refresh`, which goes on to
 * `refresh_offline_policy` only if the online stamp was made; that stamp limits how often the node
 * is asked. The record is read before the request to learn the login and again after it to decide
 * whether the answer still applies.
 */
#include "localapi/offline_policy.h"

#include "kernel/http_client.h"
#include "kernel/runtime.h"
#include "localapi/constants.h"
#include "session/offline_login.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace q7::localapi {

namespace json = kernel::json;

// The two parts are judged apart: an "hours" out of range also discards "ssoOnly", yet a good
// "serverTime" beside it is kept.
std::optional<PolicyValues> read_policy(const json::Json& body) {
  if (!body.is_object()) return std::nullopt;
  PolicyValues v;
  if (const json::Json* h = json::find(body, "hours")) {
    if (auto n = json::as_u64(*h); n && *n >= kPolicyMinHours && *n <= kPolicyMaxHours) {
      v.hours = static_cast<std::uint32_t>(*n);
      v.sso_only = json::get_bool(body, "ssoOnly");
    }
  }
  if (const json::Json* t = json::find(body, "serverTime")) {
    // The node sends milliseconds: 1700000000999 becomes 1700000000.
    if (auto ms = json::as_i64(*t)) v.server_time = *ms / 1000;
  }
  if (!v.hours && !v.server_time) return std::nullopt;
  return v;
}

kernel::Task<void> refresh_offline_policy(std::shared_ptr<session::SessionManager> sessions,
                                          kernel::Http http) {
  auto server = sessions->server();
  if (!server || *server == session::kLocalServer) co_return;
  auto read_record = [sessions, s = *server] { return sessions->offline_record(s); };
  auto record = co_await kernel::blocking(std::move(read_record));
  if (!record || record->login.empty()) co_return;
  const std::string login = record->login;

  auto client = http.client();
  if (!client) co_return;
  kernel::ClientRequest request;
  request.method = "GET";
  // Encoding keeps the login one query value: "a+b" goes out as "a%2Bb", where a bare plus could
  // be read as a space.
  request.url = *server + std::string(kOfflinePolicyPath) + "?email=" +
                boost::urls::encode(login, boost::urls::unreserved_chars);
  request.headers.add("x-ostrel-background", "1");
  request.total_timeout = kPolicyTimeout;
  auto answer = co_await client->send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  auto body = json::parse(answer->body);
  if (!body) co_return;
  auto policy = read_policy(*body);
  if (!policy) co_return;

  auto write = [sessions, s = *server, login, p = *policy] {
    // Read again: another sign-in may have replaced the record meanwhile.
    auto r = sessions->offline_record(s);
    if (!r || !session::offline_login::same_login(r->login, login)) return;
    // The flag is replaced together with the hours, so an answer with "hours" but no "ssoOnly"
    // clears the earlier flag.
    if (p.hours) {
      r->hours = p.hours;
      r->sso_only = p.sso_only;
    }
    // The stored time only moves forward: with 1000 stored, an answer of 900 changes nothing, and
    // neither does zero or a negative value.
    if (p.server_time && *p.server_time > 0 && (!r->server_time || *r->server_time < *p.server_time)) {
      r->server_time = p.server_time;
    }
    sessions->put_offline_record(s, *r);
  };
  co_await kernel::blocking(std::move(write));
}

kernel::Task<bool> touch_and_refresh(std::shared_ptr<session::SessionManager> sessions, kernel::Http http) {
  auto touch = [sessions] { return sessions->touch_online(); };
  bool stamped = co_await kernel::blocking(std::move(touch));
  if (!stamped) co_return false;
  co_await refresh_offline_policy(std::move(sessions), std::move(http));
  // Also true when the refresh got no usable answer.
  co_return true;
}

namespace {
// Takes its arguments by value because the task outlives the call that spawned it.
kernel::Task<void> touched_task(std::shared_ptr<session::SessionManager> sessions, kernel::Http http) {
  (void)co_await touch_and_refresh(std::move(sessions), std::move(http));
}
}  // namespace

void touched(const AppView& app, kernel::Executor ex) {
  kernel::spawn(std::move(ex), touched_task(app.sessions, app.http), "q7-offline-policy");
}

}  // namespace q7::localapi

/*
 * Signs the user in through the system browser with a PKCE flow. Starting one makes a verifier and
 * a random client state, keeps them in the store behind `app->oauth` and hands out the node's
 * sign-in URL. The callback finds that stored entry by its client state, saves the ticket in it
 * and has it exchanged for tokens, which the session manager adopts before a local session is
 * opened. Outcomes are written into the stored entry, not returned, so the status route and the
 * second-factor route read them from there. The provider listing stands apart and touches no
 * sign-in state.
 */
#include "localapi/web_sign_in.h"

#include "kernel/http_client.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "localapi/constants.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "session/db.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "session/tokens.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <map>

namespace q7::localapi::oauth {

namespace json = kernel::json;
using kernel::HttpResponse;
using localapi::AppView;
using localapi::json_response;

namespace {

// Marks a provider string as single sign-on; what follows it is the provider id, so "sso:acme"
// carries the id "acme".
constexpr std::string_view kSsoPrefix = "sso:";

// The string must be longer than the prefix: a bare "sso:" has no id and counts as an ordinary
// provider name.
bool is_sso(std::string_view provider) {
  return provider.size() > kSsoPrefix.size() && provider.starts_with(kSsoPrefix);
}

// Runs the check on the blocking pool. The job holds its own copies of `app` and `headers`, so it
// depends on nothing of the caller's while it runs, and it is a named local moved in, as elsewhere
// in this program, not a lambda written inside the `co_await`.
kernel::Task<bool> may_sign_in(std::shared_ptr<const AppView> app, const kernel::Headers& headers) {
  auto job = [app, headers] { return app->may_sign_in(headers); };
  co_return co_await kernel::blocking(std::move(job));
}

// The standard refusal of a query that lacks a required key.
HttpResponse missing_query_key(std::string_view key) {
  HttpResponse res;
  res.status = 400;
  res.headers.add("content-type", "text/plain; charset=utf-8");
  res.body = fmt::format("Failed to deserialize query string: missing field `{}`", key);
  return res;
}

// Moves the value out and leaves the key in the map with a moved-from string, so a key should be
// taken once. An absent key gives nullopt, while a key present without text gives an empty string;
// callers that treat both alike test for that themselves.
std::optional<std::string> take(std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::move(it->second);
}

// Accepts "ref" whatever the provider is; `start_handler` drops it where it does not apply.
std::expected<StartQuery, HttpResponse> read_start_query(std::string_view target) {
  static constexpr localapi::QueryField kFields[] = {{"serverUrl", localapi::QueryKind::String},
                                                     {"nativeCallback", localapi::QueryKind::Bool},
                                                     {"ref", localapi::QueryKind::String}};
  auto values = localapi::read_query(target, kFields);
  if (!values) return std::unexpected(std::move(values.error()));
  StartQuery q;
  q.server_url = take(*values, "serverUrl");
  // Comparing with an engaged optional makes an absent key false without a separate test.
  q.native_callback = take(*values, "nativeCallback") == std::optional<std::string>("true");
  q.ref = take(*values, "ref");
  return q;
}

// The length is counted in bytes, and an empty ref passes. A ref that fails does not stop the
// sign-in: `start` leaves it out of the URL.
bool ref_ok(std::string_view ref) {
  if (ref.size() > localapi::kAppleRefMaxBytes) return false;
  for (char c : ref) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A null document makes `providers_of` report each known name as disabled, so the caller gets the
// same shape as from a real answer.
HttpResponse all_disabled() {
  return json_response(200, providers_of(json::Json()));
}

HttpResponse bad_gateway() {
  return localapi::empty_refusal(502);
}

// A malformed query is answered before the permission check, so that check costs a blocking job
// just for requests that could go on. `request` is held by reference across the wait and must
// outlive the task.
kernel::Task<HttpResponse> start_handler(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request,
                                         std::string provider) {
  auto query = read_start_query(request.target);
  if (!query) co_return std::move(query.error());
  if (!co_await may_sign_in(app, request.headers)) co_return localapi::sign_in_denied();
  if (provider != "apple") query->ref.reset();
  co_return start(*app, *query, std::move(provider));
}

}  // namespace

// Gives 2n hex digits by joining UUIDs without their dashes, 32 digits apiece. For n = 32 two
// UUIDs give exactly 64; for n = 20 two give 64 and the end is cut to 40. The extra 32 in the
// reserve covers that overshoot.
std::string random_hex(std::size_t n) {
  std::string out;
  out.reserve(2 * n + 32);
  while (out.size() < 2 * n) {
    for (char c : kernel::new_uuid_v4()) {
      if (c != '-') out.push_back(c);
    }
  }
  out.resize(2 * n);
  return out;
}

// The PKCE "S256" challenge: SHA-256 of the verifier in base64url without padding. The 32 bytes
// are 256 bits, that is 42 groups of six and 4 bits over, so the result has 43 characters.
std::string s256(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : digest) {
    // `bits` is not cleared between bytes. At most 4 bits wait when a byte comes in, so no more
    // than the low 12 matter, and older ones fall off the top of the unsigned value or are masked
    // away. Bytes FF 00 give 63 ("_") with 2 bits left, then 48 ("w") with 4 left.
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // The bits left over are moved to the top of a six-bit group and filled with zeros; for a
  // SHA-256 digest that is 4 bits shifted left by 2.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

// Each character allowed here is also kept as it is by `form_encode`, so an accepted id appears
// unchanged in the start URL.
bool sso_id_ok(std::string_view id) {
  if (id.empty() || id.size() > localapi::kSsoIdMaxBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Builds the answer from the fixed list of names and not from the document's keys: providers the
// list lacks are dropped, and a listed one that is missing or not an object comes out as disabled.
// Nothing else of the node's document gets through.
json::Json providers_of(const json::Json& document) {
  const json::Json* auth = document.is_object() ? json::find(document, "auth") : nullptr;
  json::Json out = json::Json::object();
  for (std::string_view name : localapi::kProviderNames) {
    bool enabled = false;
    if (auth && auth->is_object()) {
      const json::Json* entry = json::find(*auth, name);
      if (entry && entry->is_object()) enabled = json::get_bool(*entry, "enabled").value_or(false);
    }
    out[std::string(name)] = {{"enabled", enabled}};
  }
  return {{"auth", std::move(out)}};
}

// Encodes byte by byte in the form style, so UTF-8 text becomes one escape per byte: "a b/é" gives
// "a+b%2F%C3%A9". A space becomes "+", which suits query values but not path segments.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Must be unsigned: with a signed char, bytes from 0x80 up would be negative and `c >> 4` would
  // index before the table.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// SSO providers share one path without their id; the others have the name in it, as in
// "/auth/google/desktop/exchange".
std::string exchange_path(std::string_view provider) {
  if (is_sso(provider)) return std::string(localapi::kSsoExchangePath);
  return fmt::format("/auth/{}/desktop/exchange", provider);
}

// `fmt::runtime` skips the compile-time format check, so the page template has to be a valid
// format string with one argument: literal braces, as in CSS, must be doubled or formatting
// throws.
HttpResponse page(bool success) {
  HttpResponse res;
  res.status = success ? 200 : 400;
  res.headers.add("content-type", "text/html; charset=utf-8");
  res.body = fmt::format(fmt::runtime(localapi::kResultPage),
                         success ? localapi::kSignedInPageText : localapi::kFailedPageText);
  return res;
}

// Sends nothing over the network: it prepares the URL and stores the sign-in. A named server that
// `normalize_server` rejects is not an error; the current server is used in its place.
HttpResponse start(const AppView& app, const StartQuery& query, std::string provider) {
  std::optional<std::string> server;
  if (query.server_url) server = session::normalize_server(*query.server_url);
  if (!server) server = app.sessions->server();
  // The serverless account has no node whose provider page the browser could open.
  if (!server || *server == session::kLocalServer) {
    return json_response(400, {{"message", std::string(localapi::kNoServerText)}});
  }

  std::string redirect = query.native_callback
                             ? std::string(localapi::kNativeCallback)
                             : fmt::format(fmt::runtime(localapi::kLoopbackCallback), app.port);
  // The verifier has 64 characters, within the 43 to 128 that PKCE allows. It stays in the stored
  // session while the URL carries just its hash, so a ticket seen in the browser is not enough to
  // complete the exchange.
  std::string verifier = random_hex(32);
  std::string client_state = random_hex(16);
  std::string challenge = s256(verifier);

  std::string url;
  if (is_sso(provider)) {
    // The challenge goes in unencoded because its alphabet has no character that needs escaping.
    // The id stands in the path, where a "+" for a space would be wrong; `sso_id_ok` has already
    // ruled spaces out for ids from `sso_start`.
    url = fmt::format(
        "{}/v1/public/sso/{}/start?client=desktop&redirect_uri={}&client_state={}&code_challenge={}"
        "&code_challenge_method=S256",
        *server, form_encode(std::string_view(provider).substr(kSsoPrefix.size())), form_encode(redirect),
        form_encode(client_state), challenge);
  } else {
    // The provider goes into the path as it is; the handlers here reach this branch with the fixed
    // names "google" and "apple".
    url = fmt::format("{}/auth/{}/desktop/redirect?redirect_uri={}&client_state={}&code_challenge={}"
                      "&code_challenge_method=S256",
                      *server, provider, form_encode(redirect), form_encode(client_state), challenge);
  }
  // Has to stay above the move of `provider` into the session below, which leaves the string
  // unspecified.
  if (provider == "apple" && query.ref && ref_ok(*query.ref)) url += "&ref=" + form_encode(*query.ref);

  Session session;
  session.server = *server;
  session.provider = std::move(provider);
  session.verifier = std::move(verifier);
  session.started = app.oauth->now();
  // Stored before the URL is handed out, so the callback can find the entry however soon the
  // browser returns.
  app.oauth->put(client_state, std::move(session));

  return json_response(200, {{"clientState", client_state}, {"loopbackCallbackUrl", redirect}, {"url", url}});
}

// Serves both passes: `callback` calls it without a code, `confirm_2fa` with one. It returns
// nothing, so a caller reads the stored session again to learn the outcome. The key and code are
// taken by value because they are needed after the waits.
kernel::Task<void> exchange(std::shared_ptr<const AppView> app, std::string client_state,
                            std::optional<std::string> code) {
  auto session = app->oauth->get(client_state);
  if (!session) co_return;
  // Looks the session up by its key at each write, so no reference into the store is held across a
  // wait.
  auto record = [&](const std::function<void(Session&)>& change) { app->oauth->update(client_state, change); };

  // The three keys are always sent, with null for what is absent: a first pass after a callback
  // with a ticket has a null "code" and the ticket as text.
  json::Json body = {{"code", code ? json::Json(*code) : json::Json(nullptr)},
                     {"codeVerifier", session->verifier},
                     {"ticket", session->ticket ? json::Json(*session->ticket) : json::Json(nullptr)}};
  kernel::ClientRequest request;
  request.method = "POST";
  request.url = session->server + exchange_path(session->provider);
  request.headers.add("content-type", "application/json");
  request.body = json::dump(body);
  request.total_timeout = localapi::kExchangeTimeout;

  // Starts out as a "not sent" error, so having no HTTP client takes the same path below as a
  // failed send.
  std::expected<kernel::ClientResponse, kernel::ClientError> answer =
      std::unexpected(kernel::ClientError{kernel::ClientErrorKind::NotSent, false, 0, "no HTTP client"});
  if (auto client = app->http.client()) answer = co_await client->send(std::move(request));
  if (!answer) {
    // A node that answered with a head we cannot read is there: the sign-in failed, the network did not.
    if (answer.error().kind == kernel::ClientErrorKind::BadAnswer) {
      log::warn(localapi::kLogTarget, "ответ узла на обмен кода входа не читается");
      record([](Session& s) { exchange_refused(s, session::kUnreadableAnswer); });
      co_return;
    }
    // Only this branch counts against the network state; an unreadable answer has already returned
    // above.
    co_await app->net.report_failure();
    record([&](Session& s) { exchange_not_sent(s, answer.error().message); });
    co_return;
  }
  // The HTTP status is not looked at: the JSON alone decides. A body that does not parse becomes
  // null. Whatever the node said, it did answer, so the network is reported as working even when
  // the sign-in is then refused.
  json::Json value = json::parse(answer->body).value_or(json::Json());
  app->net.report_success();

  // Tested before the token, since an answer asking for a second factor may come without one and
  // would otherwise be recorded as a refusal.
  if (json::get_bool(value, "requires2FA") == std::optional<bool>(true)) {
    record([](Session& s) { two_factor_required(s); });
    co_return;
  }
  auto token = json::get_str(value, "token");
  // Both a non-empty token and "success": true are required; a token alone is treated as a
  // refusal.
  if (!(token && !token->empty() && json::get_bool(value, "success") == std::optional<bool>(true))) {
    std::string message(json::get_str(value, "message").value_or(""));
    record([&](Session& s) { exchange_refused(s, message); });
    co_return;
  }

  session::Tokens tokens;
  tokens.access_token = std::string(*token);
  if (auto r = json::get_str(value, "refreshToken")) tokens.refresh_token = std::string(*r);
  tokens.expires_in = json::get_i64(value, "expiresIn");
  if (auto u = json::get_str(value, "userId")) tokens.user_id = std::string(*u);
  // This is the id as the exchange answer gave it. `fill_user_id` below does not change this copy,
  // so `signed_in` may be given none.
  std::optional<std::string> user_id = tokens.user_id;

  // Captures copies, so the job on the blocking pool does not reach into this coroutine's locals.
  auto adopt = [sessions = app->sessions, server = session->server, tokens] {
    return sessions->adopt(server, std::nullopt, tokens);
  };
  auto adopted = co_await kernel::blocking(std::move(adopt));
  // Without a stored account no local session is opened; the sign-in ends here with the storage
  // error's text.
  if (!adopted) {
    std::string text = adopted.error().message();
    record([&](Session& s) { account_not_stored(s, text); });
    co_return;
  }
  if (auto server = app->sessions->server()) co_await app->sessions->fill_user_id(*server);
  // Opened after the account is adopted. If none comes back, the sign-in is still recorded as
  // done, with an empty local session.
  auto open = [sessions = app->sessions] { return sessions->open_local_session(); };
  std::optional<std::string> local_session = co_await kernel::blocking(std::move(open));
  record([&](Session& s) { signed_in(s, user_id, local_session); });
  // The account watcher takes up the newly active account (its local store and sync).
  app->poke_account();
}

kernel::Task<HttpResponse> google_start(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  co_return co_await start_handler(std::move(app), request, "google");
}

kernel::Task<HttpResponse> apple_start(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  co_return co_await start_handler(std::move(app), request, "apple");
}

// Reads its own query because "providerId" is required here and "ref" is not known. A missing key
// is refused before the permission check, a badly formed id after it.
kernel::Task<HttpResponse> sso_start(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  static constexpr localapi::QueryField kFields[] = {{"providerId", localapi::QueryKind::String},
                                                     {"serverUrl", localapi::QueryKind::String},
                                                     {"nativeCallback", localapi::QueryKind::Bool}};
  auto values = localapi::read_query(request.target, kFields);
  if (!values) co_return std::move(values.error());
  auto id = take(*values, "providerId");
  if (!id) co_return missing_query_key("providerId");
  if (!co_await may_sign_in(app, request.headers)) co_return localapi::sign_in_denied();

  // Trimmed before the check, so " acme " is accepted and starts as "sso:acme".
  std::string trimmed(kernel::text::trim_white(*id));
  if (!sso_id_ok(trimmed)) co_return json_response(400, {{"message", "providerId"}});
  StartQuery query;
  query.server_url = take(*values, "serverUrl");
  query.native_callback = take(*values, "nativeCallback") == std::optional<std::string>("true");
  co_return start(*app, query, std::string(kSsoPrefix) + trimmed);
}

kernel::Task<HttpResponse> instance_config(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  auto query = localapi::read_server_query(request.target);
  if (!query) co_return std::move(query.error());

  std::optional<std::string> server;
  if (query->server_url && !kernel::text::trim_white(*query->server_url).empty()) {
    server = session::normalize_server(*query->server_url);
  }
  // Taken before the fallback, after which `server` no longer tells whether the caller chose it. A
  // blank or rejected "serverUrl" counts as not named.
  bool named = server.has_value();
  if (!server) server = app->sessions->server();
  if (!server || *server == session::kLocalServer) co_return all_disabled();

  // A node the caller names is asked only for a stored account or for a caller who may sign in: no web
  // page may use the program to probe addresses of the user's network.
  if (named && *server != app->sessions->server()) {
    // The permission is asked first and the stored accounts are searched only if it is denied. The
    // address is compared exactly, in its normalized form. With no database the answer is no, and
    // a refused caller gets the ordinary 200 listing with everything disabled.
    auto allowed = [app, headers = request.headers, server = *server] {
      if (app->may_sign_in(headers)) return true;
      if (!app->sessions->db()) return false;
      for (const auto& account : app->sessions->db()->accounts()) {
        if (account.server_url == server) return true;
      }
      return false;
    };
    if (!co_await kernel::blocking(std::move(allowed))) co_return all_disabled();
  }

  auto client = app->http.client();
  if (!client) co_return bad_gateway();
  kernel::ClientRequest req;
  req.method = "GET";
  req.url = *server + std::string(localapi::kInstanceConfigPath);
  req.headers.add("accept", "application/json");
  req.total_timeout = localapi::kProvidersTimeout;
  // `open` hands over the head with the body still to be read, so a bad status or an oversized
  // declared length is turned down before the body is fetched.
  auto answer = co_await client->open(std::move(req));
  if (!answer) {
    log::info(localapi::kLogTarget, std::string(localapi::kProvidersNotFetched),
              {{"error", answer.error().message}});
    co_return bad_gateway();
  }
  std::optional<std::uint64_t> declared;
  if (auto length = answer->headers.get("content-length")) {
    std::string_view digits = kernel::text::trim_ascii(*length);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Counts only when the whole value is a number in range: "12abc" stops early and an overflow
    // sets `ec`, and both are treated as no declared length.
    if (ec == std::errc() && end == digits.data() + digits.size()) declared = n;
  }
  // A declared length equal to the limit passes. The log entry gives the status even when the
  // length was the reason, so a 200 there points to the size.
  if (answer->status < 200 || answer->status > 299 ||
      (declared && *declared > localapi::kProvidersBodyLimit)) {
    log::info(localapi::kLogTarget, std::string(localapi::kProvidersNotFetched),
              {{"status", std::to_string(answer->status)}});
    co_return bad_gateway();
  }
  if (!answer->body) co_return bad_gateway();
  // The limit is applied again while reading, because the declared length may be absent or
  // unusable.
  auto bytes = co_await kernel::read_all(*answer->body, localapi::kProvidersBodyLimit);
  if (!bytes) co_return bad_gateway();
  auto document = json::parse(*bytes);
  if (!document) co_return bad_gateway();
  co_return json_response(200, providers_of(*document));
}

// Reached by the browser on its way back, so it answers with a page and does not ask
// `may_sign_in`; what ties the request to this program is a client state that `start` stored. The
// checks run in order: known state, provider error, matching server.
kernel::Task<HttpResponse> callback(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  static constexpr localapi::QueryField kFields[] = {
      {"ticket", localapi::QueryKind::String},    {"client_state", localapi::QueryKind::String},
      {"serverUrl", localapi::QueryKind::String}, {"userId", localapi::QueryKind::String},
      {"error", localapi::QueryKind::String},     {"error_description", localapi::QueryKind::String}};
  auto values = localapi::read_query(request.target, kFields);
  if (!values) co_return std::move(values.error());

  std::string key = take(*values, "client_state").value_or("");
  auto session = app->oauth->get(key);
  if (!session) co_return page(false);

  // An empty "error" counts as none, and likewise an empty "serverUrl" below.
  if (auto error = take(*values, "error"); error && !error->empty()) {
    std::string description = take(*values, "error_description").value_or("");
    app->oauth->update(key, [&](Session& s) { provider_error(s, *error, description); });
    co_return page(false);
  }
  if (auto named = take(*values, "serverUrl"); named && !named->empty()) {
    // Normalized first, so that another spelling of the same address still matches the server the
    // sign-in began with.
    auto normalized = session::normalize_server(*named);
    if (!normalized || *normalized != session->server) {
      app->oauth->update(key, [](Session& s) { server_mismatch(s); });
      co_return page(false);
    }
  }
  auto ticket = take(*values, "ticket");
  auto user_id = take(*values, "userId");
  // Must come before `exchange`, which takes the ticket from the stored session and not from an
  // argument.
  app->oauth->update(key, [&](Session& s) { callback_accepted(s, ticket, user_id); });
  co_await exchange(app, key, std::nullopt);

  // Read again because `exchange` leaves its result in the store. Any state but Error shows the
  // success page, so a sign-in still waiting for its second factor does too.
  auto after = app->oauth->get(key);
  co_return page(after && after->state != State::Error);
}

kernel::Task<HttpResponse> status(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  static constexpr localapi::QueryField kFields[] = {{"clientState", localapi::QueryKind::String}};
  auto values = localapi::read_query(request.target, kFields);
  if (!values) co_return std::move(values.error());
  auto key = take(*values, "clientState");
  if (!key) co_return missing_query_key("clientState");
  if (!co_await may_sign_in(app, request.headers)) co_return localapi::sign_in_denied();
  // An unknown key has no refusal of its own here: the lookup's result goes to `status_json` as it
  // is.
  co_return json_response(200, status_json(*key, app->oauth->get(*key)));
}

// A well-formed, permitted request is answered with 200 even when the sign-in fails; the outcome
// is in the body.
kernel::Task<HttpResponse> confirm_2fa(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request) {
  static constexpr localapi::RecordField kFields[] = {{"clientState", localapi::FieldKind::String},
                                                      {"code", localapi::FieldKind::String}};
  auto body = localapi::read_record(request, kFields);
  if (!body) co_return std::move(body.error());
  if (!co_await may_sign_in(app, request.headers)) co_return localapi::sign_in_denied();

  std::string key((*body)["clientState"].get<std::string>());
  std::string code((*body)["code"].get<std::string>());
  auto session = app->oauth->get(key);
  // A code is passed on only while the sign-in waits for one, so one that is unknown, finished or
  // failed sends nothing to the node.
  if (!session || session->state != State::Requires2fa) {
    co_return json_response(
        200,
        {{"message", std::string(localapi::kNoTwoFactorText)}, {"requires2FA", false}, {"status", "ERROR"}});
  }
  co_await exchange(app, key, std::move(code));
  co_return json_response(200, status_json(key, app->oauth->get(key)));
}

// Answers 501 without looking at the request.
kernel::Task<HttpResponse> apple_native(std::shared_ptr<const AppView>, const kernel::HttpRequest&) {
  co_return json_response(501, {{"message", std::string(localapi::kAppleNativeText)}, {"status", "ERROR"}});
}

}  // namespace q7::localapi::oauth

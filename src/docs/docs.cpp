/*
 * Maps the editor and attachment paths to their operations and turns the outcomes into HTTP
 * answers. router builds one shared Docs, and the handlers that need it each hold a pointer to it,
 * so the requests and the background sweep work on the same sessions, node client and store. Ids
 * and the queries parsed here are checked first and refused with a plain-text 400; later refusals
 * made here are JSON with an error code. Listing and resolving conflicts is done here through the
 * store, while the helpers for servers, sessions and node calls serve the other operations.
 */
#include "docs/docs.h"

#include "docs/constants.h"
#include "kernel/bearer.h"
#include "kernel/log.h"
#include "kernel/target.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

namespace q7::docs {

using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::json_response;
using kernel::PathParams;
using kernel::RequestCtx;
using kernel::Task;
using kernel::json::Json;

namespace {

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view trim_slashes_end(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The extractors' refusals, before any handler runs.
HttpResponse bad_id() { return kernel::text_response(400, "Invalid URL: the id is not a UUID"); }
HttpResponse bad_query() { return kernel::text_response(400, "Failed to deserialize query string"); }

}  // namespace

// The code is a fixed word for the client to branch on, not a message for the user: failure(404,
// "CONFLICT_GONE") has the body {"error":"CONFLICT_GONE"}.
HttpResponse failure(std::uint16_t status, std::string_view code) {
  Json body = Json::object();
  body["error"] = std::string(code);
  return json_response(status, kernel::json::dump(body));
}

// With the replace handler, bytes that are not valid UTF-8, for instance in a display name, come
// out as U+FFFD; the default handler would throw and the answer would be lost. The ordered type
// keeps the keys in the order they were added.
HttpResponse json_answer(const nlohmann::ordered_json& body) {
  return json_response(200, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

HttpResponse json_answer(const Json& body) { return json_response(200, kernel::json::dump(body)); }

std::optional<std::string> server_of(const Program& program, const std::optional<std::string>& query_value) {
  std::optional<std::string> own = program.server_url();
  if (query_value && own) {
    std::string_view v = trim_slashes_end(kernel::text::trim_white(*query_value));
    if ((v.starts_with("http://") || v.starts_with("https://")) && node::same_server(v, *own)) return std::string(v);
  }
  return own;
}

// Compares by the strongest mark the session carries: the account scope if it has one, else the
// server address, and a session with neither belongs to whoever asks. A marked session does not
// belong while the current scope or server is unknown.
bool belongs_here(const Docs& docs, const EditorSession& session) {
  if (session.account) {
    std::optional<std::string> scope = docs.program.account_scope();
    return scope && *scope == *session.account;
  }
  if (!session.server_url) return true;
  std::optional<std::string> server = docs.program.server_url();
  return server && *server == *session.server_url;
}

// Not the opposite of belongs_here: it is true only when both sides are known and differ. For a
// session marked with an account while nobody is signed in, both functions return false, so code
// that acts on foreign sessions leaves it alone. A session without marks is never foreign.
bool is_foreign(const Docs& docs, const EditorSession& session) {
  if (session.account) {
    std::optional<std::string> scope = docs.program.account_scope();
    return scope && *scope != *session.account;
  }
  if (!session.server_url) return false;
  std::optional<std::string> server = docs.program.server_url();
  return server && *server != *session.server_url;
}

Json session_entry(const EditorSession& session) {
  Json out = Json::object();
  out["attachmentId"] = session.attachment_id;
  out["openedAt"] = session.opened_at;
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so this text is for
  // showing and may differ from the real path.
  out["path"] = kernel::text::lossy_utf8(session.path.string());
  out["serverUrl"] = session.server_url ? Json(*session.server_url) : Json(nullptr);
  out["unsaved"] = session.has_unsaved_changes();
  return out;
}

// Collects the current server, bearer, network state and account scope for one JSON request to the
// node. The strings are taken by value and survive the suspensions, but docs is only a reference:
// the caller must keep it alive until the task ends.
Task<std::optional<Json>> node_json(const Docs& docs, std::string path, std::string key) {
  std::optional<std::string> server = docs.program.server_url();
  std::optional<kernel::Bearer> bearer = co_await docs.program.bearer();
  const bool online = docs.program.online();
  std::optional<std::string> scope = docs.program.account_scope();
  co_return co_await docs.node.json(std::move(server), std::move(bearer), online, std::move(scope), std::move(path),
                                    std::move(key));
}

// Decodes the query into a map. A name listed in single may occur once, and a repeat makes the
// whole query invalid (none); for other names the last value wins. An empty map is a valid result,
// so callers must check for required names themselves.
std::optional<std::map<std::string, std::string>> read_query(std::string_view target,
                                                             std::initializer_list<std::string_view> single) {
  std::map<std::string, std::string> out;
  const kernel::Target parts(target);
  for (const kernel::Target::Param& param : parts.params()) {
    // A piece with neither name nor value is skipped, while a name without a value is kept with an
    // empty string.
    if (param.name.empty() && !param.value) continue;
    std::string key = kernel::text::percent_decode(param.name, kernel::text::Plus::Space);
    std::string value =
        param.value ? kernel::text::percent_decode(*param.value, kernel::text::Plus::Space) : std::string();
    // The check runs on the decoded name, so "action=copy&%61ction=server" counts as a repeat and
    // is refused instead of one of the two choices silently winning.
    if (std::find(single.begin(), single.end(), key) != single.end() && out.contains(key)) return std::nullopt;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

// Matches the whole word after lowering ASCII letters: "MINE" becomes "mine" and gives Overwrite.
// Hyphen and underscore are not interchangeable, so each accepted spelling needs its own row. An
// unknown word gives none, never a default, since a wrong guess could discard one side's content.
std::optional<content_store::ConflictAction> parse_action(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = kernel::text::ascii_lower(c);
  using A = content_store::ConflictAction;
  struct Row {
    std::string_view word;
    A action;
  };
  static constexpr Row kWords[] = {
      {"mine", A::Overwrite},       {"overwrite", A::Overwrite},  {"keep_mine", A::Overwrite},
      {"keep-local", A::Overwrite}, {"keep_local", A::Overwrite}, {"replace_server", A::Overwrite},
      {"copy", A::Copy},            {"keep_copy", A::Copy},       {"keep-both", A::Copy},
      {"keep_both", A::Copy},       {"save-copy", A::Copy},       {"server", A::Server},
      {"theirs", A::Server},        {"use_server", A::Server},    {"keep_server", A::Server},
      {"keep-server", A::Server},   {"discard_local", A::Server},
  };
  for (const Row& r : kWords) {
    if (r.word == lower) return r.action;
  }
  return std::nullopt;
}

Task<HttpResponse> conflicts(std::shared_ptr<Docs> docs) {
  content_store::ConflictsResult list = co_await docs->store->conflicts();
  // Not an empty list: that would tell the user no conflict waits while one may.
  if (!list) {
    log::warn(kDocsLog, "список конфликтов не прочитан", {{"e", list.error().what()}});
    co_return failure(503, "CONFLICTS_UNAVAILABLE");
  }
  // Created as an array so that no conflicts gives "[]"; a default JSON value would be written as
  // "null".
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const content_store::Conflict& c : *list) body.push_back(content_store::conflict_json(c));
  co_return json_answer(body);
}

// The word is checked before the store is touched, so a bad one changes nothing. A conflict that
// no longer exists is answered with 404 and any other failed resolution with 409, which lets the
// client tell "already settled" from "still open". The store's own error text is not passed on.
Task<HttpResponse> resolve(std::shared_ptr<Docs> docs, std::string id, std::string action_word) {
  std::optional<content_store::ConflictAction> action = parse_action(action_word);
  if (!action) co_return failure(400, "BAD_ACTION");
  log::info(kDocsLog, "выбор в конфликте",
            {{"id", id}, {"action", std::string(content_store::action_name(*action))}});
  content_store::ResolveResult done = co_await docs->store->resolve_conflict(id, *action);
  if (!done) {
    co_return done.error().kind == content_store::ContentError::Kind::Gone ? failure(404, "CONFLICT_GONE")
                                                                           : failure(409, "RESOLVE_FAILED");
  }
  Json body = Json::object();
  // Both keys are present in each successful answer, null when the resolution made no copy.
  body["copyAttachmentId"] = done->copy_attachment_id ? Json(*done->copy_attachment_id) : Json(nullptr);
  body["copyName"] = done->copy_name ? Json(*done->copy_name) : Json(nullptr);
  co_return json_answer(body);
}

// Builds the shared state in order of need: the program first, because the data folder and the
// HTTP client come from it, then the node client and the saved sessions, and the move of them all
// into Docs last.
std::shared_ptr<Docs> make_docs(kernel::KernelCtx ctx, std::shared_ptr<content_store::ContentStore> store) {
  Program program(std::move(ctx));
  std::filesystem::path dir = program.data_dir();
  node::Node node(dir / kCacheFolder, program.http());
  Sessions sessions = Sessions::load(dir / kSessionsFile, dir / kCheckoutsFolder);
  // The values are matched to the fields of Docs by position, so a change in the order of its
  // fields must be repeated here. The clock goes in as the function now_ms itself, not as a
  // reading taken at start-up.
  return std::make_shared<Docs>(Docs{std::move(program),
                                     std::move(store),
                                     std::move(node),
                                     std::move(sessions),
                                     dir / kCheckoutsFolder,
                                     dir / kIncomingFolder,
                                     now_ms,
                                     {}});
}

namespace {

// The body as a stream, whatever form the caller handed it in.
kernel::BodyStreamPtr body_stream(const HttpRequest& req) {
  // A stream pointer that is null falls through and ends as an empty body, so the handlers get a
  // stream in each case and need no check for a missing one.
  if (const auto* stream = std::get_if<kernel::BodyStreamPtr>(&req.body); stream && *stream) return *stream;
  if (const auto* bytes = std::get_if<std::string>(&req.body)) return kernel::stream_from_bytes(*bytes);
  return kernel::stream_from_bytes(std::string());
}

// None means the target has no query part. The text is returned undecoded, for passing on as it
// came.
std::optional<std::string> raw_query(const HttpRequest& req) {
  const kernel::Target& parts = req.target_parts();
  if (!parts.has_query()) return std::nullopt;
  return std::string(parts.query());
}

// A handler for a route with an attachment id in the path.
template <class F>
kernel::Handler with_id(F f) {
  // The lambda is a coroutine: it reaches f through the closure, and req and params by reference,
  // so the stored handler and the request must stay alive until the task has finished.
  return [f](const HttpRequest& req, RequestCtx&, const PathParams& params) -> Task<HttpResponse> {
    // A missing parameter becomes "", which is no UUID and gets the same 400. The handler receives
    // the parsed id, not the text from the path.
    auto id = kernel::parse_uuid(params.get("id").value_or(""));
    if (!id) co_return bad_id();
    co_return co_await f(req, *id);
  };
}

// The same with the "serverUrl" query read first.
template <class F>
kernel::Handler with_id_server(F f) {
  return [f](const HttpRequest& req, RequestCtx&, const PathParams& params) -> Task<HttpResponse> {
    auto id = kernel::parse_uuid(params.get("id").value_or(""));
    if (!id) co_return bad_id();
    // Read after the id, so a request with both wrong is refused for its id. A repeated
    // "serverUrl" is refused, an absent one reaches the handler as none, and one without a value
    // as an empty string.
    auto query = read_query(req.target, {"serverUrl"});
    if (!query) co_return bad_query();
    std::optional<std::string> server;
    if (auto it = query->find("serverUrl"); it != query->end()) server = it->second;
    co_return co_await f(*id, std::move(server));
  };
}

}  // namespace

kernel::Router router(kernel::KernelCtx ctx, std::shared_ptr<content_store::ContentStore> store,
                      std::optional<kernel::Executor> sweeper) {
  std::shared_ptr<Docs> docs = make_docs(std::move(ctx), std::move(store));
  // Without an executor no background sweep is started; the sweep route below is registered either
  // way.
  if (sweeper) spawn_sweeper(*sweeper, docs);
  kernel::Router r;
  using kernel::BodyUse;
  using kernel::RouteOptions;
  r.route("GET", "/desktop/editors/sessions",
          [docs](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return co_await sessions(docs);
          });
  r.route("GET", "/desktop/editors/conflicts",
          [docs](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return co_await conflicts(docs);
          });
  r.route("POST", "/desktop/editors/{id}/checkout", with_id_server([docs](std::string id, std::optional<std::string> s) {
            return checkout(docs, std::move(id), std::move(s));
          }));
  r.route("DELETE", "/desktop/editors/{id}/checkout",
          with_id([docs](const HttpRequest&, std::string id) { return release(docs, std::move(id)); }));
  r.route("POST", "/desktop/editors/{id}/changed", with_id_server([docs](std::string id, std::optional<std::string> s) {
            return changed(docs, std::move(id), std::move(s));
          }));
  r.route("POST", "/desktop/editors/sweep",
          [docs](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return co_await sweep_route(docs);
          });
  r.route("GET", "/desktop/editors/{id}/on-server",
          with_id([docs](const HttpRequest&, std::string id) { return on_server(docs, std::move(id)); }));
  r.route("POST", "/desktop/editors/{id}/conflict/resolve",
          [docs](const HttpRequest& req, RequestCtx&, const PathParams& params) -> Task<HttpResponse> {
            auto id = kernel::parse_uuid(params.get("id").value_or(""));
            if (!id) co_return bad_id();
            auto query = read_query(req.target, {"action"});
            // The action is required. A missing or repeated one is refused here in plain text,
            // while an unknown word passes and is answered by resolve with BAD_ACTION.
            if (!query || !query->contains("action")) co_return bad_query();
            co_return co_await resolve(docs, *id, query->at("action"));
          });
  r.route("GET", "/v1/capabilities",
          [docs](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return co_await capabilities(docs);
          });
  r.route("GET", "/v1/me", [docs](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
    co_return co_await me(docs);
  });
  r.route("GET", "/v1/attachments/{id}/details",
          with_id([docs](const HttpRequest&, std::string id) { return details(docs, std::move(id)); }));
  r.route("GET", "/v1/attachments/{id}/content",
          with_id([docs](const HttpRequest&, std::string id) { return content(docs, std::move(id)); }));
  r.route("POST", "/v1/attachments/{id}/replace", with_id([docs](const HttpRequest& req, std::string id) -> Task<HttpResponse> {
            // The query is checked before the body is turned into a stream, so a bad one is
            // refused without reading the upload.
            auto expected = replace_query(req.target);
            if (!expected) co_return bad_query();
            co_return co_await replace(docs, std::move(id), *expected, req.headers, body_stream(req));
          }),
          RouteOptions{BodyUse::Stream, 0});
  r.route("GET", "/v1/items/tree/{id}",
          [docs](const HttpRequest& req, RequestCtx&, const PathParams& params) -> Task<HttpResponse> {
            // Unlike the attachment routes, the id is passed on as text without the UUID check,
            // together with the undecoded query.
            co_return co_await tree(docs, std::string(params.get("id").value_or("")), raw_query(req));
          });
  r.route("POST", "/v1/attachments",
          [docs](const HttpRequest& req, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return co_await upload(docs, req.headers, body_stream(req));
          },
          RouteOptions{BodyUse::Stream, 0});
  // Captures no state, so it answers even while the node is out of reach or no account is signed
  // in.
  r.route("GET", "/desktop/editors/health",
          [](const HttpRequest&, RequestCtx&, const PathParams&) -> Task<HttpResponse> {
            co_return kernel::text_response(200, "ok");
          });
  return r;
}

}  // namespace q7::docs

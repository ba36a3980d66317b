// The documents router: its shared state `Docs`, the one error answer of every document route, and
// the helpers the routes share (the server a request names, whether an editor session belongs to the
// signed-in account, a session's list entry, a node answer through the cache). Registered now: the
// health answer and the conflict list and resolution; the checkout, change and attachment routes
// join the same router.
#pragma once
#include "docs/host.h"
#include "docs/node.h"
#include "docs/store.h"
#include "kernel/router.h"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace q7::docs {

struct Docs {
  std::shared_ptr<host::Host> host;
  node::Node node;
  store::Sessions sessions;
  std::filesystem::path checkouts;
  std::filesystem::path incoming;
};

// Builds the state from the host (no folder made, no file written) and registers the routes.
kernel::Router router(std::shared_ptr<host::Host> host);
// The state alone (tests and the routes' own helpers).
std::shared_ptr<Docs> make_docs(std::shared_ptr<host::Host> host);

// `status` with {"error": code}.
kernel::HttpResponse failure(std::uint16_t status, std::string_view code);
// A JSON answer with status 200.
kernel::HttpResponse json_answer(const nlohmann::ordered_json& body);
kernel::HttpResponse json_answer(const kernel::json::Json& body);

// The server a request names in "serverUrl" when it is the host's own server (white space and
// trailing "/" cut, ASCII case ignored), else the host's server; a request never sends the token to
// a server of its choosing.
std::optional<std::string> server_of(const host::Host& host, const std::optional<std::string>& query_value);

// Whether an editor session belongs to the signed-in account.
bool belongs_here(const Docs& docs, const store::EditorSession& session);

// {"attachmentId", "openedAt", "path", "serverUrl", "unsaved"}.
kernel::json::Json session_entry(const store::EditorSession& session);

// A node answer for the path and cache key, with the host's server, token, reachability and scope.
kernel::Task<std::optional<kernel::json::Json>> node_json(const Docs& docs, std::string path, std::string key);

// The values of a query string, percent-decoded ("+" as a space). None when a key named in `single`
// appears twice.
std::optional<std::map<std::string, std::string>> read_query(std::string_view target,
                                                             std::initializer_list<std::string_view> single);

// The action words of a conflict resolution (ASCII case ignored).
std::optional<host::ConflictAction> parse_action(std::string_view word);

// The route handlers.
kernel::Task<kernel::HttpResponse> conflicts(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> resolve(std::shared_ptr<Docs> docs, std::string id, std::string action);

}  // namespace q7::docs

// The documents router: its shared state `Docs`, the one error answer of every document route, and
// the helpers the routes share (the server a request names, whether an editor session belongs to the
// signed-in account, a session's list entry, a node answer through the cache). One router holds
// every document route: the editor sessions (checkout, change, sweep, the node's copy), the conflict
// list and resolution, the capabilities and the profile, the attachment and item reads, the upload and
// replacement, and the health answer.
#pragma once
#include "docs/clock.h"
#include "docs/content_store.h"
#include "docs/editor_sessions.h"
#include "docs/node.h"
#include "docs/program.h"
#include "kernel/router.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace q7::docs {

struct Docs {
  Program program;
  std::shared_ptr<content_store::ContentStore> store;
  node::Node node;
  Sessions sessions;
  std::filesystem::path checkouts;
  std::filesystem::path incoming;
  // The wall clock of the sweep (Unix milliseconds); tests set their own.
  std::function<std::uint64_t()> clock = now_ms;
  // Runs between the snapshot and the second look at the file (tests only).
  std::function<void(const EditorSession&)> after_snapshot;
};

// Builds the state from the kernel context and the content store (no folder made, no file written)
// and registers the routes; called once at start-up. With an executor the background sweep runs on it.
kernel::Router router(kernel::KernelCtx ctx, std::shared_ptr<content_store::ContentStore> store,
                      std::optional<kernel::Executor> sweeper = std::nullopt);
// The state alone (tests and the routes' own helpers).
std::shared_ptr<Docs> make_docs(kernel::KernelCtx ctx, std::shared_ptr<content_store::ContentStore> store);

// `status` with {"error": code}.
kernel::HttpResponse failure(std::uint16_t status, std::string_view code);
// A JSON answer with status 200.
kernel::HttpResponse json_answer(const nlohmann::ordered_json& body);
kernel::HttpResponse json_answer(const kernel::json::Json& body);

// The server a request names in "serverUrl" when it is the program's own server (white space and
// trailing "/" cut, ASCII case ignored), else the program's server; a request never sends the token to
// a server of its choosing.
std::optional<std::string> server_of(const Program& program, const std::optional<std::string>& query_value);

// Whether an editor session belongs to the signed-in account.
bool belongs_here(const Docs& docs, const EditorSession& session);

// Whether an editor session is known to belong to another account: never while the signed-in
// account's scope (or, for a session without one, its server) is unknown, as when signed out or in
// the middle of a switch.
bool is_foreign(const Docs& docs, const EditorSession& session);

// Whether the session's file is a regular file (not a link) whose resolved path lies inside the
// attachment's own folder of the checkouts: the only files a session may delete or hand on.
bool own_checkout_file(const Docs& docs, const EditorSession& session);

// {"attachmentId", "openedAt", "path", "serverUrl", "unsaved"}.
kernel::json::Json session_entry(const EditorSession& session);

// A node answer for the path and cache key, with the program's server, token, reachability and scope.
kernel::Task<std::optional<kernel::json::Json>> node_json(const Docs& docs, std::string path, std::string key);

// The values of a query string, percent-decoded ("+" as a space). None when a key named in `single`
// appears twice.
std::optional<std::map<std::string, std::string>> read_query(std::string_view target,
                                                             std::initializer_list<std::string_view> single);

// The action words of a conflict resolution (ASCII case ignored).
std::optional<content_store::ConflictAction> parse_action(std::string_view word);

// One save of an editor's file: queued, unchanged, or the status and code a caller answers.
struct SaveOutcome {
  enum class Kind { Queued, Unchanged, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t size = 0;     // Queued, Unchanged: bytes in the snapshot
  std::uint16_t status = 0;   // Failed
  std::string code;           // Failed
  friend bool operator==(const SaveOutcome&, const SaveOutcome&) = default;
};
// Snapshots the session's file once it holds still and hands it to the content store unless it
// equals the local base content; a queued or unchanged outcome stores the session with "saved" set.
kernel::Task<SaveOutcome> save_session(std::shared_ptr<Docs> docs, EditorSession session);
void log_saved(std::string_view source, std::string_view id, const SaveOutcome& outcome);

struct SweepCounts {
  std::uint64_t saved = 0;
  std::uint64_t forgotten = 0;
};
// Saves what is unsaved and forgets sessions released over 7 days ago or whose file is gone; sessions
// of other accounts are left alone.
kernel::Task<SweepCounts> sweep_pass(std::shared_ptr<Docs> docs);
// Sweeps every 15 s, the first pass at once, until the state is gone.
void spawn_sweeper(kernel::Executor ex, std::weak_ptr<Docs> docs);

// The query of the replace route: "expectedVersion", a decimal signed 64-bit integer. None when the
// query does not read (the value is not such an integer, or it is given twice).
std::optional<std::optional<std::int64_t>> replace_query(std::string_view target);

// The route handlers.
kernel::Task<kernel::HttpResponse> checkout(std::shared_ptr<Docs> docs, std::string id,
                                            std::optional<std::string> server_query);
kernel::Task<kernel::HttpResponse> release(std::shared_ptr<Docs> docs, std::string id);
kernel::Task<kernel::HttpResponse> sessions(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> on_server(std::shared_ptr<Docs> docs, std::string id);
kernel::Task<kernel::HttpResponse> changed(std::shared_ptr<Docs> docs, std::string id,
                                           std::optional<std::string> server_query);
kernel::Task<kernel::HttpResponse> sweep_route(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> capabilities(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> me(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> details(std::shared_ptr<Docs> docs, std::string id);
kernel::Task<kernel::HttpResponse> content(std::shared_ptr<Docs> docs, std::string id);
kernel::Task<kernel::HttpResponse> tree(std::shared_ptr<Docs> docs, std::string id, std::optional<std::string> query);
kernel::Task<kernel::HttpResponse> upload(std::shared_ptr<Docs> docs, kernel::Headers headers,
                                          kernel::BodyStreamPtr body);
kernel::Task<kernel::HttpResponse> upload_offline(std::shared_ptr<Docs> docs, kernel::Headers headers,
                                                  kernel::BodyStreamPtr body);
kernel::Task<kernel::HttpResponse> replace(std::shared_ptr<Docs> docs, std::string id,
                                           std::optional<std::int64_t> expected_version, kernel::Headers headers,
                                           kernel::BodyStreamPtr body);
kernel::Task<kernel::HttpResponse> conflicts(std::shared_ptr<Docs> docs);
kernel::Task<kernel::HttpResponse> resolve(std::shared_ptr<Docs> docs, std::string id, std::string action);

}  // namespace q7::docs

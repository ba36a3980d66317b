// Checkout, release, the session list, the change notice, saving an editor's file and the sweep.
#include "docs/constants.h"
#include "docs/docs.h"
#include "docs/save_file.h"
#include "kernel/bearer.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <future>

namespace q7::docs {

namespace fs = std::filesystem;
using kernel::HttpResponse;
using kernel::Task;
using kernel::json::Json;

namespace {


bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The path was looked at and is missing or not a regular file. A look that failed (no permission,
// an I/O error, a link loop) knows nothing of the file, which may still hold an edit.
bool known_not_regular(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return !fs::is_regular_file(st);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

SaveOutcome failed(std::uint16_t status, std::string code) {
  return SaveOutcome{SaveOutcome::Kind::Failed, 0, status, std::move(code)};
}

void editing_remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string hex_uuid() {
  std::string id = kernel::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

Task<bool> same_bytes_off(fs::path a, fs::path b) {
  auto job = [a = std::move(a), b = std::move(b)] { return same_bytes(a, b); };
  co_return co_await kernel::blocking(std::move(job));
}

nlohmann::ordered_json checkout_body(const EditorSession& s, const std::optional<std::string>& content_type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["attachmentId"] = s.attachment_id;
  out["contentType"] = content_type ? nlohmann::ordered_json(*content_type) : nlohmann::ordered_json(nullptr);
  out["fileName"] = s.path.has_filename() ? kernel::text::lossy_utf8(s.path.filename().string()) : std::string();
  out["path"] = kernel::text::lossy_utf8(s.path.string());
  out["serverUrl"] = s.server_url ? nlohmann::ordered_json(*s.server_url) : nlohmann::ordered_json(nullptr);
  out["size"] = file_size_or_zero(s.path);
  return out;
}

bool has_non_white(std::string_view s) {
  return !kernel::text::trim_white(s).empty();
}

std::string display_name(const node::AttachmentMeta& meta, const std::optional<std::string>& stored_name,
                         const std::optional<fs::path>& local, const std::string& id) {
  if (meta.original_file_name) {
    if (has_non_white(*meta.original_file_name)) return *meta.original_file_name;
  } else if (meta.name && has_non_white(*meta.name)) {
    return *meta.name;
  }
  if (stored_name) return *stored_name;
  if (meta.file_name && !kernel::text::ascii_lower(*meta.file_name).ends_with(".bin")) return *meta.file_name;
  if (local && local->has_filename()) return kernel::text::lossy_utf8(local->filename().string());
  return id;
}

void put_quietly(Docs& docs, EditorSession s) { (void)docs.sessions.put(std::move(s)); }

// The session of a save staged on the pool at once (its file's next text written and flushed under a
// temporary name), to be published once the queue has the save.
std::future<Sessions::Staged> stage_now(std::shared_ptr<Docs> docs, EditorSession s) {
  auto done = std::make_shared<std::promise<Sessions::Staged>>();
  std::future<Sessions::Staged> out = done->get_future();
  kernel::BlockingPool::shared().submit([docs = std::move(docs), s = std::move(s), done]() mutable {
    try {
      done->set_value(docs->sessions.stage(std::move(s)));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return out;
}

// Publishes a staged session on the pool, or drops it (its temporary file removed before this
// returns); a failure is let go as `put_quietly` lets it go.
Task<void> settle_quietly(std::shared_ptr<Docs> docs, std::future<Sessions::Staged> staged, bool publish) {
  auto job = [docs = std::move(docs), staged = std::move(staged), publish]() mutable {
    try {
      Sessions::Staged got = staged.get();
      if (publish) (void)docs->sessions.publish(std::move(got));
    } catch (const std::exception&) {
    }
  };
  co_await kernel::blocking(std::move(job));
}

}  // namespace

bool own_checkout_file(const Docs& docs, const EditorSession& session) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(session.path, ec))) return false;
  return path_within(docs.checkouts / session.attachment_id, session.path);
}

// --- Saving -------------------------------------------------------------------------------------------

Task<SaveOutcome> save_session(std::shared_ptr<Docs> docs, EditorSession session) {
  // Only a file of the checkouts is ever handed to the queue, whatever path a session names.
  if (!own_checkout_file(*docs, session)) co_return failed(409, "CONTENT_UNAVAILABLE");
  std::optional<Fingerprint> fp = fingerprint(session.path);
  if (!fp) co_return failed(409, "CONTENT_UNAVAILABLE");
  if (fp->size == 0) co_return failed(409, "LOCAL_FILE_EMPTY");
  const fs::path snapshot = docs->incoming / fmt::format("{}-{}", session.attachment_id, hex_uuid());
  // One read of the file: the snapshot is written, hashed and compared with the local copy together.
  auto copied =
      co_await snapshot_off(session.path, snapshot, docs->store->replaced_copy(session.attachment_id));
  if (!copied) co_return failed(409, "CONTENT_UNAVAILABLE");
  if (docs->after_snapshot) docs->after_snapshot(session);
  std::optional<Fingerprint> fp2 = fingerprint(session.path);
  if (!fp2 || *fp2 != *fp) {
    editing_remove_quietly(snapshot);
    co_return failed(409, "FILE_STILL_CHANGING");
  }
  const std::uint64_t size = copied->digest.size;
  if (copied->same_as_base) {
    editing_remove_quietly(snapshot);
    session.saved = fp;
    put_quietly(*docs, std::move(session));
    co_return SaveOutcome{SaveOutcome::Kind::Unchanged, size, 0, {}};
  }
  // The session may say "saved" only once the queue's commit of this save is durable: were it
  // durable first, a crash in between would leave an edit that nothing queued and that no sweep
  // saves again (the file would match the session). So its file's next text is written and flushed
  // beside the commit, under a temporary name, and renamed over the sessions only after it; a failed
  // queue drops it unpublished. A crash at any point leaves the old list or the new one, whole.
  session.saved = fp;
  std::future<Sessions::Staged> staged = stage_now(docs, session);
  content_store::SaveResult queued = co_await docs->store->save_hashed(
      session.attachment_id, snapshot, session.base_version, std::move(copied->digest));
  editing_remove_quietly(snapshot);
  co_await settle_quietly(docs, std::move(staged), queued.has_value());
  if (!queued) {
    log::warn(kDocsLog, "очередь не приняла правку", {{"id", session.attachment_id}, {"err", queued.error()}});
    co_return failed(409, "QUEUE_FAILED");
  }
  co_return SaveOutcome{SaveOutcome::Kind::Queued, size, 0, {}};
}

void log_saved(std::string_view source, std::string_view id, const SaveOutcome& outcome) {
  const std::string src(source);
  const std::string att(id);
  switch (outcome.kind) {
    case SaveOutcome::Kind::Queued:
      log::info(kDocsLog, "правка из редактора: в очередь",
                {{"id", att}, {"size", std::to_string(outcome.size)}, {"source", src}});
      break;
    case SaveOutcome::Kind::Unchanged:
      log::info(kDocsLog, "правка из редактора: без изменений",
                {{"id", att}, {"size", std::to_string(outcome.size)}, {"source", src}});
      break;
    case SaveOutcome::Kind::Failed:
      if (source == "sweep") {
        log::debug(kDocsLog, "правка из редактора: пока не принята", {{"id", att}, {"source", src}, {"code", outcome.code}});
      } else {
        log::warn(kDocsLog, "правка из редактора: ошибка", {{"id", att}, {"source", src}, {"code", outcome.code}});
      }
      break;
  }
}

// --- Checkout and release -------------------------------------------------------------------------

Task<HttpResponse> checkout(std::shared_ptr<Docs> docs, std::string id, std::optional<std::string> server_query) {
  const Program& program = docs->program;
  const std::optional<std::string> server = server_of(program, server_query);
  std::optional<kernel::Bearer> token = co_await program.bearer();
  const bool online = program.online();

  // 2. A session of another account gives way unless it holds an unsaved edit. Only its own file in
  // the checkouts is deleted; a path elsewhere is left alone and the session just dropped.
  if (auto other = docs->sessions.get(id); other && is_foreign(*docs, *other)) {
    if (other->has_unsaved_changes()) co_return failure(409, "OTHER_ACCOUNT_EDITING");
    if (own_checkout_file(*docs, *other)) {
      std::error_code ec;
      fs::remove(other->path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) co_return failure(409, "OTHER_ACCOUNT_EDITING");
    }
    (void)docs->sessions.remove(id);
  }

  // 3. Reuse.
  if (auto existing = docs->sessions.get(id); existing && is_regular(existing->path)) {
    EditorSession s = *existing;
    if (!s.account) {
      s.account = program.account_scope();
      put_quietly(*docs, s);
    }
    if (s.has_unsaved_changes() && belongs_here(*docs, s)) {
      SaveOutcome outcome = co_await save_session(docs, s);
      log_saved("checkout", id, outcome);
      if (auto again = docs->sessions.get(id)) s = *again;
    }
    if (s.released_at) {
      s.released_at.reset();
      put_quietly(*docs, s);
    }
    co_return json_answer(checkout_body(s, std::nullopt));
  }

  // 4-6. Details, the local copy and the file's name.
  const std::optional<std::string> scope = program.account_scope();
  std::optional<Json> details_json = co_await docs->node.json(server, token, online, scope,
                                                               fmt::format("/v1/attachments/{}/details", id),
                                                               fmt::format("meta-{}", id));
  node::AttachmentMeta meta;
  if (details_json) {
    if (auto m = node::meta_from_json(*details_json)) meta = std::move(*m);
  }
  std::optional<fs::path> local = docs->store->content_path(id);
  if (local && !is_regular(*local)) local.reset();
  const fs::path path =
      docs->checkouts / id / safe_file_name(display_name(meta, docs->store->file_name(id), local, id), id);

  // 7. A leftover file with an edit nobody saved is kept and saved.
  if (local && is_regular(path) && !(co_await same_bytes_off(path, *local))) {
    log::warn(kDocsLog, "в выгрузке нашлась несохранённая правка без сессии — сохраняем её, файл не затираем",
              {{"id", id}});
    EditorSession s{id,           server,       path, now_rfc3339(), docs->store->content_version(id),
                    std::nullopt, std::nullopt, scope};
    if (!docs->sessions.put(s)) co_return failure(409, "CONTENT_UNAVAILABLE");
    SaveOutcome outcome = co_await save_session(docs, s);
    log_saved("checkout", id, outcome);
    co_return json_answer(checkout_body(s, meta.content_type));
  }

  std::optional<std::int64_t> base;
  if (local) {
    // 8. From the local copy.
    auto copied = co_await copy_durable_off(*local, path);
    if (!copied) {
      log::warn(kDocsLog, "не выгрузили файл с компьютера", {{"id", id}, {"err", copied.error().message}});
      co_return failure(409, "CONTENT_UNAVAILABLE");
    }
    base = docs->store->content_version(id);
  } else {
    // 9. From the node, written through a temporary sibling.
    if (!server) co_return failure(409, "NO_SERVER");
    if (!online) co_return failure(409, "OFFLINE_NO_LOCAL_COPY");
    // A file no session knows may be an edit nobody saved: it is moved aside, never overwritten.
    if (is_regular(path)) {
      const fs::path aside = path.parent_path() / fmt::format("{}.unsaved-{}{}", path.stem().string(), now_ms(),
                                                              path.extension().string());
      std::error_code ec;
      fs::rename(path, aside, ec);
      if (ec) {
        log::warn(kDocsLog, "не отложили файл выгрузки без сессии — не затираем его", {{"id", id}, {"err", ec.message()}});
        co_return failure(409, "CONTENT_UNAVAILABLE");
      }
      log::warn(kDocsLog, "в выгрузке нашёлся файл без сессии — отложен рядом, не затёрт",
                {{"id", id}, {"path", aside.string()}});
    }
    node::DownloadOutcome got = co_await docs->node.download(*server, token, id, path, meta);
    if (std::holds_alternative<node::NotFound>(got)) co_return failure(404, "ATTACHMENT_NOT_FOUND");
    if (std::holds_alternative<node::Gone>(got)) co_return failure(410, "ERR_ATTACHMENT_CONTENT_GONE");
    if (std::holds_alternative<node::Failed>(got)) co_return failure(409, "CONTENT_UNAVAILABLE");
    const node::Saved& saved = std::get<node::Saved>(got);
    if (saved.version) base = saved.version;
    else if (meta.version) base = meta.version;
    else
      base = docs->store->entity_version(id);
  }

  // 10. The session.
  EditorSession s{id, server, path, now_rfc3339(), base, fingerprint(path), std::nullopt, scope};
  if (!docs->sessions.put(s)) co_return failure(409, "CONTENT_UNAVAILABLE");
  co_return json_answer(checkout_body(s, meta.content_type));
}

Task<HttpResponse> release(std::shared_ptr<Docs> docs, std::string id) {
  std::optional<EditorSession> s = docs->sessions.get(id);
  if (!s) co_return kernel::empty_response(404);
  if (s->has_unsaved_changes() && belongs_here(*docs, *s)) {
    SaveOutcome outcome = co_await save_session(docs, *s);
    log_saved("release", id, outcome);
    if (outcome.kind == SaveOutcome::Kind::Failed) co_return failure(outcome.status, outcome.code);
    if (auto again = docs->sessions.get(id)) s = std::move(again);
  }
  s->released_at = docs->clock();
  put_quietly(*docs, *s);
  co_return kernel::empty_response(204);
}

Task<HttpResponse> sessions(std::shared_ptr<Docs> docs) {
  Json list = Json::array();
  for (const EditorSession& s : docs->sessions.all()) {
    if (!s.released_at) list.push_back(session_entry(s));
  }
  co_return json_answer(list);
}

Task<HttpResponse> on_server(std::shared_ptr<Docs> docs, std::string id) {
  std::optional<bool> known = docs->store->on_server(id);
  Json body = Json::object();
  body["known"] = known.has_value();
  body["onServer"] = known.value_or(true);
  co_return json_answer(body);
}

// --- Change notice and sweep ----------------------------------------------------------------------

Task<HttpResponse> changed(std::shared_ptr<Docs> docs, std::string id, std::optional<std::string> server_query) {
  std::optional<EditorSession> s = docs->sessions.get(id);
  if (!s) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(docs->checkouts / id, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_regular(it->path())) {
        found = it->path();
        break;
      }
    }
    if (!found) co_return failure(404, "ATTACHMENT_NOT_FOUND");
    s = EditorSession{id,
                      server_of(docs->program, server_query),
                      *found,
                      now_rfc3339(),
                      docs->store->content_version(id),
                      std::nullopt,
                      std::nullopt,
                      docs->program.account_scope()};
  }
  if (!belongs_here(*docs, *s)) co_return failure(409, "OTHER_ACCOUNT");
  SaveOutcome outcome = co_await save_session(docs, *s);
  log_saved("changed", id, outcome);
  if (outcome.kind == SaveOutcome::Kind::Failed) co_return failure(outcome.status, outcome.code);
  Json body = Json::object();
  body["attachmentId"] = id;
  body["queued"] = true;
  body["size"] = outcome.size;
  co_return json_answer(body);
}

Task<SweepCounts> sweep_pass(std::shared_ptr<Docs> docs) {
  SweepCounts counts;
  for (const EditorSession& s : docs->sessions.all()) {
    if (!belongs_here(*docs, s)) continue;
    if (s.has_unsaved_changes()) {
      SaveOutcome outcome = co_await save_session(docs, s);
      log_saved("sweep", s.attachment_id, outcome);
      if (outcome.kind != SaveOutcome::Kind::Failed) ++counts.saved;
      continue;
    }
    bool forget = known_not_regular(s.path);
    if (s.released_at) {
      const std::uint64_t now = docs->clock();
      const std::uint64_t age = now > *s.released_at ? now - *s.released_at : 0;
      forget = forget || age > kForgetReleasedAfterMs;
    }
    if (forget) {
      (void)docs->sessions.remove(s.attachment_id);
      ++counts.forgotten;
    }
  }
  co_return counts;
}

Task<HttpResponse> sweep_route(std::shared_ptr<Docs> docs) {
  SweepCounts counts = co_await sweep_pass(docs);
  Json body = Json::object();
  body["forgotten"] = counts.forgotten;
  body["saved"] = counts.saved;
  co_return json_answer(body);
}

namespace {

Task<void> sweep_loop(std::weak_ptr<Docs> weak) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::shared_ptr<Docs> docs = weak.lock();
      if (!docs) co_return;
      SweepCounts counts = co_await sweep_pass(docs);
      if (counts.saved != 0) {
        log::info(kDocsLog, "обход выгрузок: правки из редактора ушли в очередь",
                  {{"saved", std::to_string(counts.saved)}});
      }
    }
    next += kSweepPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

void spawn_sweeper(kernel::Executor ex, std::weak_ptr<Docs> docs) {
  kernel::spawn(std::move(ex), sweep_loop(std::move(docs)), "q7-docs-sweep");
}

}  // namespace q7::docs

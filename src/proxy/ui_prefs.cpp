/*
 * Keeps interface preferences changed while offline and sends them to the node later. A change is
 * written both to the cached preference list, so that later reads of it show the change, and to a
 * pending record that belongs to one server and user. A flag in the shared state says that
 * something may be waiting, a second one admits a single flush at a time, and a lock guards each
 * read-change-write of the stored data. Flushing sends a snapshot key by key and removes an entry
 * once the node has accepted it.
 */
#include "proxy/ui_prefs.h"

#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "proxy/constants.h"
#include "session/session_manager.h"

#include <boost/asio/this_coro.hpp>

namespace q7::proxy::ui_prefs {
namespace {

namespace json = kernel::json;
using kernel::Task;

constexpr std::string_view kPrefix = "/v1/ui-prefs/";
constexpr std::string_view kCachedPath = "/v1/ui-prefs";
constexpr std::string_view kUiPrefsLog = "q7_desktop::ui_prefs";

// Absent, unparsable or non-object text becomes an empty object, so callers can index the result
// without checks.
json::Json object_of(const std::optional<std::string>& text) {
  if (!text) return json::Json::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return json::Json::object();
  return std::move(*parsed);
}

// A key goes into the node's path as it came; one that could change what the path names is not sent.
bool sendable_key(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  for (char c : key) {
    // An escape is let through as text: "a%20b" may be sent, "a b" may not.
    if (c <= ' ' || c >= 127 || c == '/' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> pending_key(const Host& host) {
  std::optional<std::string> server = host.sessions->server();
  if (!server) return std::nullopt;
  auto account = host.sessions->db()->active_account();
  // The active account must belong to the current server. With the user id in the key, one user's
  // changes are not sent under another account.
  if (!account || !account->user_id || account->server_url != *server) return std::nullopt;
  return std::string(kPrefsPendingPrefix) + *server + "#" + *account->user_id;
}

json::Json pending(const Host& host) {
  auto key = pending_key(host);
  if (!key) return json::Json::object();
  return object_of(host.sessions->db()->setting(*key));
}

void store_pending(const Host& host, std::string_view key, const json::Json& record) {
  // An empty record is deleted rather than stored, because `flush_soon` takes the mere existence
  // of such a setting as work to do.
  if (record.empty()) {
    host.sessions->db()->delete_setting(key);
  } else {
    host.sessions->db()->set_setting(key, json::dump(record));
  }
}

std::optional<std::string_view> raw_key(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  return path.substr(kPrefix.size());
}

std::string decoded_key(std::string_view raw) {
  // Anything from the first "&" on is cut off, and "+" becomes a space: "a+b&x" gives "a b".
  raw = raw.substr(0, raw.find('&'));
  return kernel::text::lossy_utf8(kernel::text::percent_decode(raw, kernel::text::Plus::Space));
}

Task<void> remember_offline(std::shared_ptr<const Host> host, std::string path, std::string body) {
  auto raw = raw_key(path);
  if (!raw || !host->sessions->server()) co_return;
  auto value = json::parse(body);
  if (!value) co_return;
  // The guard lives until the coroutine ends, so the job below cannot interleave with `forget` or
  // with a flush removing an entry.
  kernel::AsyncMutex::Guard guard = co_await host->prefs->lock.lock();
  auto job = [host, raw = std::string(*raw), value = std::move(*value)] {
    std::optional<std::string> server = host->sessions->server();
    // Asked again, as the server may have changed during the wait for the lock.
    if (!server) return;
    auto& db = *host->sessions->db();
    std::optional<session::db::Cached> cached = db.cache_get(*server, kCachedPath);
    json::Json prefs = object_of(cached ? std::optional<std::string>(cached->body) : std::nullopt);
    prefs[decoded_key(raw)] = value;
    db.cache_put(*server, kCachedPath, session::db::Cached{200, std::string("application/json"), json::dump(prefs)});
    auto key = pending_key(*host);
    // Without a matching account the cached list still shows the change, but nothing is queued.
    if (!key) return;
    json::Json record = object_of(db.setting(*key));
    // The cached list uses the decoded key, the record the raw one, since the latter goes back
    // into a URL. A newer value replaces the waiting one, so just the last is sent.
    record[raw] = value;
    store_pending(*host, *key, record);
    host->prefs->flag = true;
  };
  co_await kernel::blocking(std::move(job));
}

Task<void> forget(std::shared_ptr<const Host> host, std::string path) {
  auto raw = raw_key(path);
  if (!raw) co_return;
  kernel::AsyncMutex::Guard guard = co_await host->prefs->lock.lock();
  auto job = [host, raw = std::string(*raw)] {
    auto key = pending_key(*host);
    if (!key) return;
    json::Json record = object_of(host->sessions->db()->setting(*key));
    if (record.erase(raw) > 0) store_pending(*host, *key, record);
  };
  co_await kernel::blocking(std::move(job));
}

Task<void> flush_soon(std::shared_ptr<const Host> host) {
  // Clearing the flag first keeps calls with nothing waiting away from the database.
  if (!host->prefs->flag.exchange(false)) co_return;
  auto any = [host] { return host->sessions->db()->has_setting_prefix(kPrefsPendingPrefix); };
  if (!co_await kernel::blocking(std::move(any))) co_return;
  // Raised again while any record exists, even another account's, so that later calls look once
  // more.
  host->prefs->flag = true;
  auto mine = [host] { return !pending(*host).empty(); };
  if (!co_await kernel::blocking(std::move(mine))) co_return;
  // Claimed after the other checks, so no early return leaves it set; `flush` gives it back.
  if (host->prefs->flushing.exchange(true)) co_return;
  kernel::Executor ex = co_await boost::asio::this_coro::executor;
  kernel::spawn(ex, flush(host), "q7-ui-prefs-flush");
}

Task<void> flush(std::shared_ptr<const Host> host) {
  struct Release {
    std::shared_ptr<const Host> host;
    // Runs on every way out of `flush`, an exception included; otherwise no further flush could
    // start.
    ~Release() { host->prefs->flushing = false; }
  } release{host};

  const std::optional<std::string> server = host->sessions->server();
  auto key_job = [host] { return pending_key(*host); };
  const std::optional<std::string> key = co_await kernel::blocking(std::move(key_job));
  if (!server || !key) co_return;
  co_await flush_to(host, *server, *key);
}

Task<void> flush_to(std::shared_ptr<const Host> host, std::string server, std::string key) {
  auto bearer = co_await host->sessions->bearer_token();
  // The token must be the flushed server's own: an account switch since the server was taken would
  // otherwise hand one node's token to another.
  if (!bearer || bearer->server != server) co_return;
  std::string authorization = "Bearer " + bearer->token;
  if (!kernel::text::visible_ascii(authorization)) co_return;

  auto snapshot_job = [host, key] { return object_of(host->sessions->db()->setting(key)); };
  // The lock is not held while sending, so a slow node does not block new changes.
  const json::Json snapshot = co_await kernel::blocking(std::move(snapshot_job));
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& [name, value] : snapshot.items()) {
    if (!sendable_key(name)) continue;
    kernel::ClientRequest put;
    put.method = "PUT";
    put.url = base + std::string(kPrefix) + name;
    // The key is still in the encoded form it arrived in and must not be encoded again.
    put.path_as_is = true;
    put.headers.set("authorization", authorization);
    put.headers.set("content-type", "application/json");
    put.body = json::dump(value);
    auto answer = co_await host->reads.client()->send(std::move(put));
    if (!answer || answer->status < 200 || answer->status > 299) {
      log::debug(kUiPrefsLog, "настройки не ушли на узел",
                 {{"key", name}, {"status", answer ? std::to_string(answer->status) : std::string("нет ответа")}});
      // The first failure ends the round; this entry and those after it stay in the record for a
      // later flush.
      co_return;
    }
    kernel::AsyncMutex::Guard guard = co_await host->prefs->lock.lock();
    auto settle = [host, key, name = name, sent = value] {
      json::Json record = object_of(host->sessions->db()->setting(key));
      auto it = record.find(name);
      // The entry goes only if it still holds the value that was sent. If "dark" was sent and
      // "light" was chosen meanwhile, "light" stays pending.
      if (it == record.end() || !json::strict_equal(*it, sent)) return;
      record.erase(it);
      store_pending(*host, key, record);
    };
    co_await kernel::blocking(std::move(settle));
  }
}

}  // namespace q7::proxy::ui_prefs

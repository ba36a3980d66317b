/*
 * Settles the write time-out, builds one shared HTTP client from it on first use, and hands out
 * turns per key. The turn registry holds only weak pointers, so a key's asynchronous mutex lives
 * as long as some coroutine holds or awaits it. Expired entries stay until the next write_turn
 * call erases them.
 */
#include "proxy/writes.h"

#include "kernel/decimal.h"
#include "kernel/panic.h"
#include "node_client/client.h"
#include "proxy/constants.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace q7::proxy {
namespace {

struct Turns {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<kernel::AsyncMutex>, std::less<>> entries;
};

Turns& turns() {
  static Turns t;
  return t;
}

}  // namespace

std::chrono::milliseconds parse_write_timeout(std::optional<std::string_view> text) {
  auto ms = text ? kernel::decimal_u64(*text) : std::nullopt;
  // The count is signed: 9223372036854775808 fits the unsigned parse but would turn negative in
  // the cast, so it gets the default.
  if (!ms || *ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    return kDefaultWriteTimeout;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

std::chrono::milliseconds write_timeout() {
  static const std::chrono::milliseconds value = [] {
    const char* env = std::getenv("Q7_WRITE_TIMEOUT_MS");
    return parse_write_timeout(env ? std::optional<std::string_view>(env) : std::nullopt);
  }();
  return value;
}

kernel::HttpClientSettings write_client_settings(std::chrono::milliseconds silence) {
  kernel::HttpClientSettings s;
  s.user_agent = kernel::user_agent();
  s.default_headers = kernel::node_headers(false);
  s.connect_timeout = kWriteConnectTimeout;
  s.idle_keep = std::chrono::milliseconds(0);
  // A zero write time-out would mean "no silence limit" to the client: keep the smallest one.
  s.read_timeout = std::max(silence, std::chrono::milliseconds(1));
  s.path_as_is = true;
  return s;
}

kernel::Http write_client() {
  static const kernel::Http handle = kernel::Http::lazy([] {
    auto client = node_client::create(write_client_settings(write_timeout()));
    if (!client) kernel::panic("HTTP-клиент записей");
    return client;
  });
  return handle;
}

kernel::Task<WriteTurn> write_turn(std::string key) {
  std::shared_ptr<kernel::AsyncMutex> mutex;
  {
    Turns& t = turns();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.entries, [](const auto& e) { return e.second.expired(); });
    auto it = t.entries.find(key);
    // Holders let go without taking the registry lock, so an entry may expire even after the
    // pruning above; lock() then gives null and a new mutex replaces it.
    if (it != t.entries.end()) mutex = it->second.lock();
    if (!mutex) {
      mutex = std::make_shared<kernel::AsyncMutex>();
      t.entries[key] = mutex;
    }
  }
  // Awaited outside the registry lock, which would otherwise block other keys while this one
  // waits.
  kernel::AsyncMutex::Guard guard = co_await mutex->lock();
  // WriteTurn declares the guard last, so it is destroyed first, while its mutex still exists.
  co_return WriteTurn{std::move(mutex), std::move(guard)};
}

std::size_t live_turns() {
  Turns& t = turns();
  std::lock_guard lock(t.mutex);
  std::size_t n = 0;
  for (const auto& e : t.entries) n += e.second.expired() ? 0 : 1;
  return n;
}

}  // namespace q7::proxy

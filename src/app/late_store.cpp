/*
 * Forwards document operations to a replaceable store. The pointer sits behind a shared mutex, and
 * a watch flag says whether a real store is attached. Operations that change content, and the two
 * that deal with conflicts, go through get_for_write(), which may wait for the flag; the lookups
 * in the header use get() directly.
 */
#include "app/late_store.h"

#include "kernel/race.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace q7::desktop::wiring {

// The placeholder goes in at construction, so the forwarding calls can dereference get() without a
// null test. set() must therefore be given a non-null store.
LateStore::LateStore(std::chrono::milliseconds write_wait)
    : write_wait_(write_wait), current_(std::make_shared<docs::content_store::NoQueue>()) {}

void LateStore::set(std::shared_ptr<docs::content_store::ContentStore> store) {
  {
    std::unique_lock lock(mutex_);
    current_ = std::move(store);
  }
  // Raised after the swap and outside the lock: a writer woken by it calls get() and finds the new
  // store in place.
  ready_.set(true);
}

void LateStore::clear() {
  ready_.set(false);
  std::unique_lock lock(mutex_);
  // Drops this object's reference only; a forwarded call still running holds its own.
  current_ = std::make_shared<docs::content_store::NoQueue>();
}

std::shared_ptr<docs::content_store::ContentStore> LateStore::get() const {
  std::shared_lock lock(mutex_);
  return current_;
}

kernel::Task<std::shared_ptr<docs::content_store::ContentStore>> LateStore::get_for_write() {
  kernel::WatchReceiver<bool> ready = ready_.subscribe();
  if (ready.get()) co_return get();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, write_wait_);
  // Whichever ends the wait (an attachment, the time, the flag's sender gone), the write goes to the
  // store current then.
  for (;;) {
    auto which = co_await kernel::first_of(ready.changed(), timer.async_wait(boost::asio::use_awaitable));
    // A wake-up that finds the flag down again, as after set() quickly followed by clear(), does
    // not end the wait. The timer keeps its expiry between rounds, so the limit covers the whole
    // wait, not each round.
    if (which.index() == 1 || !std::get<0>(which) || ready.get()) break;
  }
  co_return get();
}

kernel::Task<docs::content_store::SaveResult> LateStore::save_content(std::string id,
                                                                      std::filesystem::path file,
                                                                      std::optional<std::int64_t> base) {
  // The local pointer keeps the store alive across the second co_await, even if clear() or set()
  // replaces it meanwhile.
  std::shared_ptr<docs::content_store::ContentStore> store = co_await get_for_write();
  co_return co_await store->save_content(std::move(id), std::move(file), base);
}

kernel::Task<docs::content_store::SaveResult> LateStore::save_hashed(std::string id,
                                                                     std::filesystem::path file,
                                                                     std::optional<std::int64_t> base,
                                                                     docs::content_store::FileDigest digest) {
  std::shared_ptr<docs::content_store::ContentStore> store = co_await get_for_write();
  co_return co_await store->save_hashed(std::move(id), std::move(file), base, std::move(digest));
}

kernel::Task<docs::content_store::CreateResult> LateStore::create_file(std::string parent_id,
                                                                       std::string parent_type,
                                                                       std::string file_name,
                                                                       std::filesystem::path file) {
  std::shared_ptr<docs::content_store::ContentStore> store = co_await get_for_write();
  co_return co_await store->create_file(std::move(parent_id), std::move(parent_type), std::move(file_name),
                                        std::move(file));
}

kernel::Task<docs::content_store::ConflictsResult> LateStore::conflicts() {
  std::shared_ptr<docs::content_store::ContentStore> store = co_await get_for_write();
  co_return co_await store->conflicts();
}

kernel::Task<docs::content_store::ResolveResult> LateStore::resolve_conflict(
    std::string id, docs::content_store::ConflictAction action) {
  std::shared_ptr<docs::content_store::ContentStore> store = co_await get_for_write();
  co_return co_await store->resolve_conflict(std::move(id), action);
}

}  // namespace q7::desktop::wiring

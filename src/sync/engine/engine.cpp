// The engine's task: the order of a cycle, its waits, the read-only standstill and the status.
#include "sync/engine/engine.h"

#include "kernel/log.h"
#include "kernel/race.h"
#include "sync/engine/constants.h"

#include <boost/asio/multiple_exceptions.hpp>

#include <algorithm>
#include <limits>

namespace q7::sync::engine {

namespace {

constexpr std::string_view kNoSpaceReason = "копия только для чтения: нет места";
constexpr std::string_view kNewerReason =
    "копия записана более новой версией программы: обновите программу, до этого правки не отправляются";

// Awaits a race of waits (kernel::first_of). When all of them fail at once (the task is being aborted,
// so every wait is cancelled) the race reports "multiple exceptions"; the first one inside is the abort
// itself, and it is what leaves the task, so the task ends as aborted.
template <class T>
kernel::Task<T> first_wake(kernel::Task<T> waits) {
  // The exception is kept outside the handler so that the loop below can unwrap it layer by layer:
  // a race nested in a race may report "multiple exceptions" inside "multiple exceptions". A wait
  // that fails with any other exception type passes through untouched.
  std::exception_ptr failure;
  try {
    co_return co_await std::move(waits);
  } catch (const boost::asio::multiple_exceptions& e) {
    failure = e.first_exception();
  }
  for (;;) {
    try {
      // Leaves the coroutine as soon as the stored exception is no longer a bundle, so this loop
      // has no other exit.
      std::rethrow_exception(failure);
    } catch (const boost::asio::multiple_exceptions& e) {
      failure = e.first_exception();
    }
  }
}

}  // namespace

// --- Back-off ---------------------------------------------------------------------------------------

std::chrono::milliseconds Backoff::after_failure(FailedStep step, const Error& error) {
  std::uint64_t wait_ms = static_cast<std::uint64_t>(kShortFailureWait.count());
  // Only a pull failure with the node reachable lengthens the back-off; a push failure or a
  // missing network gets the short wait and clears the streak.
  if (step == FailedStep::Pull && !error.is<error::Offline>()) {
    if (streak_ != std::numeric_limits<std::uint32_t>::max()) ++streak_;
    // The streak is at least 1 here, so the subtraction cannot wrap. The first failure shifts by 0
    // and waits the base, the third shifts by 2 and waits four times the base, unless a cap is
    // lower.
    const std::uint32_t shift = std::min(streak_ - 1, kBackoffMaxShift);
    wait_ms = std::min(kBackoffBaseMs << shift, kBackoffMaxMs);
  } else {
    streak_ = 0;
  }
  if (const auto* later = error.get<error::RetryAfter>()) {
    // The node's request can lengthen the wait but not shorten it, and it is capped first so that
    // a huge value cannot stall the engine.
    wait_ms = std::max(wait_ms, std::min(later->ms, kRetryLaterMaxMs));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms));
}

// --- Helpers ----------------------------------------------------------------------------------------

Result<std::chrono::milliseconds> queue_wait(store::Store& store, std::int64_t now_ms) {
  auto earliest = store.queue().earliest_retry();
  if (!earliest) return std::unexpected(std::move(earliest.error()));
  if (!*earliest) return kIdleWait;
  if (**earliest <= now_ms) return kDueWait;
  // Both are Unix milliseconds; the difference of a far-future retry time is cut before it can wrap.
  const __int128 until = static_cast<__int128>(**earliest) - now_ms;
  // Past this check the difference lies between 1 and the idle wait, so the narrowing cast below
  // loses nothing: a retry at 4500 with now at 1000 gives 3500 ms.
  if (until >= kIdleWait.count()) return kIdleWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(until));
}

std::optional<std::string> read_only_reason(const store::Store& store) {
  if (!store.read_only()) return std::nullopt;
  return std::string(store.newer_schema() ? kNewerReason : kNoSpaceReason);
}

// --- Engine -----------------------------------------------------------------------------------------

Engine::Engine(Parts parts)
    : store_(std::move(parts.store), std::move(parts.blobs)),
      remote_(std::move(parts.remote)),
      kick_(std::move(parts.kick)),
      online_(std::move(parts.online)),
      status_(std::move(parts.status)),
      prefetch_filter_(std::move(parts.prefetch_filter)),
      clock_(parts.clock ? std::move(parts.clock) : system_clock()),
      push_(std::move(parts.push)),
      download_failures_(std::move(parts.download_failures)) {
  if (!push_) {
    push_ = [](Engine& e) -> kernel::Task<Result<std::chrono::milliseconds>> { co_return co_await e.push_all(); };
  }
}

// Applies `change` to a copy and publishes it with one `set`, so fields changed together reach the
// watchers together and the others keep their values.
template <class F>
void Engine::update_status(F&& change) {
  Status s = status_->get();
  change(s);
  status_->set(std::move(s));
}

void Engine::set_low_disk() {
  update_status([](Status& s) { s.low_disk = true; });
}

// Static, and handed its store and blobs, because it runs inside a store job; the result goes back
// to the engine's side for publishing.
Result<Engine::Counts> Engine::read_counts(store::Store& store, const blobs::BlobStore& blobs) {
  auto ops = store.queue().counts();
  if (!ops) return std::unexpected(std::move(ops.error()));
  return Counts{*ops, blobs.free_space() < kLowDiskBytes};
}

void Engine::publish_counts(const Counts& counts) {
  update_status([&](Status& s) {
    s.pending = counts.ops.pending;
    s.conflicts = counts.ops.conflicts;
    s.failed = counts.ops.failed;
    s.low_disk = counts.low_disk;
  });
}

kernel::Task<void> Engine::refresh_counts() {
  auto read = co_await store_.blocking(
      [](store::Store& store, const blobs::BlobStore& blobs) { return read_counts(store, blobs); });
  // When the read fails, the counts published earlier stay as they are.
  if (read) publish_counts(*read);
}

// The coroutine owns the engine, so it lives until the task ends. The mode is chosen once here; a
// store that turns read-only later is caught in `online_cycle`.
kernel::Task<void> Engine::run(std::unique_ptr<Engine> engine) {
  if (engine->store_.read_only()) {
    co_await engine->run_read_only();
    co_return;
  }
  co_await engine->run_cycles();
}

kernel::Task<void> Engine::run_read_only() {
  const std::string reason = std::string(store_.newer_schema() ? kNewerReason : kNoSpaceReason);
  const bool no_space = !store_.newer_schema().has_value();
  log::warn(kLogTarget, "копия только для чтения — синхронизация стоит до перезапуска", {{"reason", reason}});
  for (;;) {
    // Marking the flag as seen before the work means that a change during the store read still
    // ends the wait below.
    const bool online = online_.get_and_mark_seen();
    update_status([&](Status& s) {
      s.online = online;
      s.syncing = false;
      s.low_disk = no_space;
      s.last_error = reason;
    });
    if (auto counts = co_await store_.blocking([](store::Store& store) { return store.queue().counts(); })) {
      update_status([&](Status& s) {
        s.pending = counts->pending;
        s.conflicts = counts->conflicts;
        s.failed = counts->failed;
      });
    }
    // There is no timed wait here: only a kick or a change of the online flag brings another round
    // of the report.
    auto woke = co_await first_wake(kernel::first_of(kick_->notified(), online_.changed()));
    // Index 1 is the online flag's wait, and false from it means the sender is gone. A kick or a
    // real change goes round the loop again.
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;
  }
}

kernel::Task<void> Engine::run_cycles() {
  backoff_.reset();
  for (;;) {
    std::chrono::milliseconds wait = kOfflineWait;
    // Changes of the flag from here on end the wait after this cycle.
    if (!online_.get_and_mark_seen()) {
      update_status([](Status& s) { s.online = false; });
    } else {
      wait = co_await online_cycle();
    }
    // Runs after offline rounds too, so edits queued without a network still show in the status.
    co_await refresh_counts();
    auto woke = co_await first_wake(
        kernel::first_of(kick_->notified(), online_.changed(), clock_->sleep(wait, WaitKind::Cycle)));
    // The online flag's sender lives as long as the account's service: without it there is no one
    // left to sync for.
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;
  }
}

// Pull comes before push, and a failed pull skips the push. Either failure ends up in `failure`
// with its step, from which the next wait is chosen; a clean cycle takes the wait the push
// returned.
kernel::Task<std::chrono::milliseconds> Engine::online_cycle() {
  update_status([](Status& s) {
    s.online = true;
    s.syncing = true;
  });
  // Cleared at the start so that the status shows a content failure from this cycle, not from an
  // earlier one.
  content_error_.reset();
  std::optional<Error> failure;
  FailedStep step = FailedStep::Push;
  std::chrono::milliseconds wait = kIdleWait;
  // The store may have become read-only since `run` chose the cycles. The step stays Push, so this
  // takes the short wait and does not grow the streak.
  if (store_.read_only()) {
    failure = Error(error::DiskFull{0, 0});
  } else if (auto pulled = co_await pull(); !pulled) {
    failure = std::move(pulled.error());
    step = FailedStep::Pull;
  } else {
    auto pushed = co_await push_(*this);
    if (pushed) {
      wait = *pushed;
    } else {
      failure = std::move(pushed.error());
    }
  }

  // Success clears the streak and replaces the last error, with nothing if no content failed. A
  // failed cycle leaves `last_sync_at` at the previous success.
  if (!failure) {
    backoff_.reset();
    const std::int64_t now = clock_->now_ms();
    // A content that could not be fetched does not fail the cycle, but it is not hidden either.
    update_status([&](Status& s) {
      s.last_sync_at = now;
      s.last_error = content_error_;
    });
  } else {
    if (step == FailedStep::Pull && !failure->is<error::Offline>()) {
      log::warn(kLogTarget, "лента узла не пришла: отправка ждёт её", {{"error", failure->message()}});
    }
    wait = backoff_.after_failure(step, *failure);
    update_status([&](Status& s) { s.last_error = failure->message(); });
  }
  // Cleared last on both paths, so whoever sees `syncing` turn false already finds the cycle's
  // result in the status.
  update_status([](Status& s) { s.syncing = false; });
  co_return wait;
}

kernel::Task<Gone> Engine::gone_state(const store::Op& op) {
  // The `engine::` qualifier is needed: the bare name would find this member, which hides the free
  // function.
  co_return co_await engine::gone_state(*remote_, store_, op);
}

kernel::Task<Result<Precheck>> Engine::precheck_seen(const store::Op& op) {
  co_return co_await engine::precheck_seen(*remote_, store_, op);
}

}  // namespace q7::sync::engine

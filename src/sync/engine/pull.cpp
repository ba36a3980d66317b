// The pull half of a cycle: the snapshot that fills a store once, then the change feed. Both resume
// from the meta keys written with every applied page.
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/race.h"
#include "kernel/time_slice.h"
#include "sync/engine/constants.h"
#include "sync/engine/engine.h"
#include "sync/node/limits.h"
#include "sync/node/wire.h"
#include "sync/store/apply.h"


#include <algorithm>
#include <charconv>
#include <variant>

namespace q7::sync::engine {

namespace {

constexpr std::string_view kPullCursor = "cursor";
constexpr std::string_view kSnapshotOffset = "snapshot_offset";
constexpr std::string_view kSnapshotAfter = "snapshot_after";
constexpr std::string_view kSnapshotBaseline = "snapshot_baseline";
// A node that forgets the feed position again right after the snapshot it made us download.
constexpr std::string_view kCursorLostAgain = "узел снова не знает позицию ленты сразу после нового снимка";

// An optional sign, then digits only, fitting 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::chrono::milliseconds ms(std::uint64_t value) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

// One snapshot page in one transaction with the position that resumes after it (or, for the last
// page, the feed position the snapshot started from), then the conflicts it found.
Result<void> apply_snapshot_page(store::Store& store, const node::SnapshotPage& page,
                                 std::optional<std::int64_t> baseline) {
  std::int64_t ghosts = 0;
  PageEffects effects;
  auto done = store.with_tx([&](store::Tx& tx) -> Result<void> {
    if (page.unread) {
      // A long page: its entities are read and applied a slice at a time, never all held at once.
      auto applied = node::read_snapshot_slices(*page.unread, node::kSnapshotSlice,
                                                [&](std::vector<store::Entity>& slice) {
                                                  return apply_entities(store, tx, slice, effects);
                                                });
      if (!applied) return applied;
    } else if (auto ok = apply_entities(store, tx, page.entities, effects); !ok) {
      return ok;
    }
    if (baseline) {
      if (auto ok = store::set_meta_tx(tx, kSnapshotBaseline, std::to_string(*baseline)); !ok) return ok;
    }
    if (page.more && page.next_after) {
      if (auto ok = store::set_meta_tx(tx, kSnapshotAfter, *page.next_after); !ok) return ok;
    } else if (auto ok = store::delete_meta_tx(tx, kSnapshotAfter); !ok) {
      return ok;
    }
    if (page.more) return store::set_meta_tx(tx, kSnapshotOffset, std::to_string(page.next_offset));

    auto stored = store::meta_tx(tx, kSnapshotBaseline);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::int64_t start = *stored ? parse_signed(**stored).value_or(0) : 0;
    if (auto ok = store::set_meta_tx(tx, kPullCursor, std::to_string(start)); !ok) return ok;
    if (auto ok = store::delete_snapshot_keys_tx(tx); !ok) return ok;
    auto dropped = store.entities().drop_legacy_temp_tx(tx);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    ghosts = *dropped;
    return {};
  });
  if (!done) return done;
  if (ghosts > 0) {
    log::info(kLogTarget, "снимок узла: убраны временные сущности старой Корвелы, которых на узле нет",
              {{"ghosts", std::to_string(ghosts)}});
  }
  return record_found(store, effects.conflicts);
}

}  // namespace

kernel::Task<Result<void>> Engine::bootstrap() {
  // Where an earlier snapshot stopped, none at all when the store has a feed position.
  struct Resume {
    bool filled = false;
    std::optional<std::string> offset;
    std::optional<std::string> after;
  };
  auto resume = co_await store_.blocking([&](store::Store& store) -> Result<Resume> {
    auto cursor = store.meta(kPullCursor);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    if (*cursor) return Resume{true, std::nullopt, std::nullopt};
    auto offset_text = store.meta(kSnapshotOffset);
    if (!offset_text) return std::unexpected(std::move(offset_text.error()));
    auto after_text = store.meta(kSnapshotAfter);
    if (!after_text) return std::unexpected(std::move(after_text.error()));
    return Resume{false, std::move(*offset_text), std::move(*after_text)};
  });
  if (!resume) co_return std::unexpected(std::move(resume.error()));
  if (resume->filled) co_return Result<void>{};
  std::uint64_t offset = resume->offset ? node::parse_unsigned(*resume->offset).value_or(0) : 0;
  std::optional<std::string> after = std::move(resume->after);
  std::optional<std::int64_t> baseline;
  // The answer to the next page's request, asked for while the page before it was being applied.
  std::optional<Result<node::SnapshotResult>> ahead;

  for (;;) {
    Result<node::SnapshotResult> answer;
    if (ahead) {
      answer = std::move(*ahead);
      ahead.reset();
    } else {
      if (offset == 0 && !after) {
        auto now = co_await remote_->snapshot_cursor();
        if (!now) co_return std::unexpected(std::move(now.error()));
        baseline = *now;
      }
      answer = co_await remote_->snapshot_page(after ? kSnapshotKeysetPage : kSnapshotPage, offset, after);
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    if (auto* wait = std::get_if<node::Wait>(&*answer)) {
      const std::uint64_t d = std::clamp(wait->ms, kSnapshotWaitMinMs, kSnapshotWaitMaxMs);
      co_await clock_->sleep(ms(d), WaitKind::Pull);
      continue;
    }
    if (std::holds_alternative<node::SnapshotRestart>(*answer)) {
      auto dropped =
          co_await store_.blocking([](store::Store& store) { return store::delete_snapshot_keys(store); });
      if (!dropped) co_return std::unexpected(std::move(dropped.error()));
      offset = 0;
      after.reset();
      baseline.reset();
      continue;
    }
    auto& page = std::get<node::SnapshotPage>(*answer);
    const bool more = page.more;
    const std::uint64_t next_offset = page.next_offset;
    std::optional<std::string> next_after = page.next_after;

    // The whole page, its conflicts included, is one job on the bulk pool: it keeps a core busy for
    // milliseconds, and a request's worker woken on that core must not wait for it. The job owns the
    // page and lets go of it there too: freeing a page's thousands of small allocations takes a
    // millisecond or more, which on the runtime's worker held up requests just the same. Meanwhile the
    // next page is fetched and read, so the node's and the store's time overlap; at most two pages are
    // held. The next page is only used once this one is in: a failed apply drops it.
    auto job = [page = std::move(page), baseline](store::Store& store) mutable {
      auto done = apply_snapshot_page(store, page, baseline);
      // Freeing the page's entities (thousands of small allocations) gives way between entities too.
      while (!page.entities.empty()) {
        kernel::give_way();
        page.entities.pop_back();
      }
      return done;
    };
    Result<void> applied;
    if (more) {
      auto both = co_await kernel::both_of(
          store_.blocking_bulk(std::move(job)),
          remote_->snapshot_page(next_after ? kSnapshotKeysetPage : kSnapshotPage, next_offset, next_after));
      applied = std::move(std::get<0>(both));
      ahead = std::move(std::get<1>(both));
    } else {
      applied = co_await store_.blocking_bulk(std::move(job));
    }
    if (!applied) co_return applied;
    if (!more) break;
    offset = next_offset;
    after = std::move(next_after);
  }
  // The pages of a first sync leave far more freed heap than the program ever needs again; given back
  // once the last page is let go, not while it is still held. Trimming a large heap takes a while, so
  // it runs on the blocking pool, not on the runtime's worker.
  co_await kernel::blocking([] { kernel::give_back_freed_memory(); });
  co_return Result<void>{};
}

kernel::Task<Result<void>> Engine::pull() {
  if (auto ok = co_await bootstrap(); !ok) co_return ok;
  // Set while no feed page has come since a snapshot that a forgotten position made us download.
  bool fresh_snapshot = false;
  for (;;) {
    auto text = co_await store_.blocking([](store::Store& store) { return store.meta(kPullCursor); });
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::int64_t cursor = *text ? parse_signed(**text).value_or(0) : 0;
    auto answer = co_await remote_->changes(cursor, kFeedLimit);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    if (auto* wait = std::get_if<node::Wait>(&*answer)) {
      co_await clock_->sleep(ms(std::min(wait->ms, kFeedWaitMaxMs)), WaitKind::Pull);
      continue;
    }
    if (std::holds_alternative<node::CursorUnknown>(*answer)) {
      // Downloading everything again at once, for ever, helps nobody: the cycle fails instead and
      // the failure back-off spaces the next try.
      if (fresh_snapshot) co_return std::unexpected(Error(error::Server{409, std::string(kCursorLostAgain)}));
      if (auto ok = co_await store_.blocking([](store::Store& store) { return store::delete_cursor(store); });
          !ok)
        co_return ok;
      if (auto ok = co_await bootstrap(); !ok) co_return ok;
      fresh_snapshot = true;
      continue;
    }
    const auto& page = std::get<node::ChangePage>(*answer);
    if (auto ok = co_await apply_page(page); !ok) co_return ok;
    // A long page's slices leave far more freed heap than a feed needs again, as a first sync does.
    if (page.unread) co_await kernel::blocking([] { kernel::give_back_freed_memory(); });
    fresh_snapshot = false;
    if (!page.more) co_return Result<void>{};
  }
}

}  // namespace q7::sync::engine

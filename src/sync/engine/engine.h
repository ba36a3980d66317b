// The background synchronisation of one account that has a node: cycle after cycle it fills the
// store from the node's snapshot when it was never filled, follows the change feed page by page
// (each page applied in one transaction with its position), pushes the queue, and publishes what it
// does as a `Status`. It waits between cycles as the outcome says (back-off on failures, the node's
// "later" honoured up to 5 minutes), wakes early on a kick or a change of the online flag, and on a
// read-only store only stands still and reports why.
#pragma once
#include "kernel/json.h"
#include "kernel/coro_sync.h"
#include "kernel/task.h"
#include "sync/blobs/blob_store.h"
#include "sync/conflict/conflict.h"
#include "sync/engine/blocking_store.h"
#include "sync/engine/checks.h"
#include "sync/engine/clock.h"
#include "sync/engine/download_failures.h"
#include "sync/engine/status.h"
#include "sync/node/http_remote.h"
#include "sync/perm/perm.h"
#include "sync/store/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace q7::sync::engine {

template <class T>
using Result = std::expected<T, Error>;

// A conflict met while a page was applied, recorded after its commit.
struct FoundConflict {
  store::Op op;
  store::ConflictKind kind;
  store::Entity server;
};

// What applying entities did beyond the rows themselves.
struct PageEffects {
  std::vector<FoundConflict> conflicts;
  bool contents_removed = false;  // node contents rows went: their files may be unreferenced now
};

// Why a cycle failed, for the choice of the next wait.
enum class FailedStep : std::uint8_t { Pull, Push };

// The failure streak and the waits it sets; integer arithmetic that neither wraps nor shifts past
// its width.
class Backoff {
 public:
  explicit Backoff(std::uint32_t streak = 0) : streak_(streak) {}
  std::uint32_t streak() const { return streak_; }
  void reset() { streak_ = 0; }
  // The wait after a failed cycle; grows the streak for a pull failure that is not "нет сети".
  std::chrono::milliseconds after_failure(FailedStep step, const Error& error);

 private:
  std::uint32_t streak_ = 0;
};

class Engine {
 public:
  // The push half of a cycle: the wait before the next cycle, or an error.
  using PushStep = std::function<kernel::Task<Result<std::chrono::milliseconds>>(Engine&)>;
  // Which attachment contents are fetched ahead for offline use.
  using PrefetchFilter = std::function<bool(const kernel::json::Json& data)>;

  struct Parts {
    std::shared_ptr<store::Store> store;
    blobs::BlobStore blobs;
    std::shared_ptr<node::HttpRemote> remote;
    std::shared_ptr<kernel::Notify> kick;
    kernel::WatchReceiver<bool> online;
    std::shared_ptr<kernel::Watch<Status>> status;
    PrefetchFilter prefetch_filter;
    std::shared_ptr<Clock> clock;  // the system clock when empty
    PushStep push;                 // the push pass when empty
    // Where content failures are noted for the windows waiting on them; none keeps them unnoted.
    std::shared_ptr<DownloadFailures> download_failures;
  };

  explicit Engine(Parts parts);

  // The task body: the standstill on a read-only store, cycles otherwise. Ends when aborted, or when
  // the online flag's sender is gone.
  static kernel::Task<void> run(std::unique_ptr<Engine> engine);
  // Reports the read-only reason until the online flag's sender is gone; sends nothing.
  kernel::Task<void> run_read_only();
  // Re-reads the operation counts and the free space and publishes them.
  kernel::Task<void> refresh_counts();
  // What `refresh_counts` reads, read inside a store job (the push pass reads it in the job that has
  // just committed a batch's outcomes) and published on the engine's side with `publish_counts`.
  struct Counts {
    store::OpCounts ops;
    bool low_disk = false;
  };
  static Result<Counts> read_counts(store::Store& store, const blobs::BlobStore& blobs);
  void publish_counts(const Counts& counts);

  // One cycle's pull: the snapshot when the store was never filled, then the feed to its end.
  kernel::Task<Result<void>> pull();
  // Fills a store without a feed position from the node's snapshot; nothing when it has one.
  kernel::Task<Result<void>> bootstrap();
  // One change-feed page with its new position, in one transaction; then files and conflicts.
  kernel::Task<Result<void>> apply_page(const node::ChangePage& page);

  // Whether the operation's entity still exists on the node.
  kernel::Task<Gone> gone_state(const store::Op& op);
  // Before an UPDATE or HTTP operation goes: send it, or it clashed and is now a conflict.
  kernel::Task<Result<Precheck>> precheck_seen(const store::Op& op);

  // --- The push pass (push.cpp) ----------------------------------------------------------------
  // Rechecks "deleted on the node" attachment conflicts, sends every ready operation, fetches the
  // offline copies, prunes old done rows; returns the wait before the next cycle.
  kernel::Task<Result<std::chrono::milliseconds>> push_all();
  // Attachment conflicts of kind deleted_on_server go back to the queue when the node has the file.
  kernel::Task<Result<void>> recheck_deleted_conflicts();
  // Applies one send result of a claimed operation to the store; `sent` is the data that went.
  kernel::Task<Result<void>> settle_outcome(const store::Op& op, Result<node::PushOutcome> result,
                                            std::optional<Json> sent = std::nullopt);

  // --- Offline copies (offline.cpp) -------------------------------------------------------------
  // Wanted and small attachment contents, the node's files of attachment conflicts, stale details.
  kernel::Task<Result<void>> fetch_offline();

  // --- Content download (download.cpp) ----------------------------------------------------------
  struct Downloaded {
    blobs::Blob blob;
    std::optional<std::string> version;  // the version the node's pieces carried
  };
  // One attachment's content in resumable ranged pieces into the blob store. `sha256` and `size` (the
  // node's "fileSize" of this version), when known, must match the finished file; without a size an
  // empty answer is never taken for the content.
  kernel::Task<Result<Downloaded>> download_blob_versioned(std::string id, std::optional<std::string> version,
                                                           std::optional<std::string> sha256 = std::nullopt,
                                                           std::optional<std::uint64_t> size = std::nullopt);

  bool online_now() const { return online_.get(); }
  Clock& clock() const { return *clock_; }
  void set_low_disk();

  const BlockingStore& store() const { return store_; }
  const std::shared_ptr<node::HttpRemote>& remote() const { return remote_; }
  static constexpr std::string_view prefetch_type() { return "ATTACHMENT"; }

 private:
  kernel::Task<void> run_cycles();
  // Steps 3 to 8 of an online cycle; returns the wait before the next one.
  kernel::Task<std::chrono::milliseconds> online_cycle();
  template <class F>
  void update_status(F&& change);

  BlockingStore store_;
  std::shared_ptr<node::HttpRemote> remote_;
  std::shared_ptr<kernel::Notify> kick_;
  kernel::WatchReceiver<bool> online_;
  std::shared_ptr<kernel::Watch<Status>> status_;
  PrefetchFilter prefetch_filter_;
  std::shared_ptr<Clock> clock_;
  PushStep push_;
  Backoff backoff_;
  std::shared_ptr<DownloadFailures> download_failures_;
  // The last content download of this cycle that failed for good; the cycle's status shows it.
  std::optional<std::string> content_error_;
  // Notes a content that could not be fetched for good, for its waiting window and the status.
  void note_content_failure(std::string_view id, const std::optional<std::string>& version, const Error& e);
};

// --- Blocking steps, run inside a `BlockingStore::blocking` job --------------------------------------

// One change-feed page with its new position, in one transaction; then files and conflicts.
Result<void> apply_page(store::Store& store, const blobs::BlobStore& blobs, const node::ChangePage& page);
// The node's entities, in page order, inside the caller's transaction.
Result<void> apply_entities(store::Store& store, store::Tx& tx, const std::vector<store::Entity>& entities,
                            PageEffects& effects);
// Records the conflicts found while a page was applied, each in its own transaction.
Result<void> record_found(store::Store& store, const std::vector<FoundConflict>& found);

// Turns a lost role into access-lost conflicts for the unsent operations under `root` that the new
// level (none: no access at all) no longer allows.
Result<void> stop_ops_in(store::Tx& tx, std::string_view root_id,
                         std::optional<perm::Role> level);

// The name of an attachment's partial download: id and version encoded so that the name holds only
// letters, digits and "-" around one "@", never leaves the partial folder, differs for different
// pairs and stays short enough for any file system.
std::string partial_key(std::string_view attachment_id, std::string_view version);
// The id part of `partial_key`, as the partial files of the blob store name it.
std::string partial_id_part(std::string_view attachment_id);

// The node sent more of a content than it announced (or than was asked): that version is never taken.
bool content_overrun(const Error& e);

// The wait before an operation's next try: 1 s doubled per earlier attempt up to 300 s, and at least
// the node's own Retry-After (capped at 300 s).
std::int64_t retry_delay_ms(std::int64_t attempts, const Error& e);

// The wait the queue asks for: until the earliest retry (at most 60 s), 50 ms when one is due now,
// 60 s when no pending operation waits.
Result<std::chrono::milliseconds> queue_wait(store::Store& store, std::int64_t now_ms);

// "копия только для чтения: нет места" or the newer-version text; none for a writable store.
std::optional<std::string> read_only_reason(const store::Store& store);

}  // namespace q7::sync::engine

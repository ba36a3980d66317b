// What the sync engine asks of the node, without seeing HTTP: a page of the change feed, the start
// and the pages of a full snapshot, plain JSON reads, pushes of queued operations with one verdict
// per operation, and ranged reads of attachment contents. `HttpRemote` is the one implementation;
// tests may stand in their own.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/json_check.h"
#include "kernel/task.h"
#include "sync/error/error.h"
#include "sync/store/records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace q7::sync::node {

template <class T>
using Result = std::expected<T, Error>;

// The node's verdict on one sent operation.
class PushOutcome {
 public:
  // The node took the operation; its new version when known.
  struct Done {
    std::optional<std::int64_t> version;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The entity changed on the node meanwhile.
  struct Conflict {
    std::optional<std::int64_t> server_version;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  // The entity (or the attachment) no longer exists on the node.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // The account may not do this.
  struct Forbidden {
    std::string message;
    friend bool operator==(const Forbidden&, const Forbidden&) = default;
  };
  // The node refused the operation for good.
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  using Case = std::variant<Done, Conflict, NotFound, Forbidden, Rejected>;

  // Only for containers and coroutine plumbing that need a value before the real one: a refusal, so
  // that a value never set can never pass for success.
  PushOutcome() : case_(Rejected{}) {}
  template <class C>
  requires std::is_constructible_v<Case, C&&> PushOutcome(C&& c)
      : case_(std::forward<C>(c)) {}  // NOLINT: every case is an outcome

  const Case& value() const { return case_; }
  template <class C>
  const C* get() const {
    return std::get_if<C>(&case_);
  }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }
  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;

 private:
  Case case_;
};

// The node asks to come back after this many milliseconds (it answered 429).
struct Wait {
  std::uint64_t ms = 0;
  friend bool operator==(const Wait&, const Wait&) = default;
};

// A long page's text, read through once for its outline (`outline_changes`, `outline_snapshot` in
// wire.h).
struct UnreadPage;

// One page of the change feed.
struct ChangePage {
  std::vector<store::Entity> entities;  // in answer order
  std::int64_t cursor = 0;              // where the next page starts
  bool more = false;                    // the page was full: more records wait
  std::optional<std::int64_t> now_seq;  // the node's current feed position, when it said
  // Set instead of `entities` for a long page, as for a snapshot page (`read_changes_slices`).
  std::shared_ptr<const UnreadPage> unread;
};
// The node no longer knows the cursor: the store must be filled again from a snapshot.
struct CursorUnknown {};
using ChangesResult = std::variant<ChangePage, CursorUnknown, Wait>;

// One page of the full snapshot.
struct SnapshotPage {
  std::vector<store::Entity> entities;  // every element's entities, in answer order
  // Set instead of `entities` for a long page: read whole, its entities would take several times its
  // text in memory, so they are read and applied slice by slice (`read_snapshot_slices`) where the page
  // is applied.
  std::shared_ptr<const UnreadPage> unread;
  bool keyset = false;                  // the node pages by position rather than by offset
  std::optional<std::string> next_after;
  bool more = false;
  std::uint64_t next_offset = 0;  // the request's offset plus the page's elements
};
// The node dropped the keyset position: the snapshot starts again.
struct SnapshotRestart {};
using SnapshotResult = std::variant<SnapshotPage, SnapshotRestart, Wait>;

// An answer kept as the node wrote it (a detail the program stores and serves again): its text, valid
// JSON and UTF-8, and what it holds at the top.
struct JsonText {
  std::string text;
  kernel::json::Kind kind = kernel::json::Kind::Null;
};

// One ranged answer of an attachment's content, its body not read yet.
struct DownloadPiece {
  std::uint16_t status = 0;
  kernel::Headers headers;
  kernel::BodyStreamPtr body;
};

// The content read of one attachment, prepared once (address, device id, token) and sent once per
// piece with its own range. It must not outlive the `Remote` that prepared it.
class ContentDownload {
 public:
  virtual ~ContentDownload() = default;
  // GET with "range: bytes={first}-{last}" (both inclusive).
  virtual kernel::Task<Result<DownloadPiece>> piece(std::uint64_t first, std::uint64_t last) = 0;
};

// Called with the upload progress ("offset", "sha256", "total" as compact JSON) after every chunk the
// node accepted, so that the progress can be kept with the operation.
using TransferFn = std::function<void(std::string_view state)>;

class Remote {
 public:
  virtual ~Remote() = default;

  // The feed after `cursor`, at most `limit` records.
  virtual kernel::Task<Result<ChangesResult>> changes(std::int64_t cursor, std::uint32_t limit) = 0;
  // The node's feed position before a full snapshot starts; none when it did not say.
  virtual kernel::Task<Result<std::optional<std::int64_t>>> snapshot_cursor() = 0;
  // One snapshot page by offset, or after a keyset position.
  virtual kernel::Task<Result<SnapshotResult>> snapshot_page(std::uint32_t limit, std::uint64_t offset,
                                                             std::optional<std::string> after) = 0;
  // GET of a node path with its query; none when the node answers 403, 404 or 410.
  virtual kernel::Task<Result<std::optional<kernel::json::Json>>> get_json(std::string path) = 0;
  // get_json for an answer that is only stored and handed on: checked to be JSON without being built
  // (a long document's detail would take ten to twenty times its text as a document).
  virtual kernel::Task<Result<std::optional<JsonText>>> get_text(std::string path) = 0;
  // Several entity changes in one request; one outcome per operation, in order.
  virtual kernel::Task<Result<std::vector<PushOutcome>>> push_batch(std::vector<store::Op> ops) = 0;
  // One queued operation of any kind; `blob_path` is the file of a CONTENT operation.
  virtual kernel::Task<Result<PushOutcome>> send_op(store::Op op, TransferFn on_transfer,
                                                    std::optional<std::filesystem::path> blob_path) = 0;
  // Prepares the ranged content read of one attachment.
  virtual kernel::Task<Result<std::unique_ptr<ContentDownload>>> download(std::string attachment_id) = 0;
};

}  // namespace q7::sync::node

// The simulated node's sync side, registered on a `SimNode`: entities with versions kept in memory and
// the wire the sync engine speaks to them.
//
//  - GET "/v1/sync/changes?deviceId&cursorSeq&limit": feed records after the cursor, {"changes", "nowSeq"};
//    409 for a cursor the node forgot (or never gave out).
//  - GET "/v1/sync/cursor?deviceId": {"nowSeq"}.
//  - GET "/v1/sync/full?limit&offset&depth&includeRelated&deviceId&keyset[&afterId]": the top-level
//    entities as a tree of elements ({"item": {..., "children", "roles"}, "attachments"}); keyset
//    paging by id with "x-sync-keyset" and "x-sync-next-after", or offset paging under "content";
//    a keyset page answers 410 once after `restart_snapshot`.
//  - POST "/v1/sync/push?deviceId&limit&cursorSeq": an array of push records applied in order, all or
//    nothing; 2xx with one result per record, else the first failing record's status (404 missing,
//    409 version clash, 403 denied, 400/422 malformed). A repeated "clientOpId" is not applied twice.
//  - Recorded interface writes on the entities' REST paths ("/v1/pages/{id}", "/v1/forms/{id}",
//    "/v1/folders/{id}", "/v1/project/{id}", "/v1/project/task/{id}", "/v1/comments/{id}",
//    "/v1/workspaces/{id}"; POST on the collection creates; PUT "/v1/workspaces/items/{id}/restore" takes a deleted
//    item of any type back; PATCH "/v1/pages/{id}/draftContent" merges into the page): GET reads the detail, PATCH/PUT merge
//    (409 when the body's "version" is not the current one), DELETE deletes; an "Idempotency-Key" seen
//    before replays the first answer without applying again. GET "/v1/attachments/{id}/details";
//    GET "/v1/attachments/by-parent?parentId" lists a parent's live attachments.
//  - GET "/v1/comments/tree2?parentId": the first page of a thread, the parent's live comments oldest
//    first, as {"items", "limit", "page", "total", "totalPages"}.
//  - Attachment contents ("contentHash" and "sha256": the SHA-256 of the bytes): whole replacement
//    POST "/v1/attachments/{id}/replace" (multipart, part "file"; once per "Idempotency-Key", as the
//    recorded writes), the resumable upload ("/replace/upload": GET status, PUT chunk with content-range, DELETE)
//    checked against its SHA-256, and GET "/v1/attachments/{id}/content" with ranges (206, 416) and the
//    version in "X-Ostrel-Attachment-Version".
//
// Every change made here or through the wire bumps the entity's version and appends a feed record.
// Switches: forget the feed before a position, a held feed, keyset on/off, a keyset restart, denied
// entities, no chunked replacement, content pieces without their range, a token required, slow paths;
// one-off failures (any status, 429 with Retry-After, dropped connections, answers lost or replaced after
// being applied) go through `SimNode::script`.
#pragma once
#include "kernel/json.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test {

struct SimEntity {
  std::string type;  // upper case
  std::string id;
  std::int64_t version = 0;
  kernel::json::Json data = kernel::json::Json::object();
  bool deleted = false;
};

// An interface write replayed to the node.
struct SimWrite {
  std::string method;
  std::string target;
  std::optional<std::string> idempotency_key;
  std::string body;  // empty for a whole replacement: its bytes are the attachment's content
  std::uint16_t status = 0;
  bool replayed = false;  // answered from an earlier write with the same key, not applied again
};

class SimSync {
 public:
  // Registers the routes on `node`; the node must outlive this object's use.
  explicit SimSync(SimNode& node);
  ~SimSync();
  SimSync(const SimSync&) = delete;
  SimSync& operator=(const SimSync&) = delete;

  // --- Data, changed on the node ------------------------------------------------------------------
  // Creates or replaces the entity; returns its new version.
  std::int64_t put(std::string type, std::string id, kernel::json::Json data);
  // Sets the entity's version as it is, without a feed record (a node that was there before).
  void put_at(std::string type, std::string id, kernel::json::Json data, std::int64_t version);
  // Merges members into a live entity; returns the new version (0 when there is none).
  std::int64_t patch(std::string_view type, std::string_view id, const kernel::json::Json& members);
  // Marks the entity deleted; returns the new version (0 when there is none).
  std::int64_t remove(std::string_view type, std::string_view id);
  std::optional<SimEntity> entity(std::string_view type, std::string_view id) const;
  // The body a read of the live entity's detail answers now (pad_details included).
  std::optional<std::string> detail_answer(std::string_view type, std::string_view id) const;
  std::vector<SimEntity> entities() const;
  // Replaces an attachment's content (creating the attachment when missing); returns the version.
  std::int64_t set_content(std::string attachment_id, std::string bytes);
  std::optional<std::string> content(std::string_view attachment_id) const;
  std::int64_t now_seq() const;

  // --- Switches -----------------------------------------------------------------------------------
  // Feed records before `seq` are gone: cursors older than seq - 1 answer 409.
  void forget_feed_before(std::int64_t seq);
  // Feed records carry their data as JSON text instead of an object.
  void set_feed_data_as_text(bool on);
  void set_keyset(bool on);  // default on
  // While held, the feed answers with nothing after the asked cursor and leaves it where it is; the
  // node's changes wait there and come once it is let go.
  void hold_feed(bool on);
  // The next keyset snapshot page answers 410.
  void restart_snapshot();
  // Runs `change` (which may change entities through this object) just before the nth snapshot
  // request from now (1: the next one) is answered, as a node changed between two pages would.
  void before_snapshot_page(std::size_t nth, std::function<void()> change);
  // Snapshot page requests received so far (answered or not).
  std::size_t snapshot_pages_served() const;
  // Every read and write of the entity answers 403.
  void deny(std::string id);
  // The resumable upload is unknown to the node (its status answers 404 without a code).
  void set_chunked_replace(bool on);
  // The next `times` whole replacements of the attachment answer 404 "ERR_ATTACHMENT_NOT_FOUND", as
  // a node that lost sight of it for a moment would, while its reads still find it; the answer is
  // kept for the request's key like any other.
  void answer_replace_missing(std::string attachment_id, std::size_t times = 1);
  // Sync and entity routes answer 401 unless the bearer token is one `auth` honours; null turns it off.
  void require_token(const SimAuth* auth);
  // Answers on paths starting with `prefix` wait `delay` first (zero removes it).
  void slow(std::string prefix, std::chrono::milliseconds delay);
  // Every read of an entity's detail (GET on its REST path) answers the entity with a member "blocks"
  // of about `bytes` bytes: small objects {"t":"p","c":[1,2,3]}, the blocks of a long document. Zero
  // turns it off.
  void pad_details(std::uint64_t bytes);
  // Snapshot pages hold up to `elements` elements whatever limit the request asks (zero: the asked
  // limit), as a careless node sending one huge page would.
  void set_snapshot_page_elements(std::uint64_t elements);

  // --- One-off failures, through the node's scripts -----------------------------------------------
  void fail_next(std::string method, std::string path, std::uint16_t status, std::string body = {},
                 std::size_t times = 1);
  // The request takes effect, then the answer is `status` instead, as from a gateway whose node went
  // on after the gateway gave up.
  void fail_after_applying(std::string method, std::string path, std::uint16_t status, std::size_t times = 1);
  // 429 with "Retry-After" set to `retry_after` as given (seconds or a date).
  void busy_next(std::string method, std::string path, std::string retry_after, std::size_t times = 1);
  // The answer breaks off after its head (the client sees a broken transfer); with `after_route` the
  // request takes effect first, so only its answer is lost.
  void break_next(std::string method, std::string path, bool after_route = false, std::size_t times = 1);
  // The connection closes without any answer. On a kept-alive connection the client library may then
  // send the request again by itself, as it does for a connection the server had closed.
  void drop_next(std::string method, std::string path, bool after_route = false, std::size_t times = 1);

  // A node serving a broken or hostile page: the next `times` GETs of `path` answer 200 with `body` as
  // JSON, byte for byte.
  void serve_page(std::string path, std::string body, std::size_t times = 1);
  // The next `times` GETs of `path` answer 200 with a feed page of about `total` bytes, streamed as it
  // is read, without a declared length (so only reading tells how long it is).
  void serve_huge_page(std::string path, std::uint64_t total, std::size_t times = 1);

  // The next `times` push records of the entity answer `status` (their whole batch with them, since a
  // batch is all or nothing; a 429 carries "Retry-After: 2").
  void answer_ops_of(std::string entity_id, std::uint16_t status, std::size_t times = 1);
  // The next ranged read of the attachment breaks off after `after_bytes` of its piece (calls queue up).
  void cut_download(std::string attachment_id, std::size_t after_bytes);
  // The attachment's ranged reads answer 206 without "content-range" (until `reset_ranges`).
  void answer_pieces_without_range(std::string attachment_id);
  void reset_ranges();
  // Runs `change` just before the nth content read from now (1: the next one) is answered.
  void before_download(std::size_t nth, std::function<void()> change);
  std::size_t downloads_served() const;

  // --- What the node received ---------------------------------------------------------------------
  // Per operation id (a push record's "clientOpId", a recorded write's "Idempotency-Key"): how many
  // requests carried it, and how many times it took effect (an all-or-nothing batch that failed
  // leaves no trace; an answer replayed for a known id does not count).
  std::map<std::string, std::size_t> received_ops() const;
  std::map<std::string, std::size_t> applied_ops() const;
  std::vector<SimWrite> writes() const;
  // Every push record received, in order (applied or not).
  std::vector<kernel::json::Json> pushed() const;
  // Bytes the node holds of a resumable upload, none without one.
  std::optional<std::uint64_t> upload_received(std::string_view attachment_id, std::string_view sha256) const;
  // File names of whole replacements, in order.
  std::vector<std::string> replaced_names() const;

  // --- Seed ---------------------------------------------------------------------------------------
  // Loads {"entities": [{"type", "id", "version"?, "data"?, "deleted"?, "content"?}], "keyset"?,
  // "detailBytes"? (pad_details), "detailBlocksFirst"? (the padding first, so that a detail's keys
  // are in byte order), "snapshotPageElements"? (set_snapshot_page_elements)}.
  // Throws std::invalid_argument with a reason when the seed is malformed.
  void load_seed(const kernel::json::Json& seed);

  struct State;

 private:
  SimNode& node_;
  std::shared_ptr<State> state_;
};

}  // namespace q7::test

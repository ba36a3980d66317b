// The node's wire records, without any HTTP: reading the change feed and snapshot answers into the
// local store's entities, building the push record of a queued operation, reading the version out of
// a conflict answer, the Retry-After and offset headers, and the small JSON readers every answer
// shares. `HttpRemote` sends and receives; these functions decide what the bytes mean.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/node/remote.h"
#include "sync/store/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::node {

using kernel::json::Json;

// --- Small readers ---------------------------------------------------------------------------------

// The text of member `key` of an object: a number as JSON writes it, a non-empty string as it is;
// anything else (absent, empty string, null, other kinds, `value` not an object) is none.
std::optional<std::string> str_of(const Json& value, std::string_view key);
// The list inside an answer: the value itself when it is an array, else the array under the first of
// `keys` that holds one; otherwise empty. Consumes `value`.
Json as_list(Json value, std::initializer_list<std::string_view> keys);

// An unsigned decimal: an optional "+", then digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Milliseconds from a "retry-after" header given in whole seconds; none when absent, malformed, or a
// date (callers then wait their own default).
std::optional<std::uint64_t> retry_after(const kernel::Headers& headers);
// The "upload-offset" header as an unsigned decimal.
std::optional<std::uint64_t> upload_offset(const kernel::Headers& headers);

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);
// An HTTP method token (RFC 9110 tchar), not empty.
bool valid_method(std::string_view method);

// --- Pull side -------------------------------------------------------------------------------------

// An entity as the node describes it; workspace and parent ids derived from its data.
store::Entity entity_from_data(std::string entity_type, std::string id, std::optional<std::int64_t> version,
                               Json data, bool deleted);

struct FeedEntity {
  store::Entity entity;
  std::int64_t seq = 0;
};
// One change-feed record; none when it names no entity type or id, or when its data is JSON text
// that cannot be read for a reason other than its syntax (nested too deep): then `unreadable`, when
// given, receives the reason.
std::optional<FeedEntity> entity_from_change(const Json& record, std::string* unreadable = nullptr);

// Appends the entities of one snapshot element: its item, the item's nested children (parents before
// children), the element's attachments and every role list met on the way.
void entities_from_meta(const Json& element, std::vector<store::Entity>& out);

// A 2xx feed answer read after `cursor` with `limit`. An answer without its record list is the
// node's error (`Server` 502), never an empty page: the cursor moves only over records received.
// `cut`: how many containers nested too deep were cut while the body was read
// (json::parse_cutting_deep); a record holding one is set aside with a warning, and the cursor passes it.
Result<ChangePage> decode_changes(Json body, std::int64_t cursor, std::uint32_t limit, std::size_t cut = 0);
// A 2xx snapshot answer of the page requested at `offset` with `limit`; without its element list it
// is the node's error (`Server` 502), never an empty last page. An element holding a cut container is
// set aside with a warning.
Result<SnapshotPage> decode_snapshot(Json body, std::uint32_t limit, std::uint64_t offset, bool keyset,
                                     std::optional<std::string> next_after, std::size_t cut = 0);

// The same pages read from an answer's text record by record, so that no more than one record is held
// parsed at a time: a page of many tiny records costs what its entities take, not a parsed document
// many times its size. Text that is not JSON is the node's error with the answer's `status`, as
// unparsed_answer words it; a container nested too deep is cut and its record set aside as above.
Result<ChangePage> read_changes(std::string_view text, std::uint16_t status, std::int64_t cursor,
                                std::uint32_t limit);
Result<SnapshotPage> read_snapshot(std::string_view text, std::uint16_t status, std::uint32_t limit,
                                   std::uint64_t offset, bool keyset, std::optional<std::string> next_after);

// A long page read through once for its outline: its text (UTF-8), which of its lists holds the
// records (the count of the page's lists, 1 for the feed and `kSnapshotListCount` for a snapshot:
// the text itself is the list) and how many members of that name the text has (the last one counts,
// as in a document read whole).
inline constexpr std::size_t kSnapshotListCount = 4;
struct UnreadPage {
  std::string text;
  std::size_t list = 0;
  std::size_t occurrences = 0;
};
// read_changes for a long page (`kLongPageBytes` and more): every record is read for the positions,
// but no entity is kept; `cursor`, `more` and `now_seq` are those read_changes gives, `entities` is
// empty and `unread` holds the text for read_changes_slices. The same errors as read_changes.
Result<ChangePage> outline_changes(std::string text, std::uint16_t status, std::int64_t cursor,
                                   std::uint32_t limit);
// The entities read_changes would give for an outlined page, handed over as read_snapshot_slices does.
Result<void> read_changes_slices(const UnreadPage& page, std::size_t slice,
                                 const std::function<Result<void>(std::vector<store::Entity>&)>& apply);
// read_snapshot for a long page (`kLongPageBytes` and more): only its outline is read, nothing built;
// `more` and `next_offset` are those read_snapshot gives, `entities` is empty and `unread` holds the
// text for read_snapshot_slices. The same errors as read_snapshot.
Result<SnapshotPage> outline_snapshot(std::string text, std::uint16_t status, std::uint32_t limit,
                                      std::uint64_t offset, bool keyset, std::optional<std::string> next_after);
// The entities read_snapshot would give for an outlined page, in the same order, handed to `apply`
// each time `slice` or more are read (an element's entities are never split) and at the end; `apply`
// may empty the slice or keep it. The first error of `apply` ends the read and is its result.
Result<void> read_snapshot_slices(const UnreadPage& page, std::size_t slice,
                                  const std::function<Result<void>(std::vector<store::Entity>&)>& apply);

// An answer with `status` whose body is not JSON: the node's error, naming the reader's complaint.
Error unparsed_answer(std::uint16_t status, const kernel::json::JsonError& e);

// --- Push side -------------------------------------------------------------------------------------

// The payload an operation carries to the node: its data (or {}), trimmed to the members the node
// takes for comments and attachments, with "id", "deleted" and "type" filled in.
Json push_data(const store::Op& op);
// The version the node should reach: base version + 1 for an edit of a known version, else 1.
std::int64_t push_version(const store::Op& op);
// The push record of one operation, stamped `now_ms`.
Json change_dto(const store::Op& op, std::string_view device_id, std::int64_t now_ms);

// The node's version named in a conflict answer: the first integer of "serverVersion",
// "currentVersion", "actualVersion" of a JSON object, else the digits after "server version".
std::optional<std::int64_t> conflict_version(std::string_view text);

// The upload progress kept with an operation: {"offset","sha256","total"} as compact JSON.
std::string transfer_state(std::uint64_t offset, std::string_view sha256, std::uint64_t total);

}  // namespace q7::sync::node

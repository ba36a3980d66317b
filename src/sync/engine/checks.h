// The engine's judgements about one entity against the node: whether it still exists there, whether
// a queued edit or a recorded interface write would overwrite a change somebody else made meanwhile,
// and the field helpers the push pass, the application of pages and the online-write guard share
// (meta fields, comparison with a time tolerance, patching, access fields, copies of a batch error).
#pragma once
#include "kernel/json.h"
#include "kernel/task.h"
#include "sync/error/error.h"
#include "sync/store/parent_types.h"
#include "sync/store/records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace q7::sync::node {
class Remote;
}
namespace q7::sync::engine {
class BlockingStore;
}

namespace q7::sync::engine {

using kernel::json::Json;

// --- Node paths -----------------------------------------------------------------------------------

// "/v1/pages/", "/v1/forms/", "/v1/folders/", "/v1/project/", "/v1/project/task/", "/v1/attachments/"
// by entity type (ASCII case ignored); none for other types.
std::optional<std::string_view> node_base(std::string_view entity_type);
// The node path that reads one entity ("{base}{id}", "/details" after an attachment's).
std::optional<std::string> node_path(std::string_view entity_type, std::string_view id);

// The parent type names by number (NONE 0 ... ASSISTANTCHAT 15), and back, as the store's table
// holds them.
using store::parent_type_name;
using store::parent_type_num;
// A "parentType" value: a name, or a number (JSON integer or integer text); none otherwise.
std::optional<std::string> parent_type_from_value(const Json* value);

// --- Field helpers --------------------------------------------------------------------------------

// Ends in "At" (case-sensitive), or is one of "updatedBy", "createdBy", "updated_by", "created_by",
// "version": never a reason for a clash, never merged.
bool is_meta_key(std::string_view key);
// A time in Unix milliseconds: an integer (saturating), a float truncated toward zero (NaN 0), or a
// text that is an RFC 3339 date-time or a signed decimal integer.
std::optional<std::int64_t> value_millis(const Json* value);
// Differ as values; "...At" fields that both read as times differ only by 1,000 ms or more.
bool differs(std::string_view key, const Json* a, const Json* b);
// Some non-meta field other than "deleted" differs between objects `a` and `b`, either way: changed,
// added or removed (a null member counts as absent).
bool edited_between(const Json& a, const Json& b);
// An HTTP operation whose recorded "method" is exactly "DELETE".
bool is_window_delete(const store::Op& op);
// A DELETE, or a recorded write that deletes.
bool deletes(const store::Op& op);
// A recorded write that takes an item back from the trash ("PUT" on a path ending in "/restore").
bool is_restore(const store::Op& op);
// The base with the patch's missing fields added (both objects); otherwise the base unchanged.
Json with_missing_patch(Json base, const std::optional<Json>& patch);
// Removes the access and authorship fields of an UPDATE or DELETE edit.
void strip_access_on_edit(store::Op& op);
// The error as each operation of a failed batch gets it.
Error clone_err(const Error& e);

// Whether an interface write would overwrite a change made on the node since `before`.
bool window_clash(const Json& body, const Json* before, const Json& current, bool content, bool before_unknown);

// --- Asking the node ------------------------------------------------------------------------------

enum class Gone : std::uint8_t { Gone, Present, Unknown };
// Never fails: any missing piece of knowledge is Unknown.
kernel::Task<Gone> gone_state(node::Remote& remote, const BlockingStore& store, const store::Op& op);

struct PrecheckSend {
  std::optional<Json> seen;     // what the writer last saw, when known
  std::optional<Json> current;  // the node's copy now, when it was read
};
struct PrecheckConflict {
  std::int64_t conflict_id = 0;
};
using Precheck = std::variant<PrecheckSend, PrecheckConflict>;
// For UPDATE and HTTP operations before they go.
kernel::Task<std::expected<Precheck, Error>> precheck_seen(node::Remote& remote, const BlockingStore& store,
                                                           const store::Op& op);

}  // namespace q7::sync::engine

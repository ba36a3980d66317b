// Readers of what an offline write brings and of the account it is made for: body fields, integers
// in any of the forms the interface sends them, the client's operation id, the account's user id and
// whether it works without a node, and the form of a task key. None of these fail.
#pragma once
#include "kernel/decimal.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// The program's one reader of a signed decimal (kernel/decimal.h), under the name these readers use.
using kernel::decimal_i64;

// The member's text, trimmed, when it is a string that is not blank.
std::optional<std::string> text_field(const kernel::json::Json& object, std::string_view key);

// A copy of the member, of any type; null when absent.
kernel::json::Json value_or_null(const kernel::json::Json& object, std::string_view key);

// An integer from a string (trimmed, `decimal_i64`), an integer number (one above the signed range
// read as a float), or a float (truncated toward zero, saturated to the signed range, NaN as 0); none
// for anything else.
std::optional<std::int64_t> int_value(const kernel::json::Json* value);

// The client's operation id of a write: the first of "idempotency-key" and "x-idempotency-key" that
// is present with a clean value (tab and visible ASCII only) decides; its trimmed text as sent when it
// reads as a UUID, else none.
std::optional<std::string> client_op_id(const kernel::Headers& headers);

// The account's user id as a JSON string; null when unknown.
store::Result<kernel::json::Json> current_user_id(store::Store& store);

// The account works without a node; false when the flag cannot be read.
bool local_only(const disk::Disk& disk);

// The "PROJECT-12" form of a task key: split at the last "-", a prefix of Unicode letters and numerals
// that begins with a letter, and a suffix of ASCII digits; neither part empty.
bool is_task_key(std::string_view text);

}  // namespace q7::sync::items

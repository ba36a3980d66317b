// Parent types of workspace items: the numbers the node's "parentType" field uses for each kind of
// parent, and the rules that resolve the parent type of a new item, of a comment's parent and of a raw
// request value. None of these fail: what cannot be told gives the documented default.
#pragma once
#include "kernel/json.h"
#include "sync/store/parent_types.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// A parent type's number by name and its name by number, as the store's table holds them.
using store::parent_type_name;
using store::parent_type_num;

// The canonical name of a raw "parentType" value: a string holding a decimal integer names that
// number, any other string is looked up as a name; an integer number names that number; anything else
// (absent, null, booleans, fractions, unsigned values above the signed range, arrays, objects) none.
std::optional<std::string> parent_type_from_value(const kernel::json::Json* value);

// The parent type of a new item: the type of the live local entity `parent_id` names when the table
// holds it, else the body's raw `parent_type`, else "WORKSPACE".
std::string resolve_parent_type(store::Store& store, std::optional<std::string_view> parent_id,
                                 const kernel::json::Json* parent_type);

// The parent type text of a comment's parent: the canonical name when the value gives one, else a
// string's trimmed text as sent (any case, possibly empty), else "PAGE".
std::string parent_type_text(const kernel::json::Json* value);

// Sets the data's "parentType" to the number of `name` (null without one) unless the data already
// holds a non-null "parentType". Data that is not an object is left alone.
void ensure_parent_type(kernel::json::Json& data, std::optional<std::string_view> name);

}  // namespace q7::sync::items

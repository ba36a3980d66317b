// Reading a JSON text through without building it, for a text the program only keeps and hands on
// whole (a node's detail answer): a document of many small objects takes ten to twenty times its text
// in memory, the reader alone takes only the depth of its open containers.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::kernel::json {

// What a JSON text holds at its top level.
enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Reads `text` as parse() does, with the same errors (the depth bound included), without building the
// document: what it holds at the top when it would parse. Never throws.
std::expected<Kind, JsonError> check(std::string_view text);

// --- dump() of a text, without the document -------------------------------------------------------
// A detail kept or served is written in dump()'s bytes (the bytes `dump(parse(text))` gives), which a
// node's text often is not: its keys out of order, floats and escapes spelled its own way. These write
// those bytes as the reader goes. Containers are written as they close; only an object whose keys are
// out of order is rearranged, in place. A top-level object is put in key order by its members'
// places in the text, so a long document takes about its text once more, never a document of it.

// A member of an object: its name as parse() reads it (escapes undone) and its value's text.
struct MemberText {
  std::string name;
  std::string_view value;
};

// dump(parse(text)), with parse()'s errors. Never throws.
std::expected<std::string, JsonError> compact(std::string_view text);

// dump() of the object `base` holds with the members of `over` put over its own, in order (a later one
// wins, as assignments would): none when `base` is JSON but no object; an error when it, or a value of
// `over`, is not JSON. Never throws.
std::expected<std::optional<std::string>, JsonError> compact_object(std::string_view base,
                                                                    std::span<const MemberText> over);

// The members of the object `text` holds, in the order written (a repeated name as often as it is
// written; parse() keeps the last), each value's text in place: none when the text is JSON but no
// object; parse()'s error when it is not JSON.
std::expected<std::optional<std::vector<MemberText>>, JsonError> object_member_texts(std::string_view text);

// The members named in `wanted` of the object `text` holds, as parse() reads them (of a repeated name,
// the last), the others passed over: none when the text is JSON but no object; parse()'s error when it
// is not JSON.
std::expected<std::optional<Json>, JsonError> object_members(std::string_view text,
                                                            std::span<const std::string_view> wanted);

}  // namespace q7::kernel::json

/*
 * Decides, before a queued operation is sent, whether the node's copy has moved in a way the
 * operation would overwrite, and whether an entity still exists there. The pre-send check takes
 * the edit's body and the state the edit was made on, reads the same members of the node's current
 * copy, and ends in a send, a recorded conflict or an error. Field helpers define what counts as a
 * change: bookkeeping members are skipped and times are compared with a tolerance. The
 * page-applying code leans on the same helpers, so changing one of them shifts conflict detection
 * on both the receiving and the sending side.
 */
#include "sync/engine/checks.h"

#include "kernel/json_scan.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/target.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/engine/blocking_store.h"
#include "sync/engine/constants.h"
#include "sync/node/node_path.h"
#include "sync/node/remote.h"
#include "sync/perm/field_rights.h"
#include "sync/store/apply.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace q7::sync::engine {

namespace json = kernel::json;

namespace {

// `type` is held in upper case because node_base upper-cases what it looks up, and `base` ends in
// a slash so that an id can be appended directly.
struct PathRow {
  std::string_view type;
  std::string_view base;
};
constexpr std::array<PathRow, 6> kPaths = {{{"PAGE", "/v1/pages/"},
                                            {"FORM", "/v1/forms/"},
                                            {"FOLDER", "/v1/folders/"},
                                            {"PROJECT", "/v1/project/"},
                                            {"PROJECTTASK", "/v1/project/task/"},
                                            {"ATTACHMENT", "/v1/attachments/"}}};
constexpr std::string_view kAttachment = "ATTACHMENT";

// Matched exactly, case included. Time members are not listed because is_meta_key catches them by
// their "At" ending.
constexpr std::array<std::string_view, 5> kMetaNames = {"updatedBy", "createdBy", "updated_by", "created_by",
                                                        "version"};

// Reads a number only when it fills the whole text: "+15" gives 15, while "15x", an empty text and
// a value too large for T give nothing. The plus is removed by hand because std::from_chars does
// not accept one.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T v{};
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads exactly `n` decimal digits starting at `at`. It checks the bounds itself, so callers may
// ask past the end; `out` means something only when the result is true.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either case.
std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test has to stand before the first s[4]: 20 characters is the shortest full form,
  // "2024-01-02T03:04:05Z", and it also covers the s[19] read further down.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into the first instant
  // of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (s[at] == '.') {
    ++at;
    std::size_t count = 0;
    // Only the first three digits count and later ones are cut off, not rounded: ".123987" gives
    // 123. The padding loop after it scales short fractions, so ".5" becomes 500.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (count < 3) millis = millis * 10 + (s[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }
  std::int64_t offset_min = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The cast comes before the sign because an unsigned product with -1 would wrap. The offset is
    // subtracted later: "+03:00" is 180 minutes, so 12:00 with it is 09:00 UTC.
    offset_min = static_cast<std::int64_t>(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t days = kernel::days_from_civil(year, month, day);
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return secs * 1000 + millis;
}

// A null pointer and a value that is not an object both read as having no members, so callers can
// pass a copy they may not have without testing it first.
const Json* checked_member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  return json::find(*obj, key);
}

// Presence is what counts: a member holding null is still found.
bool has_any(const Json* obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (checked_member(obj, k)) return true;
  }
  return false;
}

// The first of "draftContent" and "content" that is a string; empty otherwise.
std::string text_of(const Json* x) {
  // The draft wins over the published text. A "draftContent" that is null or not a string does not
  // stop the search, and "content" is tried next.
  for (auto key : {"draftContent", "content"}) {
    if (const Json* v = checked_member(x, key); v && v->is_string()) return v->get<std::string>();
  }
  return {};
}

// The members of the node's copy and of the state an edit was made on that the pre-send check
// compares: those the edit's body names, the text of a page, its time and version.
std::vector<std::string> compared_names(const Json& body) {
  std::vector<std::string> out;
  for (const auto& [key, value] : body.items()) out.push_back(key);
  // The fixed names are added only when the body does not already name them, so the list holds
  // each name once.
  for (std::string_view key : {"draftContent", "content", "hasDraft", "updatedAt", "version"}) {
    if (!body.contains(key)) out.emplace_back(key);
  }
  return out;
}

// The members named in `wanted` of the node's answer (an object of them), read in place; an answer
// that is not an object, or not in the compact form, is read whole as it always was.
std::expected<Json, Error> answer_members(const node::JsonText& answer, const std::vector<std::string>& wanted) {
  if (answer.kind == json::Kind::Object) {
    std::vector<std::string_view> names(wanted.begin(), wanted.end());
    if (auto members = json::compact_members(answer.text, names)) return std::move(*members);
  }
  auto whole = json::parse(answer.text);
  if (!whole) return std::unexpected(Error(error::BadRequest{whole.error().message}));
  // An answer that is not an object goes back unchanged; the comparisons then find no members in
  // it and see no clash.
  if (!whole->is_object()) return std::move(*whole);
  Json out = Json::object();
  // A name the answer lacks is left out rather than set to null, so the checks can still tell an
  // absent member from a null one.
  for (const auto& name : wanted) {
    if (const Json* v = json::find(*whole, name)) out[name] = *v;
  }
  return out;
}

}  // namespace

// --- Node paths -------------------------------------------------------------------------------------

std::optional<std::string_view> node_base(std::string_view entity_type) {
  // The lookup ignores ASCII case. The returned view points into the static table, so it stays
  // valid after the argument is gone.
  const std::string upper = kernel::text::ascii_upper(entity_type);
  for (const auto& row : kPaths) {
    if (row.type == upper) return row.base;
  }
  return std::nullopt;
}

// Gives the path for reading one entity: id "42" becomes "/v1/pages/42" for a PAGE and
// "/v1/attachments/42/details" for an ATTACHMENT. A type missing from the table has no path, and
// callers must handle that.
std::optional<std::string> node_path(std::string_view entity_type, std::string_view id) {
  auto base = node_base(entity_type);
  if (!base) return std::nullopt;
  // An id is one path segment, whatever it holds.
  const std::string segment = node::encode_component(id);
  if (kernel::text::ascii_upper(entity_type) == kAttachment)
    return fmt::format("{}{}/details", *base, segment);
  return fmt::format("{}{}", *base, segment);
}

// Accepts a parent type as an integer, as digits in a string or as a name, and brings each to the
// same name by going through its number. A number or name that is not known gives nothing.
std::optional<std::string> parent_type_from_value(const Json* value) {
  if (!value) return std::nullopt;
  std::optional<std::int64_t> number;
  if (json::is_integer(*value)) {
    number = json::as_i64(*value);
  } else if (value->is_string()) {
    const auto text = kernel::text::trim_white(value->get_ref<const std::string&>());
    number = whole_number<std::int64_t>(text);
    if (!number) number = parent_type_num(text);
  }
  if (!number) return std::nullopt;
  auto name = parent_type_name(*number);
  return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
}

// --- Field helpers ----------------------------------------------------------------------------------

bool is_meta_key(std::string_view key) {
  // The ending is case-sensitive: "updatedAt" is a meta key, "format" is not.
  if (key.size() >= 2 && key.ends_with("At")) return true;
  for (auto name : kMetaNames) {
    if (key == name) return true;
  }
  return false;
}

// Brings the forms a time can arrive in to one integer. Numbers outside the 64-bit range are
// clamped rather than refused; strings are tried as a date first and as a plain integer second.
// Null, booleans, arrays and objects give nothing.
std::optional<std::int64_t> value_millis(const Json* value) {
  if (!value) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Unsigned has to be tested before the general integer case, which is true for unsigned values
  // too and would read one above the signed maximum wrongly.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return 0;
    const double t = std::trunc(d);
    // The bound is 2^63 once stored as a double, the first value that no longer fits, hence >=.
    // Converting an out-of-range double to an integer is undefined behaviour, so both ends are cut
    // off before the cast.
    if (t >= 9223372036854775807.0) return kMax;
    if (t <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(t);
  }
  if (value->is_string()) {
    const auto text = kernel::text::trim_white(value->get_ref<const std::string&>());
    if (auto ms = rfc3339_ms(text)) return ms;
    return whole_number<std::int64_t>(text);
  }
  return std::nullopt;
}

// Times on "At" keys differ only from kTimeTolerance upwards, that value included. If either side
// cannot be read as a time, the strict comparison below decides, where one missing side is a
// difference and two missing sides are not.
bool differs(std::string_view key, const Json* a, const Json* b) {
  if (key.size() >= 2 && key.ends_with("At")) {
    auto ma = value_millis(a);
    auto mb = value_millis(b);
    if (ma && mb) {
      // Clamped values may sit at opposite ends of the 64-bit range, where a 64-bit subtraction
      // would overflow.
      const __int128 diff = static_cast<__int128>(*ma) - static_cast<__int128>(*mb);
      return diff >= kTimeTolerance || -diff >= kTimeTolerance;
    }
  }
  if (!a && !b) return false;
  if (!a || !b) return true;
  return !json::strict_equal(*a, *b);
}

// Tells whether anything but bookkeeping and the "deleted" flag differs between two copies. If
// either one is not an object, the answer is false. For example, {"a":1,"b":null} against {"a":1}
// is no edit.
bool edited_between(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  // Both ways: a field someone else added or took away is their edit as much as a changed one. A
  // null member counts as no member, as the node leaves out empty fields or sends them as null.
  const auto changed_from = [](const Json& from, const Json& to) {
    for (const auto& [key, value] : from.items()) {
      // This skips the "At" keys as well, so the time tolerance in `differs` never comes into play
      // here and values are compared strictly.
      if (is_meta_key(key) || key == "deleted") continue;
      const Json* mine = value.is_null() ? nullptr : &value;
      const Json* other = json::find(to, key);
      if (other && other->is_null()) other = nullptr;
      if (differs(key, mine, other)) return true;
    }
    return false;
  };
  // Each pass walks only its first argument's keys: with {"a":1} against {"a":1,"c":2}, the first
  // pass sees nothing and the second finds "c".
  return changed_from(a, b) || changed_from(b, a);
}

// A deletion may also be queued as a recorded HTTP write, with the method kept inside its data.
// The method is compared exactly, in upper case.
bool is_window_delete(const store::Op& op) {
  if (op.operation != store::Operation::Http || !op.data || !op.data->is_object()) return false;
  return json::get_str(*op.data, "method") == std::optional<std::string_view>("DELETE");
}

bool deletes(const store::Op& op) {
  return op.operation == store::Operation::Delete || is_window_delete(op);
}

// A restore is recognised by a recorded PUT whose path ends in "/restore". A write without a path
// is not one.
bool is_restore(const store::Op& op) {
  if (op.operation != store::Operation::Http || !op.data || !op.data->is_object()) return false;
  if (json::get_str(*op.data, "method") != std::optional<std::string_view>("PUT")) return false;
  return kernel::Target(json::get_str(*op.data, "path").value_or("")).path().ends_with("/restore");
}

// Fills gaps only: a member already in `base` wins even when it is null. {"a":null} patched with
// {"a":1,"b":2} gives {"a":null,"b":2}.
Json with_missing_patch(Json base, const std::optional<Json>& patch) {
  if (!patch || !base.is_object() || !patch->is_object()) return base;
  for (const auto& [key, value] : patch->items()) {
    if (!base.contains(key)) base[key] = value;
  }
  return base;
}

// Changes the operation's data in place. Creations and recorded HTTP writes pass through
// untouched.
void strip_access_on_edit(store::Op& op) {
  if (op.operation != store::Operation::Update && op.operation != store::Operation::Delete) return;
  if (!op.data || !op.data->is_object()) return;
  const std::size_t removed = perm::field_rights::strip_on_edit(op.entity_type, *op.data);
  if (removed > 0) {
    log::debug(kLogTarget, "поля доступа и авторства в правку не идут",
               {{"entity", op.entity_id}, {"fields", std::to_string(removed)}});
  }
}

// Rebuilds an error by kind. Disk-full, retry-after, offline and server errors keep their kind;
// any other becomes a server error 500 carrying only the message, so code that branches on the
// kind cannot recognise it afterwards.
Error clone_err(const Error& e) {
  if (auto* full = e.get<error::DiskFull>()) return Error(*full);
  if (auto* later = e.get<error::RetryAfter>()) return Error(*later);
  if (e.is<error::Offline>()) return Error(error::Offline{});
  if (auto* server = e.get<error::Server>()) return Error(error::Server{server->status_code, server->body});
  return Error(error::Server{500, e.message()});
}

// Compares three states: what the edit started from, what the node has now and what the edit
// writes. Content edits are judged by their text, or by "updatedAt" when the earlier state holds
// no text; other edits go member by member. An edit that writes what the node already holds does
// not clash.
bool window_clash(const Json& body, const Json* before, const Json& current, bool content, bool before_unknown) {
  bool clash = false;
  const bool before_has_content = has_any(before, {"draftContent", "content", "hasDraft"});
  if (content && before_has_content) {
    const std::string now_text = text_of(&current);
    // With the text unchanged since the edit began, the answer is final. Otherwise the draft must
    // equal the node's text: from "A", with the node now at "B", a draft "C" clashes and a draft
    // "B" does not.
    if (text_of(before) == now_text) return false;
    const Json* draft = checked_member(&body, "draftContent");
    clash = !(draft && draft->is_string() && draft->get_ref<const std::string&>() == now_text);
  } else if (content) {
    const Json* was = checked_member(before, "updatedAt");
    const Json* now = checked_member(&current, "updatedAt");
    // Without an earlier text, a moved time stands in for a changed one. The edit passes only if
    // its own "updatedAt" is strictly equal to the node's present value.
    if (was && now && differs("updatedAt", was, now)) {
      const Json* mine = checked_member(&body, "updatedAt");
      clash = !mine || !json::strict_equal(*mine, *now);
    }
  } else if (before && before->is_object() && current.is_object() && body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (is_meta_key(key)) continue;
      const Json* was = json::find(*before, key);
      const Json* now = json::find(current, key);
      // A member missing from either copy gives no proof of someone else's change and is passed
      // over. With a title that went from "A" to "B" on the node, an edit writing "C" clashes.
      if (!was || !now || !differs(key, was, now)) continue;
      if (!json::strict_equal(value, *now)) {
        clash = true;
        break;
      }
    }
  }
  // With no earlier state to show who changed what, any non-null member of the node that differs
  // from the edit's value counts as a clash.
  if (before_unknown && !before && !clash && body.is_object() && current.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (is_meta_key(key)) continue;
      const Json* now = json::find(current, key);
      if (now && !now->is_null() && !json::strict_equal(*now, value)) return true;
    }
  }
  return clash;
}

// --- Asking the node --------------------------------------------------------------------------------

kernel::Task<Gone> gone_state(node::Remote& remote, const BlockingStore& store, const store::Op& op) {
  // Failed requests and facts that cannot be established end in Unknown, so Gone is returned only
  // on a positive sign: an empty answer, a deletion flag, or an attachment absent from its
  // parent's list.
  auto path = node_path(op.entity_type, op.entity_id);
  if (!path) co_return Gone::Unknown;
  auto answer = co_await remote.get_json(*path);
  if (!answer) co_return Gone::Unknown;
  // The outer result says whether the request worked, the inner one whether the node has such an
  // entity.
  if (!*answer) co_return Gone::Gone;
  const Json& node = **answer;
  for (auto key : {"deleted", "isDeleted"}) {
    if (const Json* v = checked_member(&node, key); v && v->is_boolean() && v->get<bool>()) co_return Gone::Gone;
  }
  // For an attachment the details answer alone does not settle it; it must also appear in its
  // parent's list, which needs the parent's id and type.
  if (kernel::text::ascii_upper(op.entity_type) != kAttachment) co_return Gone::Present;

  auto local =
      co_await store.blocking([&](store::Store& s) { return s.entities().entity(op.entity_type, op.entity_id); });
  // Points into `local`, which must stay alive and unchanged for the rest of the coroutine. A
  // failed or empty read leaves it null, and the node's own members are then used where they
  // exist.
  const Json* local_data = local && *local ? &(**local).data : nullptr;
  std::optional<std::string> parent;
  if (const Json* p = checked_member(&node, "parentId"); p && p->is_string()) {
    parent = p->get<std::string>();
  } else if (const Json* lp = checked_member(local_data, "parentId"); lp && lp->is_string()) {
    parent = lp->get<std::string>();
  }
  if (!parent) co_return Gone::Unknown;

  // The type is sought in the local copy, then from the stored entity with the parent's id, then
  // in the node's answer. ATTACHMENT in a "parentType" member is dropped as no answer, so the next
  // source gets its turn.
  std::optional<std::string> parent_type = parent_type_from_value(checked_member(local_data, "parentType"));
  if (parent_type == std::optional<std::string>(kAttachment)) parent_type.reset();
  if (!parent_type) {
    auto stored = co_await store.blocking([&](store::Store& s) { return s.entities().entity_type_of(*parent); });
    if (stored && *stored) {
      // Going from name to number and back yields the spelling parent_type_name uses, whatever
      // form was stored.
      if (auto number = parent_type_num(**stored)) {
        if (auto name = parent_type_name(*number)) parent_type = std::string(*name);
      }
    }
  }
  if (!parent_type) {
    parent_type = parent_type_from_value(checked_member(&node, "parentType"));
    if (parent_type == std::optional<std::string>(kAttachment)) parent_type.reset();
  }
  if (!parent_type) co_return Gone::Unknown;

  auto list = co_await remote.get_json("/v1/attachments/by-parent" +
                                       node::Query().add("parentId", *parent).add("parentType", *parent_type).text());
  // Only a real array can prove absence. An empty array is such proof and leads to Gone; a failed
  // or oddly shaped answer is not.
  if (!list || !*list || !(**list).is_array()) co_return Gone::Unknown;
  for (const Json& item : **list) {
    if (const Json* id = checked_member(&item, "id"); id && id->is_string() && id->get_ref<const std::string&>() == op.entity_id) {
      co_return Gone::Present;
    }
  }
  co_return Gone::Gone;
}

kernel::Task<std::expected<Precheck, Error>> precheck_seen(node::Remote& remote, const BlockingStore& store,
                                                           const store::Op& op) {
  using Out = std::expected<Precheck, Error>;
  auto base = node_base(op.entity_type);
  // Attachments and types without a node path are sent unchecked.
  if (!base || kernel::text::ascii_upper(op.entity_type) == kAttachment) co_return Out(PrecheckSend{});

  std::optional<Json> body;
  std::optional<Json> before;
  bool before_unknown = false;
  if (op.operation == store::Operation::Http) {
    if (op.data && op.data->is_object()) {
      if (const Json* b = json::find(*op.data, "body")) body = *b;
      before_unknown = json::get_bool(*op.data, "beforeUnknown") == std::optional<bool>(true);
    }
    if (body && body->is_object()) {
      // A "before" present as null means there is no earlier state, and the store is not asked;
      // only a missing key leads to the read below. op.data can be dereferenced here because
      // `body` is set only when it is an object.
      if (const Json* b = json::find(*op.data, "before")) {
        // Read whole by the caller: taken as it is.
        if (!b->is_null()) before = *b;
      } else {
        // Read without it (op_row_lean): only the members this check compares come out of the store.
        const std::vector<std::string> wanted = compared_names(*body);
        auto seen = co_await store.blocking([&](store::Store& s) { return s.queue().before_members(op.seq, wanted); });
        if (!seen) co_return Out(std::unexpect, std::move(seen.error()));
        before = std::move(*seen);
      }
    }
  } else if (op.operation == store::Operation::Update) {
    // An update carries its edit as the data itself, and its earlier state is the node's copy as
    // last stored here.
    body = op.data;
    auto seen = co_await store.blocking([&](store::Store& s) {
      return s.with_tx(
          [&](store::Tx& tx) { return store::server_data_tx(tx, op.entity_type, op.entity_id); });
    });
    if (!seen) co_return Out(std::unexpect, std::move(seen.error()));
    before = std::move(*seen);
  } else {
    co_return Out(PrecheckSend{});
  }
  if (!body || !body->is_object()) co_return Out(PrecheckSend{});

  // Needs both the device id and the base version, the same pair edit_clashes asks for when it has
  // no previous copy.
  const bool version_test =
      op.operation == store::Operation::Update && op.device_id.has_value() && op.base_version.has_value();
  // With nothing to compare against, the request to the node is spared.
  if (!before && !before_unknown && !version_test) co_return Out(PrecheckSend{});

  // The node's copy as text, and of it only the members the check and the edit's sending read: a
  // long document's detail built whole would take ten to twenty times its text.
  auto answer = co_await remote.get_text(*node_path(op.entity_type, op.entity_id));
  if (!answer) co_return Out(std::unexpect, std::move(answer.error()));
  // The node has no copy to clash with, so the operation goes on without a current state.
  if (!*answer) co_return Out(PrecheckSend{before, std::nullopt});
  std::vector<std::string> wanted = compared_names(*body);
  // For an update, the members of the earlier state are read too, because `current` is handed on
  // with the send result and not only compared here.
  if (op.operation == store::Operation::Update && before && before->is_object()) {
    for (const auto& [key, value] : before->items()) wanted.push_back(key);
  }
  auto read = co_await kernel::blocking([&] { return answer_members(**answer, wanted); });
  if (!read) co_return Out(std::unexpect, std::move(read.error()));
  const Json current = std::move(*read);

  // The presence of "draftContent" in a recorded write selects the text comparison, even if its
  // value is null. Updates go member by member.
  const bool content = op.operation == store::Operation::Http && json::find(*body, "draftContent") != nullptr;
  bool clash = window_clash(*body, before ? &*before : nullptr, current, content, before_unknown);
  std::optional<std::int64_t> server_version;
  if (const Json* v = checked_member(&current, "version")) server_version = json::as_i64(*v);
  // Catches what window_clash lets pass for lack of an earlier value. With base version 5 and the
  // node at 7, a differing title is a conflict; with the node still at 5 this test is skipped.
  if (!clash && version_test && server_version && *server_version > *op.base_version) {
    for (const auto& [key, value] : body->items()) {
      if (is_meta_key(key)) continue;
      const Json* now = checked_member(&current, key);
      if (now && !json::strict_equal(*now, value)) {
        clash = true;
        break;
      }
    }
  }
  if (clash) {
    // The conflict keeps the node's whole copy, to be shown and taken: built here, once.
    auto id = co_await store.blocking([&](store::Store& s) -> std::expected<std::int64_t, Error> {
      // `current` holds only the requested members, so the text is parsed again in full. It is
      // emptied straight afterwards, so that the text and the built copy are not both held while
      // the conflict is written.
      auto whole = json::parse((*answer)->text);
      if (!whole) return std::unexpected(Error(error::BadRequest{whole.error().message}));
      (*answer)->text = std::string();
      return s.conflicts().record_conflict(op, server_version, *whole, std::nullopt, store::ConflictKind::BothEdited);
    });
    if (!id) co_return Out(std::unexpect, std::move(id.error()));
    co_return Out(PrecheckConflict{*id});
  }
  // `before` is moved out here, so any further check on it has to come earlier.
  co_return Out(PrecheckSend{std::move(before), current});
}

}  // namespace q7::sync::engine

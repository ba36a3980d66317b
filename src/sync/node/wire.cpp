#include "sync/node/wire.h"

#include "kernel/json_cut.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time_slice.h"
#include "sync/store/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <span>

namespace q7::sync::node {

namespace json = kernel::json;

namespace {

constexpr std::string_view kWireLog = "q7_sync::http";

// The members the node takes in a comment's or an attachment's payload; others are dropped.
constexpr std::array<std::string_view, 16> kCommentMembers = {
    "id",         "text",      "parentType", "parentId", "authorId",   "deleted",          "version",
    "createdAt",  "updatedAt", "deletedAt",  "children", "resolution", "resolvedByUserId", "commentType",
    "resolvedAt", "edited"};
constexpr std::array<std::string_view, 15> kAttachmentMembers = {
    "id",          "originalFileName", "contentType", "fileSize",  "storageType",
    "storagePath", "fileName",         "parentType",  "parentId",  "ownerId",
    "deleted",     "version",          "createdAt",   "updatedAt", "deletedAt"};

bool is_json_true(const Json* v) {
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

template <std::size_t N>
void keep_only(Json& obj, const std::array<std::string_view, N>& names) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end();) {
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) {
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
}

// A copy of `value` without the named members (copied whole when it is not an object), so that a
// subtree about to be dropped is never copied.
Json copy_without(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (std::find(names.begin(), names.end(), key) == names.end())
      members.emplace_hint(members.end(), key, member);
  }
  return out;
}

// The role lists met in one snapshot element, in the order they are gathered.
void append_roles(const Json& holder, std::vector<store::Entity>& out) {
  const Json* roles = json::get_array(holder, "roles");
  if (!roles) return;
  for (const Json& role : *roles) {
    auto id = str_of(role, "id");
    if (!id) continue;
    out.push_back(entity_from_data("ROLE", std::move(*id), json::get_i64(role, "version"), role,
                                   is_json_true(json::find(role, "deleted"))));
  }
}

}  // namespace

// --- Small readers ---------------------------------------------------------------------------------

std::optional<std::string> str_of(const Json& value, std::string_view key) {
  const Json* v = json::find(value, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return json::dump(*v);
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

Json as_list(Json value, std::initializer_list<std::string_view> keys) {
  if (value.is_array()) return value;
  if (value.is_object()) {
    for (auto key : keys) {
      Json* v = json::find(value, key);
      if (v && v->is_array()) return std::move(*v);
    }
  }
  return Json::array();
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> retry_after(const kernel::Headers& headers) {
  auto value = headers.get("retry-after");
  if (!value || !kernel::text::visible_ascii(*value)) return std::nullopt;
  auto secs = parse_unsigned(*value);
  if (!secs) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *secs > kMax / 1000 ? kMax : *secs * 1000;
}

std::optional<std::uint64_t> upload_offset(const kernel::Headers& headers) {
  auto value = headers.get("upload-offset");
  if (!value) return std::nullopt;
  return parse_unsigned(*value);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) kernel::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

bool valid_method(std::string_view method) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// --- Pull side -------------------------------------------------------------------------------------

store::Entity entity_from_data(std::string entity_type, std::string id, std::optional<std::int64_t> version,
                               Json data, bool deleted) {
  store::Entity e;
  if (kernel::text::ascii_upper(entity_type) == "WORKSPACE") {
    e.workspace_id = id;
  } else {
    e.workspace_id = str_of(data, "workspaceId");
    if (!e.workspace_id) e.workspace_id = str_of(data, "rootId");
  }
  e.parent_id = store::parent_of(data);
  if (!e.parent_id) e.parent_id = str_of(data, "workspaceItemId");
  e.entity_type = std::move(entity_type);
  e.id = std::move(id);
  e.version = version;
  e.data = std::move(data);
  e.deleted = deleted;
  e.local_dirty = false;
  return e;
}

std::optional<FeedEntity> entity_from_change(const Json& record, std::string* unreadable) {
  auto type = str_of(record, "entityType");
  if (!type) return std::nullopt;
  auto id = str_of(record, "entityId");
  if (!id) return std::nullopt;
  const std::int64_t seq = json::get_i64(record, "seq").value_or(0);
  const std::string operation = str_of(record, "operation").value_or("");

  Json data = Json::object();
  if (const Json* raw = json::find(record, "data")) {
    if (raw->is_string()) {
      auto parsed = json::parse(raw->get_ref<const std::string&>());
      if (!parsed && parsed.error().too_deep) {
        // Taking it as empty data would overwrite the entity with nothing; the record is set aside.
        if (unreadable) *unreadable = parsed.error().message;
        return std::nullopt;
      }
      if (parsed && !parsed->is_null()) data = std::move(*parsed);
    } else if (!raw->is_null()) {
      data = *raw;
    }
  }
  if (data.is_object()) data.erase("password");

  auto version = json::get_i64(record, "version");
  if (!version && data.is_object()) version = json::get_i64(data, "version");
  const bool deleted =
      kernel::text::ascii_upper(operation) == "DELETE" || is_json_true(json::find(data, "deleted"));
  return FeedEntity{
      entity_from_data(kernel::text::ascii_upper(*type), std::move(*id), version, std::move(data), deleted),
      seq};
}

void entities_from_meta(const Json& element, std::vector<store::Entity>& out) {
  const Json* item = &element;
  if (element.is_object()) {
    if (const Json* inner = json::find(element, "item")) item = inner;
  }
  auto type = str_of(*item, "type");
  auto id = str_of(*item, "id");
  if (type && id) {
    store::Entity e =
        entity_from_data(kernel::text::ascii_upper(*type), std::move(*id), json::get_i64(*item, "version"),
                         copy_without(*item, {"children", "permissions", "roles"}),
                         is_json_true(json::find(*item, "deleted")));
    if (!e.workspace_id) {
      if (auto root = json::get_str(*item, "rootId")) e.workspace_id = std::string(*root);
    }
    out.push_back(std::move(e));
    if (const Json* children = json::get_array(*item, "children")) {
      for (const Json& child : *children) entities_from_meta(child, out);
    }
  }

  const Json* attachments = element.is_object() ? json::get_array(element, "attachments") : nullptr;
  if (attachments) {
    for (const Json& attachment : *attachments) {
      auto att_id = str_of(attachment, "id");
      if (!att_id) continue;
      out.push_back(entity_from_data("ATTACHMENT", std::move(*att_id), json::get_i64(attachment, "version"),
                                     copy_without(attachment, {"permissions", "roles"}),
                                     is_json_true(json::find(attachment, "deleted"))));
    }
  }

  append_roles(*item, out);
  append_roles(element, out);
  if (attachments) {
    for (const Json& attachment : *attachments) append_roles(attachment, out);
  }
}

namespace {
// The list under the first of `keys` holding one, or the answer itself when it is a list.
Json* find_list(Json& body, std::initializer_list<std::string_view> keys) {
  if (body.is_array()) return &body;
  for (auto key : keys) {
    Json* v = json::find(body, key);
    if (v && v->is_array()) return v;
  }
  return nullptr;
}

Error missing_list(std::string_view what) {
  return Error(error::Server{502, fmt::format("в ответе узла нет {}", what)});
}
}  // namespace

namespace {
// Why a record or element holding a container cut while the page was read is set aside.
std::string cut_reason() {
  return fmt::format("arrays and objects nested deeper than {} levels", json::kMaxDepth);
}
}  // namespace

namespace {

// What one list of a feed page makes, record by record.
struct FeedReading {
  explicit FeedReading(std::int64_t cursor) : highest(cursor) {}

  void add(const Json& record, bool cut) {
    ++records;
    if (auto seq = json::get_i64(record, "seq"); seq && *seq > highest) highest = *seq;
    if (positions_only) return;
    std::string unreadable;
    std::optional<FeedEntity> fed;
    if (cut) {
      unreadable = cut_reason();
    } else {
      fed = entity_from_change(record, &unreadable);
    }
    if (!fed) {
      const Json* seq = json::find(record, "seq");
      std::string seq_text = seq ? json::dump(*seq) : std::string("null");
      if (!unreadable.empty()) {
        log::warn(kWireLog, "запись ленты не читается — откладываем",
                  {{"seq", std::move(seq_text)},
                   {"entity", str_of(record, "entityType").value_or("") + ":" + str_of(record, "entityId").value_or("")},
                   {"error", unreadable}});
      } else {
        log::warn(kWireLog, "запись ленты без типа или id — пропускаем", {{"seq", std::move(seq_text)}});
      }
      return;
    }
    entities.push_back(std::move(fed->entity));
  }

  ChangePage page(std::optional<std::int64_t> now_seq, std::uint32_t limit) && {
    ChangePage page;
    page.now_seq = now_seq;
    page.entities = std::move(entities);
    page.more = records >= limit;
    page.cursor = highest;
    if (page.now_seq && records < limit) page.cursor = std::max(*page.now_seq, highest);
    return page;
  }

  std::int64_t highest;
  std::size_t records = 0;
  std::vector<store::Entity> entities;
  // Only the positions are read (a long page's outline): no entity is made, nothing is said.
  bool positions_only = false;
};

// What one list of a snapshot page makes, element by element.
struct SnapshotReading {
  void add(const Json& element, bool cut) {
    ++elements;
    if (cut) {
      const Json* item = json::get_object(element, "item");
      log::warn(kWireLog, "элемент снимка не читается — откладываем",
                {{"entity", item ? str_of(*item, "type").value_or("") + ":" + str_of(*item, "id").value_or("") : ""},
                 {"error", cut_reason()}});
      return;
    }
    entities_from_meta(element, entities);
  }
  // An element read through without being built (a long page's outline).
  void skip() { ++elements; }

  SnapshotPage page(std::uint32_t limit, std::uint64_t offset, bool keyset, std::optional<std::string> next_after) && {
    SnapshotPage page;
    page.entities = std::move(entities);
    page.keyset = keyset;
    page.more = keyset ? next_after.has_value() : elements >= limit;
    page.next_after = std::move(next_after);
    page.next_offset = offset + elements;
    return page;
  }

  std::size_t elements = 0;
  std::vector<store::Entity> entities;
};

constexpr std::array<std::string_view, 1> kFeedLists = {"changes"};
constexpr std::array<std::string_view, 1> kFeedKept = {"nowSeq"};
// In the order they are looked for: the first one present as a list is the page's.
constexpr std::array<std::string_view, kSnapshotListCount> kSnapshotLists = {"items", "content", "data", "results"};

std::string missing_feed_list() {
  return "списка записей ленты (changes)";
}
std::string missing_snapshot_list() {
  return "списка элементов снимка (items, content, data или results)";
}

// Which list of a page read record by record is the page's: the text itself, else the first of the
// shape's lists that was one; none when there is no list.
std::optional<std::size_t> chosen_list(const json::PageOutline& outline, std::size_t lists) {
  if (outline.array) return lists;
  for (std::size_t i = 0; i < outline.list_found.size(); ++i) {
    if (outline.list_found[i]) return i;
  }
  return std::nullopt;
}

// A page read through once: the reading of its own list, which list that is (as `chosen_list` tells)
// and how many members of that name the text has; the object's kept members, if any.
template <class Reading>
struct ListsRead {
  Reading reading;
  std::size_t list = 0;
  std::size_t occurrences = 0;
  std::optional<Json> kept;  // when the text is an object
};

// Reads `text` with one reading per list it may hold (under each of `lists`, or the text itself),
// each started as `fresh` whenever its list begins, so the last member of a name counts. Records are
// built and added (`built`), or only counted through `skip()` (the outline of a long page). Fails as
// the node's answer with `status` when the text is not JSON, and with `missing` when it has no list.
template <bool built, class Reading, std::size_t N>
Result<ListsRead<Reading>> read_lists(std::string_view text, std::uint16_t status,
                                      const std::array<std::string_view, N>& lists,
                                      std::span<const std::string_view> keep, const Reading& fresh,
                                      std::string_view missing) {
  std::vector<Reading> readings(N + 1, fresh);
  std::array<std::size_t, N + 1> occurrences{};
  json::PageSink sink{.list_started =
                          [&](std::size_t list) {
                            readings[list] = fresh;
                            ++occurrences[list];
                          },
                      .record = {},
                      .skipped = {}};
  if constexpr (built) {
    sink.record = [&](std::size_t list, Json record, bool cut) {
      readings[list].add(record, cut);
      kernel::give_way();
    };
  } else {
    sink.skipped = [&](std::size_t list) { readings[list].skip(); };
  }
  auto outline = json::read_page(text, json::PageShape{.lists = lists, .keep = keep}, sink);
  if (!outline) return std::unexpected(unparsed_answer(status, outline.error()));
  const auto list = chosen_list(*outline, N);
  if (!list) return std::unexpected(missing_list(missing));
  ListsRead<Reading> out{std::move(readings[*list]), *list, occurrences[*list], std::nullopt};
  if (outline->object) out.kept = std::move(outline->kept);
  return out;
}

// A feed page: its records built into `fresh`'s kind of reading.
Result<ListsRead<FeedReading>> read_feed(std::string_view text, std::uint16_t status, const FeedReading& fresh) {
  return read_lists<true>(text, status, kFeedLists, kFeedKept, fresh, missing_feed_list());
}

// The feed's position now, when the page is an object that says it.
std::optional<std::int64_t> now_seq_of(const ListsRead<FeedReading>& read) {
  return read.kept ? json::get_i64(*read.kept, "nowSeq") : std::nullopt;
}

// A snapshot page: its elements built, or (not `built`) only counted.
template <bool built>
Result<ListsRead<SnapshotReading>> read_snapshot_lists(std::string_view text, std::uint16_t status) {
  return read_lists<built>(text, status, kSnapshotLists, {}, SnapshotReading(), missing_snapshot_list());
}

}  // namespace

Error unparsed_answer(std::uint16_t status, const json::JsonError& e) {
  return Error(error::Server{status, "тело ответа не разобрано как JSON: " + e.message});
}

Result<ChangePage> decode_changes(Json body, std::int64_t cursor, std::uint32_t limit, std::size_t cut) {
  const auto now_seq = body.is_object() ? json::get_i64(body, "nowSeq") : std::nullopt;
  Json* list = find_list(body, {"changes"});
  if (!list) return std::unexpected(missing_list(missing_feed_list()));
  const Json records = std::move(*list);
  FeedReading reading(cursor);
  for (const Json& record : records) reading.add(record, cut > 0 && json::holds_cut(record));
  return std::move(reading).page(now_seq, limit);
}

Result<ChangePage> read_changes(std::string_view text, std::uint16_t status, std::int64_t cursor,
                                std::uint32_t limit) {
  auto read = read_feed(text, status, FeedReading(cursor));
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->reading).page(now_seq_of(*read), limit);
}

Result<SnapshotPage> decode_snapshot(Json body, std::uint32_t limit, std::uint64_t offset, bool keyset,
                                     std::optional<std::string> next_after, std::size_t cut) {
  Json* list = find_list(body, {"items", "content", "data", "results"});
  if (!list) return std::unexpected(missing_list(missing_snapshot_list()));
  const Json elements = std::move(*list);
  SnapshotReading reading;
  for (const Json& element : elements) reading.add(element, cut > 0 && json::holds_cut(element));
  return std::move(reading).page(limit, offset, keyset, std::move(next_after));
}

Result<SnapshotPage> read_snapshot(std::string_view text, std::uint16_t status, std::uint32_t limit,
                                   std::uint64_t offset, bool keyset, std::optional<std::string> next_after) {
  auto read = read_snapshot_lists<true>(text, status);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->reading).page(limit, offset, keyset, std::move(next_after));
}

Result<SnapshotPage> outline_snapshot(std::string text, std::uint16_t status, std::uint32_t limit,
                                      std::uint64_t offset, bool keyset, std::optional<std::string> next_after) {
  // Only the elements of the page's list are counted: none is built.
  auto read = read_snapshot_lists<false>(text, status);
  if (!read) return std::unexpected(std::move(read.error()));
  SnapshotPage page = std::move(read->reading).page(limit, offset, keyset, std::move(next_after));
  page.unread = std::make_shared<const UnreadPage>(UnreadPage{std::move(text), read->list, read->occurrences});
  return page;
}

namespace {

// Reads only the outlined page's own list of `lists` (or the text itself), handing `reading`'s
// entities to `apply` each time `slice` of them are there, and the rest at the end.
template <class Reading, std::size_t N>
Result<void> read_slices(const UnreadPage& page, const std::array<std::string_view, N>& lists, Reading reading,
                         std::size_t slice, const std::function<Result<void>(std::vector<store::Entity>&)>& apply) {
  const bool whole = page.list >= lists.size();
  const std::span<const std::string_view> shape_lists =
      whole ? std::span<const std::string_view>() : std::span<const std::string_view>(&lists[page.list], 1);
  std::size_t seen = 0;
  std::optional<Error> failed;
  // Ends the read from inside the reader, which takes an exception out of the sink as its error.
  struct Stop : std::exception {};
  auto hand_over = [&]() -> bool {
    if (reading.entities.empty()) return true;
    if (auto ok = apply(reading.entities); !ok) {
      failed = std::move(ok.error());
      return false;
    }
    reading.entities.clear();
    return true;
  };
  const json::PageSink sink{.list_started = [&](std::size_t) { ++seen; },
                            .record =
                                [&](std::size_t, Json record, bool cut) {
                                  if (!whole && seen != page.occurrences) return;
                                  reading.add(record, cut);
                                  kernel::give_way();
                                  if (reading.entities.size() >= slice && !hand_over()) throw Stop{};
                                },
                            .skipped = {}};
  auto read = json::read_page(page.text, json::PageShape{.lists = shape_lists, .keep = {}}, sink);
  if (failed) return std::unexpected(std::move(*failed));
  // The text was read through whole once already: an error here is not the node's.
  if (!read) return std::unexpected(unparsed_answer(0, read.error()));
  if (!hand_over()) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

Result<ChangePage> outline_changes(std::string text, std::uint16_t status, std::int64_t cursor,
                                   std::uint32_t limit) {
  FeedReading positions(cursor);
  positions.positions_only = true;
  auto read = read_feed(text, status, positions);
  if (!read) return std::unexpected(std::move(read.error()));
  ChangePage page = std::move(read->reading).page(now_seq_of(*read), limit);
  page.unread = std::make_shared<const UnreadPage>(UnreadPage{std::move(text), read->list, read->occurrences});
  return page;
}

Result<void> read_changes_slices(const UnreadPage& page, std::size_t slice,
                                 const std::function<Result<void>(std::vector<store::Entity>&)>& apply) {
  // The cursor only bounds the positions, which the outline already took.
  return read_slices(page, kFeedLists, FeedReading(0), slice, apply);
}

Result<void> read_snapshot_slices(const UnreadPage& page, std::size_t slice,
                                  const std::function<Result<void>(std::vector<store::Entity>&)>& apply) {
  return read_slices(page, kSnapshotLists, SnapshotReading(), slice, apply);
}

// --- Push side -------------------------------------------------------------------------------------

Json push_data(const store::Op& op) {
  Json payload = op.data.value_or(Json::object());
  const std::string type = kernel::text::ascii_upper(op.entity_type);
  const bool comment = type == "COMMENT";
  const bool attachment = type == "ATTACHMENT";
  if (comment) keep_only(payload, kCommentMembers);
  if (attachment) keep_only(payload, kAttachmentMembers);
  if (payload.is_object()) {
    payload["id"] = op.entity_id;
    if (op.operation == store::Operation::Delete) payload["deleted"] = true;
    if (!comment && !attachment && !payload.contains("type")) payload["type"] = type;
  }
  return payload;
}

std::int64_t push_version(const store::Op& op) {
  if (op.operation == store::Operation::Create || !op.base_version) return 1;
  // A version at the very top cannot grow; the node will refuse it as it sees fit.
  return *op.base_version < std::numeric_limits<std::int64_t>::max() ? *op.base_version + 1
                                                                     : *op.base_version;
}

Json change_dto(const store::Op& op, std::string_view device_id, std::int64_t now_ms) {
  Json record = Json::object();
  record["entityType"] = op.entity_type;
  record["entityId"] = op.entity_id;
  record["deviceId"] = op.device_id ? *op.device_id : std::string(device_id);
  record["operation"] = std::string(op.operation.text());
  record["timestamp"] = now_ms;
  record["data"] = json::dump(push_data(op));
  record["version"] = push_version(op);
  record["clientOpId"] = op.op_id;
  return record;
}

std::optional<std::int64_t> conflict_version(std::string_view text) {
  if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
    for (auto key : {"serverVersion", "currentVersion", "actualVersion"}) {
      if (auto v = json::get_i64(*parsed, key)) return v;
    }
  }
  std::string lower(text);
  for (char& c : lower) c = kernel::text::ascii_lower(c);
  constexpr std::string_view kPhrase = "server version";
  auto at = lower.find(kPhrase);
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + kPhrase.size();
  while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t' || lower[pos] == '\n' ||
                                lower[pos] == '\r' || lower[pos] == '\f')) {
    ++pos;
  }
  std::size_t end = pos;
  while (end < lower.size() && lower[end] >= '0' && lower[end] <= '9') ++end;
  auto digits = parse_unsigned(std::string_view(lower).substr(pos, end - pos));
  if (!digits || *digits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*digits);
}

std::string transfer_state(std::uint64_t offset, std::string_view sha256, std::uint64_t total) {
  Json state = Json::object();
  state["offset"] = offset;
  state["sha256"] = std::string(sha256);
  state["total"] = total;
  return json::dump(state);
}

}  // namespace q7::sync::node

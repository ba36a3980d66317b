#include "sync/items/task_text.h"

#include "kernel/json_write.h"
#include "sync/items/json_write.h"
#include "sync/items/parent_types.h"
#include "sync/items/stored_json.h"
#include "sync/items/task_view.h"
#include "sync/reply/dates.h"
#include "sync/store/task_index.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <system_error>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

using stored_json::find_member;
using stored_json::Member;
using stored_json::members_of;
using stored_json::plain_integer;
using stored_json::Shape;
using stored_json::value_of;

// Appends the number of the parent type `name` names, null when it names none.
void write_parent_number(std::string& out, std::optional<std::string_view> name) {
  auto number = name ? parent_type_num(*name) : std::nullopt;
  if (number) {
    write_json_int(out, *number);
  } else {
    out += "null";
  }
}

// The object a task without a detail starts from, as members: the default object's text.
const std::vector<Member>& default_members() {
  static const std::string text = json::dump(task_object(std::nullopt, "", Json(nullptr), 0, 0));
  static const std::vector<Member> members = [] {
    std::vector<Member> out;
    (void)members_of(text, out);
    return out;
  }();
  return members;
}

// The places of the members the list computes, in key order (as the object holds them).
constexpr std::size_t kDepthHole = 0;
constexpr std::size_t kHasChildrenHole = 1;
constexpr std::size_t kParentTypeHole = 2;  // none when the rows give the parent type
constexpr std::size_t kSubTasksHole = 3;
constexpr std::size_t kCountHole = 4;
constexpr std::size_t kNoHole = static_cast<std::size_t>(-1);
using Holes = std::array<std::size_t, 5>;

// A member the list puts over the detail's: its text lies in the stored text (`view`) or, when
// written here, at [begin, end) of the writer's scratch text.
struct Replacement {
  std::string_view key;
  std::string_view view;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool scratch = false;
  int hole = -1;  // a member whose value the list computes: its place is kept, nothing written
};

// The members written over the detail, their texts and the scratch room the written ones share.
class Replacements {
 public:
  void clear() {
    items_.clear();
    scratch_.clear();
    run_ = 0;
  }
  // A text of the stored rows (or a constant), kept where it lies.
  void put_view(std::string_view key, std::string_view text) { items_.push_back({key, text, 0, 0, false}); }
  // Text written into the scratch room by `write(std::string&)`.
  template <class Write>
  void put_written(std::string_view key, Write&& write) {
    const std::size_t begin = scratch_.size();
    write(scratch_);
    items_.push_back({key, {}, begin, scratch_.size(), true});
  }
  // A member's value as the compact writer writes it; false when it does not read.
  bool put_plain(std::string_view key, const Member& m) {
    if (m.plain) {
      put_view(key, m.value);
      return true;
    }
    auto v = value_of(m);
    if (!v) return false;
    put_written(key, [&](std::string& out) { out += json::dump(*v); });
    return true;
  }
  // A date member's value: a number becomes its ISO text (null when it is no 64-bit integer);
  // anything else stays.
  bool put_date(std::string_view key, const Member& m) {
    if (auto ms = plain_integer(m)) {
      put_written(key, [&](std::string& out) { write_iso_ms(out, *ms); });
      return true;
    }
    const char c = m.value.front();
    if (c != '-' && (c < '0' || c > '9')) return put_plain(key, m);
    auto v = value_of(m);
    if (!v) return false;
    put_written(key, [&](std::string& out) { out += json::dump(reply::date_value(std::move(*v))); });
    return true;
  }
  // A member whose value is left out, its place noted as hole `hole`.
  void put_hole(std::string_view key, int hole) { items_.push_back({key, {}, 0, 0, false, hole}); }
  // The members put so far form the first run.
  void end_run() { run_ = items_.size(); }
  // In key order: the two runs merged when each is in order already (the usual case), else sorted.
  void sort() {
    const auto split = items_.begin() + static_cast<std::ptrdiff_t>(run_);
    const auto by_key = [](const Replacement& a, const Replacement& b) { return a.key < b.key; };
    if (!std::is_sorted(items_.begin(), split, by_key) || !std::is_sorted(split, items_.end(), by_key)) {
      std::ranges::sort(items_, by_key);
      return;
    }
    merged_.clear();
    std::merge(items_.begin(), split, split, items_.end(), std::back_inserter(merged_), by_key);
    items_.swap(merged_);
  }
  std::string_view text(const Replacement& r) const {
    return r.scratch ? std::string_view(scratch_).substr(r.begin, r.end - r.begin) : r.view;
  }
  const std::vector<Replacement>& items() const { return items_; }

 private:
  std::vector<Replacement> items_;
  std::vector<Replacement> merged_;
  std::size_t run_ = 0;
  std::string scratch_;
};

// The parent type name of a "parentType" value as the document road reads it (none when it names
// none), without a parse for the usual forms. False when the value does not read.
bool parent_type_of(const Member& m, std::optional<std::string>& name) {
  if (auto n = plain_integer(m)) {
    const Json number(*n);
    name = parent_type_from_value(&number);
    return true;
  }
  const std::string_view v = m.value;
  if (m.plain && v.size() >= 2 && v.front() == '"' && v.find('\\') == std::string_view::npos) {
    // Tasks name a few parent types over and over: the last text's reading is kept.
    thread_local std::string last_text;
    thread_local std::optional<std::string> last_name;
    if (v != last_text) {
      const Json text(std::string(v.substr(1, v.size() - 2)));
      last_name = parent_type_from_value(&text);
      last_text.assign(v);
    }
    name = last_name;
    return true;
  }
  auto parsed = value_of(m);
  if (!parsed) return false;
  name = parent_type_from_value(&*parsed);
  return true;
}

}  // namespace

void write_task_document(std::string& out, const Json& object, std::string_view sub_tasks) {
  if (!object.is_object()) {
    out += json::dump(object);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    if (key == "subTasks") {
      out.append(sub_tasks);
    } else {
      out += json::dump(value);
    }
  }
  out.push_back('}');
}

namespace {

// The object's text appended to `out` with the members the list computes left out, their places
// (offsets from the object's start) in `holes` (kNoHole for a parent type the rows give). False,
// with `out` as it was, when the writer declines.
bool write_with_holes(std::string& out, std::string_view data, std::optional<std::string_view> detail,
                      std::string_view id, Holes& holes) {
  thread_local std::vector<Member> detail_members;
  thread_local std::vector<Member> data_members;
  thread_local Replacements put;
  put.clear();

  const std::vector<Member>* base = &default_members();
  if (detail) {
    switch (members_of(*detail, detail_members)) {
      case Shape::Object:
        base = &detail_members;
        break;
      case Shape::Other:
        break;
      case Shape::Unsure:
        return false;
    }
  }
  const Shape data_shape = members_of(data, data_members);
  if (data_shape == Shape::Unsure) return false;
  if (data_shape == Shape::Other) data_members.clear();

  // The data's task fields over the detail.
  const Member* data_parent_type = nullptr;
  for (const Member& m : data_members) {
    if (std::ranges::find(kTaskKeys, m.key) == kTaskKeys.end()) continue;
    if (m.key == "parentType") {
      data_parent_type = &m;
      continue;
    }
    if (!(is_task_date_key(m.key) ? put.put_date(m.key, m) : put.put_plain(m.key, m))) return false;
  }
  // A member of the object before the computed ones: the data's over the detail's.
  auto null_or_absent = [&](std::string_view key) {
    const Member* m = find_member(*base, key);
    return !m || m->value == "null";
  };
  // The data's member `key`, else `fallback`, as a date; null without either.
  auto data_date = [&](std::string_view out_key, std::string_view key, std::string_view fallback) {
    const Member* m = find_member(data_members, key);
    if (!m) m = find_member(data_members, fallback);
    if (!m) {
      put.put_view(out_key, "null");
      return true;
    }
    return put.put_date(out_key, *m);
  };
  // The computed members in ascending key order (none of them is a task field of the data), so the
  // two runs only need merging.
  put.end_run();
  if (null_or_absent("commentsCount")) put.put_view("commentsCount", "0");
  put.put_hole("depth", kDepthHole);
  put.put_hole("hasChildren", kHasChildrenHole);
  put.put_written("id", [&](std::string& text) { json::append_string(text, id); });
  put.put_view("offline", "true");
  // The parent type the data gives, unless it names none; else the detail's, unless null; else the
  // number of the parent's type.
  if (data_parent_type) {
    std::optional<std::string> name;
    if (!parent_type_of(*data_parent_type, name)) return false;
    const auto number = name ? parent_type_num(*name) : std::nullopt;
    if (number) {
      put.put_written("parentType", [&](std::string& text) { write_json_int(text, *number); });
    } else {
      put.put_hole("parentType", kParentTypeHole);
    }
  } else if (null_or_absent("parentType")) {
    put.put_hole("parentType", kParentTypeHole);
  }
  put.put_hole("subTasks", kSubTasksHole);
  put.put_hole("subTasksCount", kCountHole);
  if (null_or_absent("timestamp") && !data_date("timestamp", "timestamp", "createdAt")) return false;
  if (!data_date("updated", "updatedAt", "updated")) return false;
  put.sort();

  const std::size_t mark = out.size();
  holes.fill(kNoHole);
  out.push_back('{');
  bool first = true;
  auto open = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out += "\":";
  };
  auto put_item = [&](const Replacement& r) {
    open(r.key);
    if (r.hole >= 0) {
      holes[static_cast<std::size_t>(r.hole)] = out.size() - mark;
    } else {
      out += put.text(r);
    }
  };
  const auto& items = put.items();
  auto next = items.begin();
  for (const Member& m : *base) {
    for (; next != items.end() && next->key < m.key; ++next) put_item(*next);
    if (next != items.end() && next->key == m.key) {
      put_item(*next);
      ++next;
      continue;
    }
    open(m.key);
    if (m.plain) {
      out.append(m.value);
    } else if (auto v = value_of(m)) {
      out += json::dump(*v);
    } else {
      out.resize(mark);
      return false;
    }
  }
  for (; next != items.end(); ++next) put_item(*next);
  out.push_back('}');
  return true;
}


// Appends the object from its text with holes, each hole filled from `parts`.
void fill_holes(std::string& out, std::string_view text, const Holes& holes, const TaskObjectParts& parts) {
  std::size_t from = 0;
  auto upto = [&](std::size_t at) {
    out.append(text.substr(from, at - from));
    from = at;
  };
  upto(holes[kDepthHole]);
  write_json_int(out, parts.depth);
  upto(holes[kHasChildrenHole]);
  out += parts.count > 0 ? "true" : "false";
  if (holes[kParentTypeHole] != kNoHole) {
    upto(holes[kParentTypeHole]);
    write_parent_number(out, parts.parent_type);
  }
  upto(holes[kSubTasksHole]);
  out.append(parts.sub_tasks);
  upto(holes[kCountHole]);
  write_json_int(out, parts.count);
  out.append(text.substr(from));
}

// The stored form of a text with holes: a mark of this form, each hole's offset (or "-"), then the
// text. A change to what the writer writes needs a new mark (and a schema step that writes every
// row again): a row of another mark is not read.
constexpr std::string_view kTemplateMark = "o1|";

std::optional<std::string> stored_template(std::string_view id, std::string_view data,
                                           std::optional<std::string_view> detail) {
  // The object is written once, into the stored form itself, after room for the widest mark and
  // offsets, which are then put just before it: a long detail's object (its blocks) is held once, and
  // nothing of it stays with the thread afterwards.
  constexpr std::size_t kRoom = kTemplateMark.size() + std::tuple_size_v<Holes> * 21;
  std::string out(kRoom, '|');
  // The object holds the detail's members and the data's task fields, each at most its text (a date
  // written as ISO text grows by a few bytes), and the members the list computes.
  out.reserve(kRoom + (detail ? detail->size() : 0) + 2 * data.size() + id.size() + 512);
  Holes holes{};
  if (!write_with_holes(out, data, detail, id, holes)) return std::nullopt;
  std::string prefix(kTemplateMark);
  for (std::size_t h : holes) {
    if (h == kNoHole) {
      prefix.push_back('-');
    } else {
      write_json_int(prefix, static_cast<std::int64_t>(h));
    }
    prefix.push_back('|');
  }
  const std::size_t start = kRoom - prefix.size();
  out.replace(start, prefix.size(), prefix);
  out.erase(0, start);
  return out;
}

// Every task row the program writes gets its text with holes beside it (see task_index.h).
[[maybe_unused]] const bool kTemplatesKept = (store::set_task_text_writer(&stored_template), true);

}  // namespace

bool write_task_object(std::string& out, std::string_view data, std::optional<std::string_view> detail,
                       const TaskObjectParts& parts) {
  thread_local std::string text;
  text.clear();
  Holes holes{};
  if (!write_with_holes(text, data, detail, parts.id, holes)) return false;
  fill_holes(out, text, holes, parts);
  return true;
}

std::optional<std::string> task_object_template(std::string_view id, std::string_view data,
                                                std::optional<std::string_view> detail) {
  return stored_template(id, data, detail);
}

bool write_task_from_template(std::string& out, std::string_view stored, const TaskObjectParts& parts) {
  if (!stored.starts_with(kTemplateMark)) return false;
  stored.remove_prefix(kTemplateMark.size());
  Holes holes{};
  std::size_t last = 0;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const std::size_t bar = stored.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view number = stored.substr(0, bar);
    if (number == "-" && i == kParentTypeHole) {
      holes[i] = kNoHole;
    } else {
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), holes[i]);
      if (ec != std::errc() || end != number.data() + number.size() || holes[i] < last) return false;
      last = holes[i];
    }
    stored.remove_prefix(bar + 1);
  }
  if (last > stored.size()) return false;
  fill_holes(out, stored, holes, parts);
  return true;
}

}  // namespace q7::sync::items

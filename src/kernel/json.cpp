#include "kernel/json.h"

#include "kernel/json_check.h"
#include "kernel/json_cut.h"
#include "kernel/json_scan.h"
#include "kernel/json_write.h"
#include "kernel/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace q7::kernel::json {
namespace {

Json cut_marker();

// Builds the document from the reader's events. Written here instead of using the library's own
// builder so that a repeated key can be refused at the moment it is read.
class Builder {
 public:
  // `enclosing`: containers around the value being built in the whole text, which count toward the
  // depth bound as if the value were read with them.
  Builder(bool reject_duplicates, bool cut_deep, std::size_t enclosing = 0)
      : reject_duplicates_(reject_duplicates), cut_deep_(cut_deep), enclosing_(enclosing) {}

  bool null() { return skipping_ || put(Json(nullptr)); }
  bool boolean(bool v) { return skipping_ || put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return skipping_ || put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return skipping_ || put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return skipping_ || put(Json(v)); }
  bool string(Json::string_t& v) { return skipping_ || put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return skipping_ || put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!deeper_allowed()) return cut_deep_;
    Json* slot = place(Json(Json::value_t::object));
    stack_.push_back(slot);
    return true;
  }
  bool key(Json::string_t& k) {
    if (skipping_) return true;
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    if (reject_duplicates_ && obj.contains(k)) {
      error_ = fmt::format("duplicate key \"{}\"", k);
      return false;
    }
    slot_ = &obj[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!deeper_allowed()) return cut_deep_;
    Json* slot = place(Json(Json::value_t::array));
    stack_.push_back(slot);
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = strip_prefix(ex.what());
    return false;
  }

  Json take() { return std::move(root_); }
  // The value is whole: a scalar was read, or the outermost container closed.
  bool complete() const { return stack_.empty() && skipping_ == 0; }
  JsonError take_error() { return JsonError{std::move(error_), too_deep_}; }
  std::size_t cuts() const { return cuts_; }

 public:
  // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." -> "line 1, column 5: ..."
  static std::string strip_prefix(std::string_view what) {
    constexpr std::string_view kAt = "parse error at ";
    if (auto at = what.find(kAt); at != std::string_view::npos)
      return std::string(what.substr(at + kAt.size()));
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) return std::string(what.substr(end + 2));
    }
    return std::string(what);
  }

 private:
  // One more open container fits under the bound; the reader itself stops at the first refusal.
  // When cutting, the container is skipped to its end instead (only its depth is counted, nothing
  // is held) and the marker stands in its place.
  bool deeper_allowed() {
    if (skipping_ > 0) {
      ++skipping_;
      return false;
    }
    if (stack_.size() + enclosing_ < kMaxDepth) return true;
    if (cut_deep_) {
      place(cut_marker());
      ++cuts_;
      skipping_ = 1;
      return false;
    }
    too_deep_ = true;
    error_ = fmt::format("arrays and objects nested deeper than {} levels", kMaxDepth);
    return false;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& arr = parent->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool reject_duplicates_;
  bool cut_deep_;
  std::size_t enclosing_;
  std::size_t skipping_ = 0;  // open containers inside the one being cut
  std::size_t cuts_ = 0;
  Json root_;
  std::vector<Json*> stack_;  // open containers; pointers stay valid: a child is only added to the top
  Json* slot_ = nullptr;      // value slot of the last key read
  std::string error_;
  bool too_deep_ = false;
};

// JSON text never reads as binary data, so an empty binary value cannot be mistaken for a node's data.
Json cut_marker() {
  return Json::binary({});
}

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

namespace {

// Runs the library's reader over `text` with `handler` taking its events; an error when the text is
// not one JSON value or the handler stopped it. `whole`: nothing but white space may follow the value;
// otherwise the reader stops at the value's end.
template <class Handler>
std::expected<void, JsonError> run_reader(std::string_view text, Handler& handler, bool whole = true) {
  if (text.data() == nullptr) text = std::string_view("", 0);
  // The library's reader takes a NUL byte for the end of the text and would accept "1\0anything" as 1;
  // JSON allows that byte nowhere, not even inside a string. A value read up to its end only ends
  // before the first one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (whole) return std::unexpected(JsonError{fmt::format("byte {}: a NUL byte is not allowed in JSON text", nul + 1)});
    text = text.substr(0, nul);
  }
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &handler, Json::input_format_t::json,
                         /*strict=*/whole, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // The reader reports through parse_error; this only guards against allocation failures.
    return std::unexpected(JsonError{ex.what()});
  }
  if (!ok) return std::unexpected(handler.take_error());
  return {};
}

std::expected<Json, JsonError> read(std::string_view text, Builder& builder, bool whole = true) {
  if (auto ran = run_reader(text, builder, whole); !ran) return std::unexpected(std::move(ran.error()));
  return builder.take();
}

// Reads a page's outline itself and hands each record to a Builder of its own, so that only the record
// being read is ever built. Members of the top-level object that are neither a list nor kept are
// skipped without building anything.
class PageReader {
 public:
  PageReader(const PageShape& shape, const PageSink& sink) : shape_(shape), sink_(sink) {
    outline_.list_found.assign(shape.lists.size(), false);
  }

  bool null() { return value([&](auto& b) { return b.null(); }); }
  bool boolean(bool v) { return value([&](auto& b) { return b.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return value([&](auto& b) { return b.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return value([&](auto& b) { return b.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& t) {
    return value([&](auto& b) { return b.number_float(v, t); });
  }
  bool string(Json::string_t& v) { return value([&](auto& b) { return b.string(v); }); }
  bool binary(Json::binary_t& v) { return value([&](auto& b) { return b.binary(v); }); }

  bool start_object(std::size_t n) { return open(true, n); }
  bool start_array(std::size_t n) { return open(false, n); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (builder_) return builder_->key(k);
    if (skipping_ > 0) return true;
    // A key of the top-level object: what its value is to the page.
    member_ = Member::Skip;
    for (std::size_t i = 0; i < shape_.lists.size(); ++i) {
      if (k == shape_.lists[i]) {
        member_ = Member::List;
        list_ = i;
      }
    }
    for (auto name : shape_.keep) {
      if (k == name) {
        member_ = Member::Keep;
        kept_key_ = k;
      }
    }
    if (member_ == Member::List) {
      // The last member of a name counts, as in a document read whole: a repeated list starts over.
      outline_.list_found[list_] = false;
      sink_.list_started(list_);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = Builder::strip_prefix(ex.what());
    return false;
  }
  JsonError take_error() {
    if (builder_) return builder_->take_error();
    return JsonError{std::move(error_)};
  }
  PageOutline take() { return std::move(outline_); }

 private:
  enum class Member { Skip, List, Keep };
  enum class Where { Root, Top, InList, Done };

  // A value event: handed to the record or kept member being built, or it begins one, or it is a
  // scalar of the outline itself.
  template <class Event>
  bool value(Event event) {
    if (builder_) {
      if (!event(*builder_)) return false;
      return finish_if_complete();
    }
    if (skipping_ > 0) return true;
    switch (where_) {
      case Where::Root:
        where_ = Where::Done;  // a bare scalar: no list in it
        return true;
      case Where::Top:
        if (member_ == Member::Keep) {
          begin(1);
          if (!event(*builder_)) return false;
          return finish_if_complete();
        }
        return true;  // a list's name with a scalar: not a list
      case Where::InList:
        if (!sink_.record) {
          sink_.skipped(list_);
          return true;
        }
        begin(list_depth_);
        if (!event(*builder_)) return false;
        return finish_if_complete();
      case Where::Done:
        return true;
    }
    return true;
  }

  bool open(bool object, std::size_t n) {
    if (builder_) {
      if (!(object ? builder_->start_object(n) : builder_->start_array(n))) return false;
      return finish_if_complete();
    }
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (where_) {
      case Where::Root:
        if (object) {
          where_ = Where::Top;
          outline_.object = true;
        } else {
          // The text itself is the list.
          where_ = Where::InList;
          list_ = shape_.lists.size();
          list_depth_ = 1;
          outline_.array = true;
        }
        return true;
      case Where::Top:
        if (member_ == Member::List && !object) {
          where_ = Where::InList;
          list_depth_ = 2;
          outline_.list_found[list_] = true;
          return true;
        }
        if (member_ == Member::Keep) {
          begin(1);
          return object ? builder_->start_object(n) : builder_->start_array(n);
        }
        skipping_ = 1;
        return true;
      case Where::InList:
        if (!sink_.record) {
          sink_.skipped(list_);
          skipping_ = 1;
          return true;
        }
        begin(list_depth_);
        return object ? builder_->start_object(n) : builder_->start_array(n);
      case Where::Done:
        skipping_ = 1;
        return true;
    }
    return true;
  }

  bool close() {
    if (builder_) {
      if (!builder_->end_object()) return false;  // closes arrays and objects alike
      return finish_if_complete();
    }
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (where_ == Where::InList) {
      where_ = list_depth_ == 1 ? Where::Done : Where::Top;
    } else {
      where_ = Where::Done;
    }
    return true;
  }

  void begin(std::size_t enclosing) { builder_.emplace(false, true, enclosing); }

  bool finish_if_complete() {
    if (!builder_->complete()) return true;
    const bool cut = builder_->cuts() > 0;
    Json v = builder_->take();
    builder_.reset();
    if (where_ == Where::InList) {
      sink_.record(list_, std::move(v), cut);
    } else {
      outline_.kept[kept_key_] = std::move(v);
    }
    return true;
  }

  const PageShape& shape_;
  const PageSink& sink_;
  PageOutline outline_;
  Where where_ = Where::Root;
  Member member_ = Member::Skip;
  std::size_t list_ = 0;
  std::size_t list_depth_ = 0;  // containers around each record: the list, and the object holding it
  std::string kept_key_;
  std::size_t skipping_ = 0;  // open containers of a member skipped
  std::optional<Builder> builder_;
  std::string error_;
};

// Follows the reader's events without keeping any value: only the depth of the open containers and
// what the top level is.
class Checker {
 public:
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Boolean); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::Number); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::Number); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Kind::Number); }
  bool string(Json::string_t&) { return scalar(Kind::String); }
  bool binary(Json::binary_t&) { return scalar(Kind::String); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t&) { return true; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = Builder::strip_prefix(ex.what());
    return false;
  }
  JsonError take_error() { return JsonError{std::move(error_), too_deep_}; }
  Kind top() const { return top_; }

 private:
  bool scalar(Kind k) {
    if (depth_ == 0) top_ = k;
    return true;
  }
  bool open(Kind k) {
    if (depth_ == 0) top_ = k;
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      error_ = fmt::format("arrays and objects nested deeper than {} levels", kMaxDepth);
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Kind top_ = Kind::Null;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

std::expected<Kind, JsonError> check(std::string_view text) {
  Checker checker;
  if (auto ran = run_reader(text, checker); !ran) return std::unexpected(std::move(ran.error()));
  return checker.top();
}

namespace {

// Writes dump()'s bytes of the value the reader's events describe into `out` as they come: each value
// followed by a comma while a container is open (the last one taken back when it closes). An object
// whose keys came out of order is rearranged when it closes, its members' places noted as they were
// written; a repeated key keeps its last value, as parse() does.
class CompactWriter {
 public:
  // `enclosing`: containers around the value in the whole text, counted toward the depth bound.
  CompactWriter(std::string& out, std::size_t enclosing) : out_(out), enclosing_(enclosing) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return integer(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(dump(Json(v))); }
  bool string(Json::string_t& v) {
    append_string(out_, v);
    return done();
  }
  bool binary(Json::binary_t&) { return false; }  // never read from JSON text

  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.unsorted) arrange(f);
    members_.resize(f.first_member);
    keys_.resize(f.first_key);
    return close('}');
  }
  bool end_array() {
    frames_.pop_back();
    return close(']');
  }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    if (members_.size() > f.first_member) {
      const Member& last = members_.back();
      if (!(std::string_view(keys_).substr(last.key, last.key_size) < std::string_view(k))) f.unsorted = true;
    }
    members_.push_back(Member{keys_.size(), k.size(), out_.size()});
    keys_ += k;
    append_string(out_, k);
    out_ += ':';
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = Builder::strip_prefix(ex.what());
    return false;
  }
  JsonError take_error() { return JsonError{std::move(error_), too_deep_}; }

 private:
  struct Frame {
    std::size_t body = 0;  // where the first member or element is written
    std::size_t first_member = 0;
    std::size_t first_key = 0;
    bool unsorted = false;
  };
  // A member written: its key in `keys_` (as read) and where its text begins in `out_`.
  struct Member {
    std::size_t key = 0;
    std::size_t key_size = 0;
    std::size_t begin = 0;
  };

  bool scalar(std::string_view text) {
    out_ += text;
    return done();
  }
  template <class N>
  bool integer(N v) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, v);
    out_.append(digits, written.ptr);
    return done();
  }
  bool done() {
    if (!frames_.empty()) out_ += ',';
    return true;
  }
  bool open(char bracket) {
    if (frames_.size() + enclosing_ >= kMaxDepth) {
      too_deep_ = true;
      error_ = fmt::format("arrays and objects nested deeper than {} levels", kMaxDepth);
      return false;
    }
    out_ += bracket;
    frames_.push_back(Frame{out_.size(), members_.size(), keys_.size(), false});
    return true;
  }
  bool close(char bracket) {
    if (out_.back() == ',') out_.pop_back();
    out_ += bracket;
    return done();
  }

  // Puts the members of the object that closes (each written as `"key":value,`) in key order, the
  // last of a repeated key kept and the others dropped. A short object goes through a copy of itself;
  // a long one with few members is turned round in place, member by member, so a long document's
  // object never takes its size twice.
  void arrange(const Frame& f) {
    const std::size_t count = members_.size() - f.first_member;
    const auto key_of = [&](std::size_t i) {
      const Member& m = members_[f.first_member + i];
      return std::string_view(keys_).substr(m.key, m.key_size);
    };
    const auto end_of = [&](std::size_t i) {
      return i + 1 < count ? members_[f.first_member + i + 1].begin : out_.size();
    };
    // Scratch room kept between objects: a long document holds many small ones out of order.
    std::vector<std::size_t>& order = order_;
    order.resize(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
    std::vector<std::size_t>& kept = kept_;
    kept.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && key_of(order[i]) == key_of(order[i + 1])) continue;
      kept.push_back(order[i]);
    }
    const std::size_t region = out_.size() - f.body;
    if (region <= kCopiedObject || count > kTurnedMembers) {
      std::string& copy = copy_;
      copy.assign(out_, f.body);
      out_.resize(f.body);
      for (std::size_t i : kept) {
        const std::size_t begin = members_[f.first_member + i].begin - f.body;
        out_.append(copy, begin, end_of(i) - f.body - begin);
      }
      // A long copy is not kept for the next object.
      if (copy.capacity() > kCopiedObject) std::string().swap(copy);
      return;
    }
    // The members in their present order, by number and length.
    std::vector<std::size_t> now(count);
    std::vector<std::size_t> length(count);
    for (std::size_t i = 0; i < count; ++i) {
      now[i] = i;
      length[i] = end_of(i) - members_[f.first_member + i].begin;
    }
    std::size_t at = f.body;
    for (std::size_t placed = 0; placed < kept.size(); ++placed) {
      const auto it = std::ranges::find(now.begin() + static_cast<std::ptrdiff_t>(placed), now.end(), kept[placed]);
      std::size_t from = at;
      for (auto j = now.begin() + static_cast<std::ptrdiff_t>(placed); j != it; ++j) from += length[*j];
      std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(at), out_.begin() + static_cast<std::ptrdiff_t>(from),
                  out_.begin() + static_cast<std::ptrdiff_t>(from + length[*it]));
      at += length[*it];
      std::rotate(now.begin() + static_cast<std::ptrdiff_t>(placed), it, it + 1);
    }
    // The dropped members of repeated keys are left behind the kept ones.
    out_.resize(at);
  }

  // An object up to this size is rearranged through a copy; a longer one with at most
  // `kTurnedMembers` members in place.
  static constexpr std::size_t kCopiedObject = std::size_t{1} << 20;
  static constexpr std::size_t kTurnedMembers = 64;

  std::string& out_;
  std::size_t enclosing_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;  // of the open objects, outermost first
  std::string keys_;             // their keys
  std::vector<std::size_t> order_;
  std::vector<std::size_t> kept_;
  std::string copy_;
  std::string error_;
  bool too_deep_ = false;
};

// Appends dump()'s bytes of the one value `text` holds; parse()'s error otherwise.
std::expected<void, JsonError> write_compact(std::string& out, std::string_view text, std::size_t enclosing) {
  CompactWriter writer(out, enclosing);
  return run_reader(text, writer);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && json_space(text[i])) ++i;
  return i;
}

// The name a member's key token (quotes included) stands for; none when it is no JSON string.
std::optional<std::string> key_name(std::string_view token) {
  const std::string_view inside = token.substr(1, token.size() - 2);
  const bool plain = std::ranges::none_of(inside, [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain && text::is_valid_utf8(inside)) return std::string(inside);
  auto parsed = parse(token);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return std::move(parsed->get_ref<std::string&>());
}

enum class Scan : std::uint8_t { Object, Other, Failed };

// The members of the object a text holds at its top level, read by their punctuation and the places
// where values end, their values not read: Other when the text holds no object; Failed when its
// punctuation is not an object's (or a key no string). A value itself is JSON only once read.
Scan scan_members(std::string_view text, std::vector<MemberText>& out) {
  out.clear();
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return Scan::Other;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') return skip_space(text, i + 1) == text.size() ? Scan::Object : Scan::Failed;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return Scan::Failed;
    const std::size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos) return Scan::Failed;
    auto name = key_name(text.substr(i, key_end - i));
    if (!name) return Scan::Failed;
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return Scan::Failed;
    const std::size_t start = skip_space(text, i + 1);
    const std::size_t stop = value_end(text, start);
    if (stop >= text.size()) return Scan::Failed;
    std::size_t last = stop;
    while (last > start && json_space(text[last - 1])) --last;
    if (last == start) return Scan::Failed;
    out.push_back(MemberText{std::move(*name), text.substr(start, last - start)});
    i = stop;
    if (text[i] == '}') return skip_space(text, i + 1) == text.size() ? Scan::Object : Scan::Failed;
    if (text[i] != ',') return Scan::Failed;
    i = skip_space(text, i + 1);
  }
}

// Room for what is written of texts of `size` bytes: dump() writes most texts in as many bytes or
// fewer, a number now and then in a few more. Taken at once, the text never lies in memory twice while
// a growing one moves.
std::size_t written_room(std::size_t size) {
  return size + size / 64 + 16;
}

std::size_t written_size(const std::vector<const MemberText*>& members) {
  std::size_t size = 2;
  for (const MemberText* m : members) size += m->name.size() + m->value.size() + 4;
  return written_room(size);
}

// Writes the object of `members` (a later one of a name wins) in key order; an error when a value is
// not JSON.
std::expected<std::string, JsonError> write_object(std::vector<const MemberText*> members) {
  std::ranges::stable_sort(members, [](const MemberText* a, const MemberText* b) { return a->name < b->name; });
  std::string out;
  out.reserve(written_size(members));
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i]->name == members[i + 1]->name) continue;
    if (out.size() > 1) out += ',';
    append_string(out, members[i]->name);
    out += ':';
    if (auto written = write_compact(out, members[i]->value, 1); !written) return std::unexpected(written.error());
  }
  out += '}';
  return out;
}

// The error parse() gives for a text one of the readers above refused; a text it reads after all
// (which a refusal above should never leave) is told as it is.
JsonError refusal(std::string_view text) {
  auto kind = check(text);
  if (!kind) return std::move(kind.error());
  return JsonError{"the text was read as JSON and refused as its parts"};
}

}  // namespace

std::expected<std::string, JsonError> compact(std::string_view text) {
  std::vector<MemberText> members;
  switch (scan_members(text, members)) {
    case Scan::Other: {
      std::string out;
      out.reserve(written_room(text.size()));
      if (auto written = write_compact(out, text, 0); !written) return std::unexpected(written.error());
      return out;
    }
    case Scan::Failed:
      return std::unexpected(refusal(text));
    case Scan::Object:
      break;
  }
  std::vector<const MemberText*> all;
  all.reserve(members.size());
  for (const auto& m : members) all.push_back(&m);
  auto out = write_object(std::move(all));
  if (!out) return std::unexpected(refusal(text));
  return out;
}

std::expected<std::optional<std::string>, JsonError> compact_object(std::string_view base,
                                                                    std::span<const MemberText> over) {
  std::vector<MemberText> members;
  switch (scan_members(base, members)) {
    case Scan::Other: {
      auto kind = check(base);
      if (!kind) return std::unexpected(std::move(kind.error()));
      return std::optional<std::string>();
    }
    case Scan::Failed:
      return std::unexpected(refusal(base));
    case Scan::Object:
      break;
  }
  std::vector<const MemberText*> all;
  all.reserve(members.size() + over.size());
  for (const auto& m : members) all.push_back(&m);
  for (const auto& m : over) all.push_back(&m);
  auto out = write_object(std::move(all));
  if (!out) {
    // The base's error first, else the member's own.
    if (auto kind = check(base); !kind) return std::unexpected(std::move(kind.error()));
    return std::unexpected(std::move(out.error()));
  }
  return std::optional<std::string>(std::move(*out));
}

std::expected<std::optional<std::vector<MemberText>>, JsonError> object_member_texts(std::string_view text) {
  auto kind = check(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Object) return std::optional<std::vector<MemberText>>();
  std::vector<MemberText> members;
  if (scan_members(text, members) != Scan::Object) return std::unexpected(refusal(text));
  return std::optional<std::vector<MemberText>>(std::move(members));
}

std::expected<std::optional<Json>, JsonError> object_members(std::string_view text,
                                                            std::span<const std::string_view> wanted) {
  auto members = object_member_texts(text);
  if (!members) return std::unexpected(std::move(members.error()));
  if (!*members) return std::optional<Json>();
  Json out = Json::object();
  for (const auto& m : **members) {
    if (std::ranges::find(wanted, std::string_view(m.name)) == wanted.end()) continue;
    // The whole text was read: its members read too.
    auto value = parse(m.value);
    if (!value) return std::unexpected(std::move(value.error()));
    out[m.name] = std::move(*value);
  }
  return std::optional<Json>(std::move(out));
}

std::expected<Json, JsonError> parse(std::string_view text, ParseOptions options) {
  Builder builder(options.reject_duplicate_keys, false);
  return read(text, builder);
}

std::expected<Json, JsonError> parse_leading(std::string_view text) {
  Builder builder(false, false);
  return read(text, builder, /*whole=*/false);
}

std::expected<CutDocument, JsonError> parse_cutting_deep(std::string_view text) {
  Builder builder(false, true);
  auto value = read(text, builder);
  if (!value) return std::unexpected(std::move(value.error()));
  return CutDocument{std::move(*value), builder.cuts()};
}

std::expected<PageOutline, JsonError> read_page(std::string_view text, const PageShape& shape,
                                               const PageSink& sink) {
  PageReader reader(shape, sink);
  if (auto ran = run_reader(text, reader); !ran) return std::unexpected(std::move(ran.error()));
  return reader.take();
}

bool holds_cut(const Json& v) {
  if (v.is_binary()) return true;
  if (!v.is_structured()) return false;
  // The document was read under the depth bound, so this recursion is bounded too.
  for (const auto& member : v) {
    if (holds_cut(member)) return true;
  }
  return false;
}

std::string dump(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::optional<std::string_view> as_str(const Json& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const Json::string_t&>());
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

Json* find(Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto& map = obj.get_ref<Json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string_view> get_str(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_str(*v) : std::nullopt;
}
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_i64(*v) : std::nullopt;
}
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_u64(*v) : std::nullopt;
}
std::optional<double> get_f64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_f64(*v) : std::nullopt;
}
std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_bool(*v) : std::nullopt;
}
const Json* get_object(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v && v->is_object() ? v : nullptr;
}
const Json* get_array(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v && v->is_array() ? v : nullptr;
}

bool strict_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.is_number_integer() != b.is_number_integer()) return false;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!strict_equal(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      // null, boolean, float, string, binary: the library's equality is already strict here
      // (floats compare by value, so NaN != NaN as in IEEE).
      return a == b;
  }
}

}  // namespace q7::kernel::json

// A mutation fuzzer of the program's readers of outside input: JSON bodies and node pages (parse, write
// back, copy, compare, the feed and snapshot decoders, pages with deep records cut, the readers of text
// in place and the settings object of a node's script, each against the plain parse), multipart bodies,
// query strings and request targets, header values and cookies, and the task list's writer of stored
// task texts (against the JSON library's document of the same rows). It starts from representative inputs,
// mutates them with a fixed seed for a bounded time,
// and fails on a crash, a sanitizer report (the sanitizer build's libraries are instrumented) or a
// broken rule: a parsed document must write back to text that parses again, the check of a body must
// agree with its parse, and a path let through to the node must not step up once its escapes are read.
//
//   readers_fuzz [--seconds N] [--seed S] [--corpus DIR]
//
// CI runs it for a short, fixed time with a fixed seed; by hand, run it longer or with other seeds.
// With --corpus, every file of DIR is added to the starting inputs.
#include "kernel/form_reader.h"
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/json_check.h"
#include "kernel/json_cut.h"
#include "kernel/json_scan.h"
#include "kernel/json_write.h"
#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/target.h"
#include "kernel/text.h"
#include "localapi/env_config.h"
#include "localapi/readers.h"
#include "proxy/body_limits.h"
#include "proxy/forward_headers.h"
#include "proxy/request_target.h"
#include "sync/items/parent_types.h"
#include "sync/items/task_text.h"
#include "sync/items/task_view.h"
#include "sync/node/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace json = q7::kernel::json;
namespace node = q7::sync::node;
namespace localapi = q7::localapi;

constexpr std::string_view kBoundary = "b0und";

[[noreturn]] void broken(std::string_view rule, std::string_view input) {
  std::fprintf(stderr, "readers_fuzz: %.*s\ninput (%zu bytes): %.*s\n", static_cast<int>(rule.size()), rule.data(),
               input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data());
  // The whole input, bytes the terminal would not show included, to run again with --corpus.
  const auto kept = std::filesystem::temp_directory_path() / "readers_fuzz_failure.bin";
  std::ofstream(kept, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::fprintf(stderr, "input kept in %s\n", kept.c_str());
  std::abort();
}

// --- Targets --------------------------------------------------------------------------------------

void json_target(std::string_view input) {
  // A write body is checked without being built (the offline writes' one rule): the check must take
  // and refuse exactly what the parse does, with the same words.
  {
    auto checked = json::check(input);
    auto parsed = json::parse(input);
    if (checked.has_value() != parsed.has_value()) broken("the check and the parse disagree on a text", input);
    if (!parsed && (checked.error().message != parsed.error().message ||
                    checked.error().too_deep != parsed.error().too_deep))
      broken("the check refuses a text in other words than the parse", input);
  }
  for (bool unique : {false, true}) {
    auto parsed = unique ? json::parse_unique(input) : json::parse(input);
    if (!parsed) {
      if (parsed.error().message.empty()) broken("a refused text gives no reason", input);
      continue;
    }
    const json::Json copy = *parsed;  // copying and comparing recurse once per level
    if (!json::strict_equal(copy, *parsed)) broken("a copy differs from its original", input);
    const std::string text = json::dump(*parsed);
    auto again = json::parse(text);
    if (!again) broken("a parsed document writes back to text that does not parse", input);
    (void)json::as_i64(*parsed);
    (void)json::get_str(*parsed, "id");

    // The node's pages and records read from the same document.
    (void)node::decode_changes(*parsed, 0, 500);
    (void)node::decode_snapshot(*parsed, 50, 0, true, std::nullopt);
    std::string unreadable;
    (void)node::entity_from_change(*parsed, &unreadable);
    if (parsed->is_array()) {
      for (const auto& element : *parsed) {
        std::vector<q7::sync::store::Entity> out;
        node::entities_from_meta(element, out);
      }
    }
    const std::array<localapi::RecordField, 3> fields{{{"email", localapi::FieldKind::String, true},
                                                       {"password", localapi::FieldKind::String, true},
                                                       {"serverUrl", localapi::FieldKind::String, false}}};
    (void)localapi::record_of(*parsed, fields);
  }
  // Read through without being built (a detail kept as text), a text is refused exactly when the parse
  // refuses it, and holds what the parse finds at its top.
  {
    auto checked = json::check(input);
    auto whole = json::parse(input);
    if (checked.has_value() != whole.has_value()) broken("a text checked without being built differs from the parse", input);
    if (checked && whole) {
      const bool same = (*checked == json::Kind::Object) == whole->is_object() &&
                        (*checked == json::Kind::Array) == whole->is_array() &&
                        (*checked == json::Kind::Null) == whole->is_null();
      if (!same) broken("a checked text's top differs from the parsed document's", input);
    }
    if (!checked && !whole && checked.error().too_deep != whole.error().too_deep)
      broken("a checked text is too deep where the parse is not, or the other way", input);
  }
  // A long snapshot page's way, its outline first and its entities in slices, gives the same page.
  {
    auto streamed = node::read_snapshot(input, 200, 50, 0, true, std::nullopt);
    auto outlined = node::outline_snapshot(std::string(input), 200, 50, 0, true, std::nullopt);
    std::size_t sliced = 0;
    if (outlined) {
      auto read = node::read_snapshot_slices(*outlined->unread, 3, [&](std::vector<q7::sync::store::Entity>& part) {
        sliced += part.size();
        part.clear();
        return q7::sync::node::Result<void>{};
      });
      if (!read) broken("an outlined snapshot page does not read in slices", input);
    }
    if (streamed.has_value() != outlined.has_value() ||
        (streamed && (streamed->entities.size() != sliced || streamed->next_offset != outlined->next_offset ||
                      streamed->more != outlined->more)))
      broken("a snapshot page read in slices differs from the page read record by record", input);
  }
  {
    auto streamed = node::read_changes(input, 200, 0, 500);
    auto outlined = node::outline_changes(std::string(input), 200, 0, 500);
    std::size_t sliced = 0;
    if (outlined) {
      auto read = node::read_changes_slices(*outlined->unread, 3, [&](std::vector<q7::sync::store::Entity>& part) {
        sliced += part.size();
        part.clear();
        return q7::sync::node::Result<void>{};
      });
      if (!read) broken("an outlined feed page does not read in slices", input);
    }
    if (streamed.has_value() != outlined.has_value() ||
        (streamed && (streamed->entities.size() != sliced || streamed->cursor != outlined->cursor ||
                      streamed->more != outlined->more)))
      broken("a feed page read in slices differs from the page read record by record", input);
  }
  // Pages read with deep containers cut: whatever parses reads the same, the rest is set aside.
  if (auto cut = json::parse_cutting_deep(input)) {
    auto whole = json::parse(input);
    if (cut->cut == 0 && (!whole || !json::strict_equal(*whole, cut->value)))
      broken("a page read without cuts differs from the plain parse", input);
    if (cut->cut > 0 && whole) broken("a text read whole had containers cut", input);
    auto changes = node::decode_changes(cut->value, 0, 500, cut->cut);
    auto snapshot = node::decode_snapshot(cut->value, 50, 0, true, std::nullopt, cut->cut);
    // Read record by record, the same pages come out.
    auto streamed_changes = node::read_changes(input, 200, 0, 500);
    auto streamed_snapshot = node::read_snapshot(input, 200, 50, 0, true, std::nullopt);
    if (changes.has_value() != streamed_changes.has_value() ||
        (changes && (changes->entities.size() != streamed_changes->entities.size() ||
                     changes->cursor != streamed_changes->cursor || changes->more != streamed_changes->more)))
      broken("a feed page read record by record differs from the page read whole", input);
    if (snapshot.has_value() != streamed_snapshot.has_value() ||
        (snapshot && (snapshot->entities.size() != streamed_snapshot->entities.size() ||
                      snapshot->next_offset != streamed_snapshot->next_offset)))
      broken("a snapshot page read record by record differs from the page read whole", input);
  } else if (json::parse(input)) {
    broken("a text that parses is refused when read as a page", input);
  } else if (node::read_changes(input, 200, 0, 500) || node::read_snapshot(input, 200, 50, 0, true, std::nullopt)) {
    broken("a text that does not parse is read as a page record by record", input);
  }
  q7::kernel::HttpRequest request;
  request.method = "POST";
  request.target = "/v1/login";
  request.headers.add("content-type", "application/json");
  request.body = std::string(input);
  (void)localapi::read_json_body(request);
  (void)node::conflict_version(input);
}

// The task list writes a task's object straight from its stored data and detail texts, or declines;
// what it writes must be byte for byte the JSON library's dump of the document built from the same
// rows, and its stored form with holes must fill to the same bytes. Each input is tried as the data,
// as the detail, and as both; also as the store would hold it (the library's own dump).
std::string task_document(std::string_view data, std::optional<std::string_view> detail,
                          const q7::sync::items::TaskObjectParts& parts) {
  std::optional<json::Json> base;
  if (detail) {
    if (auto parsed = json::parse(*detail); parsed && parsed->is_object()) base = std::move(*parsed);
  }
  json::Json data_doc;
  if (auto parsed = json::parse(data)) data_doc = std::move(*parsed);
  json::Json object = q7::sync::items::task_object(std::move(base), parts.id, data_doc, parts.depth, parts.count);
  q7::sync::items::ensure_parent_type(object, parts.parent_type);
  if (parts.sub_tasks != "null") object["subTasks"] = *json::parse(parts.sub_tasks);
  return json::dump(object);
}

void task_text_target(std::string_view input) {
  namespace items = q7::sync::items;
  std::string stored_form;
  if (auto parsed = json::parse(input)) stored_form = json::dump(*parsed);
  constexpr std::string_view kPlainDetail = R"({"id":"t-1","title":"T"})";
  const items::TaskObjectParts parts{"t-1", 1, 2, "PROJECT", R"([{"id":"s"}])"};
  for (const std::string_view text : {input, std::string_view(stored_form)}) {
    if (text.empty()) continue;
    const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
        {text, std::nullopt}, {kPlainDetail, text}, {text, text}};
    for (const auto& [data, detail] : rows) {
      std::string out = "[";
      if (!items::write_task_object(out, data, detail, parts)) {
        if (out != "[") broken("a declined task object left text behind", input);
        continue;
      }
      if (out != "[" + task_document(data, detail, parts))
        broken("a task object written from its texts differs from the document's dump", input);
      const auto stored = items::task_object_template(parts.id, data, detail);
      std::string filled = "[";
      if (!stored || !items::write_task_from_template(filled, *stored, parts) || filled != out)
        broken("a task object's stored form fills to other bytes", input);
    }
  }
  std::string written;
  json::append_string(written, input);
  if (written != json::dump(json::Json(std::string(input))))
    broken("a string written by the kernel's string writer differs from the library's", input);
}

// The readers of text in place against the parser: what they read from a text the parser reads is
// what the parser reads, and a text in the form they take (as dump() writes it) is never declined.
void compare_members(std::string_view text, const json::Json& object, bool must_read) {
  std::vector<std::string_view> wanted{"id", "status"};  // possibly missing
  bool escaped_name = false;  // one name written with an escape declines the whole object
  for (const auto& [key, value] : object.items()) {
    escaped_name |= json::dump(json::Json(key)).find('\\') != std::string::npos;
    if (wanted.size() < 8 && std::ranges::find(wanted, key) == wanted.end()) wanted.push_back(key);
  }
  auto members = json::compact_members(text, wanted);
  if (!members) {
    if (must_read && !escaped_name) broken("a compact object's members are declined", text);
    return;
  }
  std::vector<std::optional<std::string_view>> texts(wanted.size());
  if (!json::compact_member_texts(text, wanted, texts)) broken("members read as values are declined as texts", text);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const json::Json* want = json::find(object, wanted[i]);
    const json::Json* got = json::find(*members, wanted[i]);
    if ((want == nullptr) != (got == nullptr) || (want && !json::strict_equal(*want, *got)))
      broken("a member read in place differs from the parsed one", text);
    if ((want == nullptr) != !texts[i].has_value()) broken("a member's text is found where the parser has none", text);
    if (texts[i]) {
      auto value = json::parse(*texts[i]);
      if (!value || !json::strict_equal(*value, *want)) broken("a member's text differs from the parsed member", text);
    }
  }
}

void scan_target(std::string_view input) {
  auto parsed = json::parse(input);
  const bool deeper = json::nests_deeper(input, json::kMaxDepth);
  if (parsed && deeper) broken("a text the parser reads is found nested too deep", input);
  if (!parsed && parsed.error().too_deep && !deeper) broken("a text refused as too deep is not found so", input);
  (void)json::compact_members(input, std::array<std::string_view, 2>{"a", "id"});
  (void)json::plain_strings(input);
  (void)localapi::parse_env_config(input);
  if (!parsed) return;

  // The value a text starts with, whatever follows it.
  auto leading = json::parse_leading(std::string(input) + " ]{\"x");
  if (!leading || !json::strict_equal(*leading, *parsed)) broken("a value followed by more text reads otherwise", input);
  if (parsed->is_object()) {
    auto settings = localapi::parse_env_config("window.envConfig = " + std::string(input) + ";");
    if (!settings || !json::strict_equal(*settings, *parsed)) broken("a script's settings object reads otherwise", input);
  }

  const std::string compact = json::dump(*parsed);
  if (parsed->is_object()) {
    compare_members(input, *parsed, false);
    compare_members(compact, *parsed, true);
  }
  if (auto value = json::compact_value(compact); !value || !json::strict_equal(*value, *parsed))
    broken("a compact value reads otherwise", input);
  if (parsed->is_array()) {
    // Element by element, each element's end found in place.
    std::size_t at = 1;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      const std::size_t end = json::value_end(compact, at);
      if (end >= compact.size()) broken("an element's end is not found", input);
      auto element = json::parse(std::string_view(compact).substr(at, end - at));
      if (!element || !json::strict_equal(*element, (*parsed)[i])) broken("an element read in place differs", input);
      at = end + 1;
    }
    bool plain = true;
    for (const auto& element : *parsed) {
      plain &= element.is_string() && json::dump(element).find('\\') == std::string::npos;
    }
    auto strings = json::plain_strings(compact);
    if (plain != strings.has_value()) broken("an array of plain strings is read otherwise", input);
    for (std::size_t i = 0; strings && i < strings->size(); ++i) {
      if (json::as_str((*parsed)[i]) != (*strings)[i]) broken("a plain string read in place differs", input);
    }
  }
}

void query_target(std::string_view input) {
  const std::array<localapi::QueryField, 3> fields{{{"serverUrl", localapi::QueryKind::String},
                                                    {"force", localapi::QueryKind::Bool},
                                                    {"limit", localapi::QueryKind::Unsigned}}};
  const std::string target = "/local/x?" + std::string(input);
  (void)localapi::read_query(target, fields);
  (void)localapi::read_server_query(target);
  (void)localapi::read_query(input, fields);
  (void)q7::proxy::request_target(input);
  const q7::kernel::Target parsed(input);
  (void)parsed.origin_form();
  // A path let through reaches the node: no segment of it may step up or split, however often the
  // node (or a server in front of it) reads its escapes.
  if (!q7::proxy::unsafe_path(parsed)) {
    for (std::string_view segment : parsed.segments()) {
      std::string read(segment);
      for (int times = 0; times < 3; ++times) {
        read = q7::kernel::text::percent_decode(read, q7::kernel::text::Plus::Keep);
        if (read == "." || read == ".." || read.find_first_of("/\\;") != std::string::npos)
          broken("a path let through to the node steps up or splits once its escapes are read", input);
      }
    }
  }
  (void)q7::proxy::turn_key(parsed);
  (void)q7::kernel::node_paths::detail_read(parsed);
  (void)q7::kernel::text::percent_decode(input, q7::kernel::text::Plus::Space);
  (void)q7::kernel::text::lossy_utf8(input);
}

void header_target(std::string_view input) {
  q7::kernel::Headers headers;
  headers.add("retry-after", std::string(input));
  headers.add("upload-offset", std::string(input));
  headers.add("content-type", std::string(input));
  (void)node::retry_after(headers);
  (void)node::upload_offset(headers);
  (void)q7::kernel::form_boundary(headers);
  (void)q7::kernel::form_header_param(input, "name");
  (void)q7::kernel::form_header_param(input, "filename");
  (void)q7::kernel::form_quoted_name(input);
  (void)node::parse_unsigned(input);
  (void)q7::proxy::strip_token_cookies(input);
  (void)q7::proxy::declared_request_length(input);
  (void)q7::proxy::declared_answer_length(input);
  if (q7::proxy::nests_too_deep(input) && json::parse(input)) broken("a text read whole counts as too deep", input);
}

q7::kernel::Task<void> read_form(std::string body, std::size_t chunk) {
  auto stream = q7::kernel::stream_from_bytes(std::move(body), chunk);
  q7::kernel::FormReader reader(*stream, std::string(kBoundary), 1 << 20);
  std::string kept;
  const q7::kernel::FormReader::Sink sink = [&kept](std::string_view piece) -> std::expected<void, std::string> {
    if (kept.size() < 4096) kept.append(piece.substr(0, 4096 - kept.size()));
    return {};
  };
  for (int parts = 0; parts < 300; ++parts) {
    auto head = co_await reader.next();
    if (!head || !*head) co_return;
    if (parts % 2 == 0 && !co_await reader.read(sink)) co_return;
  }
}

void form_target(boost::asio::io_context& io, std::string_view input, std::size_t chunk) {
  boost::asio::co_spawn(io, read_form(std::string(input), chunk), boost::asio::detached);
  io.restart();
  io.run();
}

// --- Inputs and mutations -------------------------------------------------------------------------

// A long document's detail, its blocks many small objects, and a snapshot page of many tiny elements:
// large valid answers of the node.
std::string long_detail() {
  std::string text = R"({"id":"p1","title":"t","version":3,"blocks":[)";
  for (int i = 0; i < 1500; ++i) text += i == 0 ? R"({"t":"p","c":[1,2,3]})" : R"(,{"t":"p","c":[1,2,3]})";
  return text + "]}";
}
std::string long_snapshot_page() {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) text += ",";
    text += R"({"item":{"type":"FOLDER","id":"f)" + std::to_string(i) + R"(","rootId":"w","version":1}})";
  }
  return text + "]}";
}

std::vector<std::string> starting_inputs() {
  return {
      long_detail(),
      long_snapshot_page(),
      R"({"email":"ann@example.com","password":"p","serverUrl":"http://127.0.0.1:1"})",
      R"(["ann@example.com","p",null])",
      R"({"changes":[{"seq":5,"entityType":"PAGE","entityId":"p1","operation":"UPDATE","version":3,
          "data":"{\"title\":\"t\",\"password\":\"x\"}"},{"seq":6,"entityType":"task","entityId":7,"data":{"a":[1,2.5,-3]}}],
          "nowSeq":9})",
      R"({"items":[{"item":{"type":"WORKSPACE","id":"w","roles":[{"id":"r"}],"children":[{"item":{"type":"FOLDER",
          "id":"f","parentId":"w"},"attachments":[{"id":"a","version":1}]}]}}]})",
      R"({"name":"Задача \u0442\ud83d\ude00","version":18446744073709551615,"n":-9223372036854775808,"f":1e308})",
      R"({"serverVersion":4,"message":"server version 12"})",
      R"({"attributes":[{"id":"a1","value":"x"}],"commentsCount":3,"createdAt":1700000000000,"dueDate":-62198755200001,)"
      R"("id":"t-1","key":"PRJ-1","parentType":"PROJECTTASK","status":"st-new","timestamp":"2024-01-01T00:00:00.000Z",)"
      R"("title":"Задача "1"
","updatedAt":253402300800000})",
      "[[[[[[[[[[{}]]]]]]]]]]",
      "serverUrl=http%3A%2F%2F127.0.0.1%3A8080&force=true&limit=50",
      "a=%zz&b=+&&=&serverUrl=%E2%82%AC",
      "120",
      "+7",
      "multipart/form-data; boundary=b0und",
      R"(form-data; name="file"; filename="a \"b\".txt")",
      // Write bodies a window may send broken: not JSON, text after the value, a lone surrogate, bytes
      // that are not UTF-8, cut short.
      "{bad",
      R"({"a":1}garbage)",
      R"({"title":"\ud800"})",
      "\xff\xfe",
      "[1,2",
      // Paths that step up or split once their escapes are read.
      "/v1/x/..%2fme",
      "/v1/x/%5c..%5cme",
      "/v1/%252e%252e/me",
      "/v1/x/..;/me",
      "--b0und\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nf1\r\n--b0und\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "bytes\r\n--b0und--\r\n",
  };
}

constexpr std::array<std::string_view, 16> kTokens = {
    "[", "{", "]", "}", "\"", "\\", "\\u", "%", "%0", "\r\n", "\r\n\r\n", "--b0und", ":", ",", "\xff", "\xe2\x82"};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  std::string mutate(std::string s, const std::vector<std::string>& pool) {
    const std::size_t rounds = 1 + below(4);
    for (std::size_t i = 0; i < rounds; ++i) {
      switch (below(8)) {
        case 0:  // flip a bit
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // a random byte in
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), static_cast<char>(below(256)));
          break;
        case 2:  // a piece out
          if (!s.empty()) {
            const std::size_t at = below(s.size());
            s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
          }
          break;
        case 3:  // a token in
          s.insert(below(s.size() + 1), kTokens[below(kTokens.size())]);
          break;
        case 4:  // a piece repeated, sometimes very often (deep nesting, long runs)
          if (!s.empty()) {
            const std::size_t at = below(s.size());
            const std::string piece = s.substr(at, 1 + below(8));
            const std::size_t times = below(4) == 0 ? 1 + below(20'000) : 1 + below(8);
            std::string run;
            for (std::size_t t = 0; t < times && run.size() < (1u << 20); ++t) run += piece;
            s.insert(at, run);
          }
          break;
        case 5:  // spliced with another input
          if (!pool.empty()) {
            const std::string& other = pool[below(pool.size())];
            s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
          }
          break;
        case 6:  // cut short
          s.resize(below(s.size() + 1));
          break;
        default:  // a digit run (number edges)
          s.insert(below(s.size() + 1), std::string(1 + below(30), static_cast<char>('0' + below(10))));
          break;
      }
    }
    if (s.size() > (2u << 20)) s.resize(2u << 20);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  std::uint64_t seed = 57;
  std::vector<std::string> inputs = starting_inputs();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--corpus") {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i + 1])) {
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
    } else {
      std::fprintf(stderr, "usage: readers_fuzz [--seconds N] [--seed S] [--corpus DIR]\n");
      return 2;
    }
  }

  // The readers warn about what they skip; thousands of such lines a second would only hide a report.
  q7::log::install_filter("error");
  boost::asio::io_context io;
  Mutator mutator(seed);
  // Inputs that got as far as a well-formed document join the pool, so mutations build on them.
  std::vector<std::string> pool = inputs;
  auto run_all = [&](const std::string& input) {
    json_target(input);
    task_text_target(input);
    scan_target(input);
    query_target(input);
    header_target(input);
    form_target(io, input, 1 + mutator.below(64 * 1024));
  };
  for (const auto& input : inputs) run_all(input);

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool);
    run_all(input);
    if (pool.size() < 4096 && input.size() < 64 * 1024 && json::parse(input)) pool.push_back(std::move(input));
    ++runs;
  }
  std::printf("readers_fuzz: seed %llu, %llu inputs in %.0f s, pool %zu\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(runs), seconds, pool.size());
  return 0;
}

// Feed and snapshot pages read from their text record by record: the same pages, errors and set-aside
// records as a page read whole, and a page of many tiny records that never costs a parsed document
// many times its size.
#include "kernel/json_cut.h"
#include "sync/node/wire.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// The sanitizer build's allocator reports every allocation and release to hooks a test installs; other
// builds have neither, and the memory bound below is then not measured.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace q7::sync::node {
namespace {

namespace json = kernel::json;
using json::Json;

std::string dump_entities(const std::vector<store::Entity>& list) {
  std::string out;
  for (const auto& e : list) {
    out += fmt::format("{}:{} v{} ws={} parent={} deleted={} {}\n", e.entity_type, e.id, e.version.value_or(-1),
                       e.workspace_id.value_or("-"), e.parent_id.value_or("-"), e.deleted, json::dump(e.data));
  }
  return out;
}

std::string feed_outcome(const Result<ChangePage>& page) {
  if (!page) return "error: " + page.error().message();
  return fmt::format("cursor {} more {} now {}\n{}", page->cursor, page->more, page->now_seq.value_or(-1),
                     dump_entities(page->entities));
}

std::string snapshot_outcome(const Result<SnapshotPage>& page) {
  if (!page) return "error: " + page.error().message();
  return fmt::format("more {} next {} after {}\n{}", page->more, page->next_offset, page->next_after.value_or("-"),
                     dump_entities(page->entities));
}

// The page as a whole-document reader takes it: parsed (containers too deep cut), then decoded.
Result<ChangePage> whole_feed(std::string_view text, std::int64_t cursor, std::uint32_t limit) {
  auto parsed = json::parse_cutting_deep(text);
  if (!parsed) return std::unexpected(unparsed_answer(200, parsed.error()));
  return decode_changes(std::move(parsed->value), cursor, limit, parsed->cut);
}
Result<SnapshotPage> whole_snapshot(std::string_view text, std::uint32_t limit) {
  auto parsed = json::parse_cutting_deep(text);
  if (!parsed) return std::unexpected(unparsed_answer(200, parsed.error()));
  return decode_snapshot(std::move(parsed->value), limit, 40, false, std::nullopt, parsed->cut);
}

// Every entity an outlined page hands over in slices of `slice` (an element's entities are never
// split, so a slice may hold more), in order.
template <class Reader>
std::vector<store::Entity> sliced(Reader read, const UnreadPage& page, std::size_t slice) {
  std::vector<store::Entity> all;
  auto done = read(page, slice, [&](std::vector<store::Entity>& part) -> Result<void> {
    EXPECT_FALSE(part.empty());
    for (auto& e : part) all.push_back(std::move(e));
    part.clear();
    return {};
  });
  EXPECT_TRUE(done) << done.error().message();
  return all;
}

std::string deep(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(NodePageStream, FeedPagesReadAsWholePagesRead) {
  const std::string rec1 = R"({"seq":11,"entityType":"task","entityId":"t1","data":{"title":"a","workspaceId":"w"}})";
  const std::string rec2 = R"({"seq":12,"entityType":"TASK","entityId":"t2","operation":"DELETE","data":"{\"x\":1}"})";
  const std::string cut = R"({"seq":13,"entityType":"TASK","entityId":"t3","data":)" + deep(1100) + "}";
  const std::vector<std::string> pages = {
      "{\"changes\":[" + rec1 + "," + rec2 + "],\"nowSeq\":40}",
      "{\"nowSeq\":40,\"changes\":[" + rec1 + "]}",
      "[" + rec1 + "," + rec2 + "]",
      "{\"changes\":[" + rec1 + "],\"changes\":[" + rec2 + "]}",
      "{\"changes\":[" + rec1 + "],\"changes\":{}}",
      "{\"changes\":[" + rec1 + "," + cut + "," + rec2 + "],\"other\":" + deep(1500) + "}",
      "{\"changes\":[{},5,\"x\",null," + rec2 + "]}",
      "{\"changes\":[],\"nowSeq\":\"9\"}",
      "{\"changes\":[" + rec1 + "]",
      "{\"error\":\"maintenance\",\"nowSeq\":999}",
      "\"changes\"",
      "[" + deep(1030) + "]",
  };
  for (const auto& text : pages) {
    SCOPED_TRACE(text.substr(0, 200));
    for (std::uint32_t limit : {2u, 500u}) {
      const std::string whole = feed_outcome(whole_feed(text, 10, limit));
      EXPECT_EQ(feed_outcome(read_changes(text, 200, 10, limit)), whole);
      // A long page's way: the outline first, then its entities in slices of one and of two.
      for (std::size_t slice : {1u, 2u}) {
        auto outlined = outline_changes(text, 200, 10, limit);
        if (outlined) {
          ASSERT_TRUE(outlined->entities.empty() && outlined->unread);
          outlined->entities = sliced(read_changes_slices, *outlined->unread, slice);
        }
        EXPECT_EQ(feed_outcome(outlined), whole) << "in slices of " << slice;
      }
    }
  }
}

TEST(NodePageStream, SnapshotPagesReadAsWholePagesRead) {
  const std::string el1 =
      R"({"item":{"type":"folder","id":"f","rootId":"w","children":[{"item":{"type":"TASK","id":"c"}}],"roles":[{"id":"r"}]},"attachments":[{"id":"a"}]})";
  const std::string el2 = R"({"type":"PAGE","id":"p","workspaceId":"w"})";
  const std::string cut = R"({"item":{"type":"PAGE","id":"deep","x":)" + deep(1100) + "}}";
  const std::vector<std::string> pages = {
      "{\"items\":[" + el1 + "," + el2 + "]}",
      "[" + el1 + "," + el2 + "]",
      // The first name present as a list wins, whatever the order of the text.
      "{\"content\":[" + el2 + "],\"items\":[" + el1 + "]}",
      "{\"results\":[" + el2 + "],\"data\":[" + el1 + "]}",
      // The last of a repeated name counts.
      "{\"items\":[" + el1 + "],\"content\":[" + el2 + "],\"items\":\"nope\"}",
      "{\"items\":[" + el1 + "],\"items\":[" + el2 + "]}",
      "{\"items\":[" + el1 + "," + cut + "," + el2 + "]}",
      "{\"items\":[{},[],7," + el2 + "],\"total\":3}",
      "{\"items\":\"nope\"}",
      "{\"other\":[1]}",
      "{\"items\":[" + el1 + ",]}",
      "",
  };
  for (const auto& text : pages) {
    SCOPED_TRACE(text.substr(0, 200));
    for (std::uint32_t limit : {2u, 200u}) {
      const std::string whole = snapshot_outcome(whole_snapshot(text, limit));
      EXPECT_EQ(snapshot_outcome(read_snapshot(text, 200, limit, 40, false, std::nullopt)), whole);
      // A long page's way: the outline first, then its entities in slices of one and of two.
      for (std::size_t slice : {1u, 2u}) {
        auto outlined = outline_snapshot(text, 200, limit, 40, false, std::nullopt);
        if (outlined) {
          ASSERT_TRUE(outlined->entities.empty() && outlined->unread);
          outlined->entities = sliced(read_snapshot_slices, *outlined->unread, slice);
        }
        EXPECT_EQ(snapshot_outcome(outlined), whole) << "in slices of " << slice;
      }
    }
  }
  // A slice the store refuses ends the read with the store's error.
  auto outlined = outline_snapshot("[" + el1 + "," + el2 + "]", 200, 200, 0, false, std::nullopt);
  ASSERT_TRUE(outlined);
  std::size_t slices = 0;
  auto refused = read_snapshot_slices(*outlined->unread, 1, [&](std::vector<store::Entity>&) -> Result<void> {
    ++slices;
    return std::unexpected(Error(error::Server{0, "refused"}));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), Error(error::Server{0, "refused"}).message());
  EXPECT_EQ(slices, 1u);
  // An answer that is not JSON names its own status.
  auto html = read_snapshot("<html>bad gateway</html>", 502, 200, 0, true, std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().message().find("502"), std::string::npos) << html.error().message();
}

// Bytes held by allocations made on the measuring thread while it measures, and their peak.
thread_local bool measuring = false;
std::atomic<long long> held{0};
std::atomic<long long> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!measuring) return;
  const long long now = held += static_cast<long long>(size);
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
void on_free(const volatile void* p) {
  if (measuring && p != nullptr) held -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// Peak bytes held above the start while `fn` runs on this thread.
template <class F>
long long peak_while(F&& fn) {
  held = 0;
  peak = 0;
  measuring = true;
  fn();
  measuring = false;
  return peak.load();
}

TEST(NodePageStream, APageOfTinyRecordsCostsItsEntitiesNotAParsedDocument) {
  // A million empty elements around two real ones, just as a hostile node may pad a page.
  std::string text = R"({"items":[{"type":"PAGE","id":"first"},)";
  constexpr std::size_t kTiny = 1'000'000;
  for (std::size_t i = 0; i < kTiny; ++i) text += "{},";
  text += R"({"type":"PAGE","id":"last"}]})";

  Result<SnapshotPage> page = std::unexpected(Error(error::Offline{}));
  const auto read = [&] { page = read_snapshot(text, 200, 200, 0, false, std::nullopt); };
  if (__sanitizer_install_malloc_and_free_hooks == nullptr || __sanitizer_get_allocated_size == nullptr) {
    read();
  } else {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(installed);
    // The counter sees what a whole parse of the same text holds: many times the text.
    const long long whole = peak_while([&] { (void)whole_snapshot(text, 200); });
    EXPECT_GT(whole, static_cast<long long>(10 * text.size()));
    // Read record by record, what is held stays under the text's own size twice over: the library's
    // reader keeps the characters it read since its last string or number (in a page of nothing but
    // brackets, the whole text), and no record outlives its turn.
    const long long streamed = peak_while(read);
    EXPECT_LT(streamed, static_cast<long long>(3 * text.size())) << "whole parse: " << whole;
  }
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(dump_entities(page->entities), "PAGE:first v-1 ws=- parent=- deleted=false {\"id\":\"first\",\"type\":\"PAGE\"}\n"
                                           "PAGE:last v-1 ws=- parent=- deleted=false {\"id\":\"last\",\"type\":\"PAGE\"}\n");
  EXPECT_EQ(page->next_offset, kTiny + 2);
  EXPECT_TRUE(page->more);
}

}  // namespace
}  // namespace q7::sync::node

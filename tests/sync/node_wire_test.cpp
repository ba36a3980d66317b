// The node's wire records without the network: feed and snapshot answers into entities, push records,
// conflict versions, headers, and node addresses with their encoded values.
#include "node_fixture.h"
#include "sync/node/node_path.h"
#include "sync/node/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q7::sync::node {
namespace {

using kernel::json::Json;
using sync::test::make_op;

// Bad JSON in a test is recorded as a failure but does not stop it: the caller goes on with a null
// value, so the check on the text comes first in the log.
Json parse(std::string_view text) {
  auto j = kernel::json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Flattens entities to "TYPE:id" in list order, so one comparison covers the order, the duplicates
// and the letter case of the type as well as which entities are present.
std::vector<std::string> keys_of(const std::vector<store::Entity>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.entity_type + ":" + e.id);
  return out;
}

// --- Small readers -----------------------------------------------------------------------------

TEST(NodeWireReaders, StrOfTakesNumbersAndNonEmptyStringsOnly) {
  const Json obj = parse(R"({"n":17,"f":1.5,"s":"x","e":"","z":null,"b":true,"a":[1]})");
  EXPECT_EQ(str_of(obj, "n"), "17");
  EXPECT_EQ(str_of(obj, "f"), "1.5");
  EXPECT_EQ(str_of(obj, "s"), "x");
  // An empty string counts as absent, just like null, a boolean, an array or a missing key.
  for (auto key : {"e", "z", "b", "a", "missing"}) EXPECT_EQ(str_of(obj, key), std::nullopt) << key;
  // A root that is not an object has no keys, and "0" is not taken as an array index.
  EXPECT_EQ(str_of(parse("[17]"), "0"), std::nullopt);
}

TEST(NodeWireReaders, AsListTakesTheFirstKeyHoldingAnArray) {
  const std::initializer_list<std::string_view> keys = {"items", "content", "data", "results"};
  // "items" is present but holds an object, so the search moves on to "content" and stops there;
  // "data" is not reached. A bare array is itself the list, and anything else gives an empty one.
  EXPECT_EQ(as_list(parse(R"({"items":{"a":1},"content":[1,2],"data":[3]})"), keys), parse("[1,2]"));
  EXPECT_EQ(as_list(parse("[4]"), keys), parse("[4]"));
  EXPECT_EQ(as_list(parse(R"({"other":[1]})"), keys), Json::array());
  EXPECT_EQ(as_list(parse("7"), keys), Json::array());
}

TEST(NodeWireReaders, RetryAfterCountsOnlyWholeSeconds) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> ms;
  };
  // Seconds become milliseconds, so "7" gives 7000, and one leading plus is allowed. Fractions,
  // negatives, dates, trailing control characters and numbers beyond 64 bits give no value, which
  // differs from "0", a real wait of zero.
  const std::vector<Case> cases = {
      {"7", 7000},
      {"+7", 7000},
      {"0", 0},
      {"120", 120000},
      {"1.5", std::nullopt},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"7\x01", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    kernel::Headers h;
    if (c.value) h.add("Retry-After", *c.value);
    EXPECT_EQ(retry_after(h), c.ms) << c.value.value_or("<absent>");
  }
  // This is the largest 64-bit value: it parses, but multiplying it by 1000 would overflow, so the
  // result stays at the maximum instead of wrapping to a short wait. The lower-case name shows
  // that the header is found whatever its case.
  kernel::Headers huge{{"retry-after", "18446744073709551615"}};
  EXPECT_EQ(retry_after(huge), std::numeric_limits<std::uint64_t>::max());
}

TEST(NodeWireReaders, FirstCharsCutsByCharactersNotBytes) {
  // Each of these letters takes two bytes in UTF-8, so three characters are six bytes; a cut after
  // three bytes would split the second letter.
  EXPECT_EQ(first_chars("абвгд", 3), "абв");
  EXPECT_EQ(first_chars("ab", 300), "ab");
  EXPECT_EQ(first_chars(std::string(1000, 'x'), 300).size(), 300u);
}

TEST(NodeWireReaders, MethodsAreTokens) {
  for (auto m : {"GET", "PATCH", "PROPFIND", "m-1"}) EXPECT_TRUE(valid_method(m)) << m;
  // A space or a line break in the method would change the shape of the request line, so such text
  // is refused, as are the empty string and parentheses.
  for (auto m : {"", "GE T", "PATCH\r\n", "(GET)"}) EXPECT_FALSE(valid_method(m)) << m;
}

// --- Node addresses ----------------------------------------------------------------------------

TEST(NodeWirePaths, JoinKeepsTheNodeOrRefuses) {
  struct Case {
    std::string base;
    std::string path;
    std::optional<std::string> joined;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://node.example/", "/v1/me", "https://node.example/v1/me"},
      {"https://node.example///", "/v1/me", "https://node.example/v1/me"},
      {"https://node.example", "/v1/x?a=1", "https://node.example/v1/x?a=1"},
      {"https://node.example:8443/", "/v1/x", "https://node.example:8443/v1/x"},
      {"https://node.example/api/", "/v1/x", "https://node.example/api/v1/x"},
      {"https://node.example", "/x@evil.example/y", "https://node.example/x@evil.example/y"},
      {"https://node.example", "@evil.example/x", std::nullopt},
      {"https://node.example", "//evil.example/x", std::nullopt},
      {"https://node.example", "/\\evil.example/x", std::nullopt},
      {"https://node.example", ":8080/x", std::nullopt},
      {"https://node.example", ".evil.example/x", std::nullopt},
      {"https://node.example", "", std::nullopt},
      {"https://node.example", "v1/x", std::nullopt},
      // What browsers leave raw in a query is encoded, never refused; escapes and allowed characters stay.
      {"https://node.example", "/v1/a b", "https://node.example/v1/a%20b"},
      {"https://node.example", "/v1/x?f[a]=b|c^{d}", "https://node.example/v1/x?f%5Ba%5D=b%7Cc%5E%7Bd%7D"},
      {"https://node.example", "/v1/x?q=100%&r=%41%4", "https://node.example/v1/x?q=100%25&r=%41%254"},
      {"https://node.example", "/v1/Ж#x\\y", "https://node.example/v1/%D0%96%23x%5Cy"},
      {"https://node.example", "/v1/a/../b;c=d,e", "https://node.example/v1/a/../b;c=d,e"},
      {"https://node.example", "/v1/\x01\x7f", "https://node.example/v1/%01%7F"},
      {"not a url", "/v1/x", std::nullopt},
  };
  // A percent sign stays only when two hex digits follow it: in "q=100%&r=%41%4" the "%41" is left
  // alone, while the other two become "%25". Dot segments are not resolved, so "/a/../b" comes out
  // as written.
  for (const auto& c : cases) {
    auto joined = join_node_url(c.base, c.path);
    if (c.joined) {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a successful join, nor is the value on a refused one below.
      ASSERT_TRUE(joined.has_value()) << c.base << " + " << c.path << ": " << joined.error().message();
      EXPECT_EQ(*joined, *c.joined);
    } else {
      ASSERT_FALSE(joined.has_value()) << c.base << " + " << c.path << " gave " << *joined;
      EXPECT_TRUE(joined.error().is<error::BadRequest>());
    }
  }
}

TEST(NodeWirePaths, QueryValuesAndSegmentsAreEncoded) {
  // The first parameter brings the "?" and later ones the "&", in the order they were added; with
  // no parameters the text is empty, without a lone "?".
  EXPECT_EQ(Query().add("cursorSeq", std::int64_t{-5}).add("limit", 500u).text(), "?cursorSeq=-5&limit=500");
  // Separators inside a value are escaped, so an id such as "a&b=c#d/e f" remains one parameter. A
  // space becomes %20, not a plus.
  EXPECT_EQ(Query().add("afterId", "a&b=c#d/e f").text(), "?afterId=a%26b%3Dc%23d%2Fe%20f");
  EXPECT_EQ(Query().text(), "");
  // The slash and question mark are escaped while the dots stay, so the value cannot break out
  // into further path segments or a query.
  EXPECT_EQ(encode_component("../x?y"), "..%2Fx%3Fy");
  EXPECT_EQ(encode_component("Ж"), "%D0%96");
}

// --- Feed ----------------------------------------------------------------------------------------

TEST(NodeWireFeed, RecordsBecomeEntities) {
  // The numeric id becomes text and the type is upper-cased. The password is removed from the
  // data, while parentId and workspaceId are copied into the entity's fields and also remain in
  // the data.
  auto e = entity_from_change(parse(R"({"entityType":"page","entityId":42,"seq":7,"operation":"UPDATE",
      "data":{"title":"T","password":"p","parentId":"f1","workspaceId":"w1"},"version":3})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 7);
  EXPECT_EQ(e->entity.entity_type, "PAGE");
  EXPECT_EQ(e->entity.id, "42");
  EXPECT_EQ(e->entity.version, 3);
  EXPECT_EQ(e->entity.parent_id, "f1");
  EXPECT_EQ(e->entity.workspace_id, "w1");
  EXPECT_FALSE(e->entity.deleted);
  // A record from the feed is the node's state, not a local edit, so it must not be marked as
  // waiting to be pushed.
  EXPECT_FALSE(e->entity.local_dirty);
  EXPECT_EQ(e->entity.data, parse(R"({"title":"T","parentId":"f1","workspaceId":"w1"})"));
}

TEST(NodeWireFeed, DataTextDeletesAndVersionsFromData) {
  // Data may also arrive as JSON text and then gets the same clean-up as an object. The record has
  // no version of its own, so the one inside the data, 9, is used; a missing seq reads as 0.
  auto text = entity_from_change(parse(
      R"({"entityType":"PAGE","entityId":"p","data":"{\"title\":\"T\",\"password\":\"x\",\"version\":9}"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->entity.data, parse(R"({"title":"T","version":9})"));
  EXPECT_EQ(text->entity.version, 9);
  EXPECT_EQ(text->seq, 0);

  // Text that is not JSON does not lose the record: the entity is kept with an empty object as its
  // data.
  auto bad = entity_from_change(parse(R"({"entityType":"PAGE","entityId":"p","data":"not json"})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->entity.data, Json::object());

  // Either sign of deletion is enough: the operation, here in lower case, outweighs
  // "deleted":false in the data, and the flag alone works without an operation.
  auto del = entity_from_change(
      parse(R"({"entityType":"PAGE","entityId":"p","operation":"delete","data":{"deleted":false}})"));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->entity.deleted);

  auto flagged = entity_from_change(parse(R"({"entityType":"PAGE","entityId":"p","data":{"deleted":true}})"));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->entity.deleted);

  // Only JSON integers count. Even 1.0 is a fraction by its notation, so the version is absent and
  // seq falls back to 0.
  auto fractional =
      entity_from_change(parse(R"({"entityType":"PAGE","entityId":"p","seq":2.5,"version":1.0})"));
  ASSERT_TRUE(fractional);
  EXPECT_EQ(fractional->seq, 0);
  EXPECT_EQ(fractional->entity.version, std::nullopt);
}

TEST(NodeWireFeed, WorkspaceIsItsOwnWorkspace) {
  // A workspace takes its own id as its workspace, even when its data names another.
  auto ws = entity_from_change(
      parse(R"({"entityType":"Workspace","entityId":"w9","data":{"workspaceId":"other"}})"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->entity.workspace_id, "w9");
  // With no workspaceId or parentId in the data, rootId and workspaceItemId stand in for them.
  auto item = entity_from_change(
      parse(R"({"entityType":"TASK","entityId":"t","data":{"rootId":"r","workspaceItemId":"wi"}})"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->entity.workspace_id, "r");
  EXPECT_EQ(item->entity.parent_id, "wi");
}

TEST(NodeWireFeed, PageCursorFollowsSeqsAndNowSeq) {
  struct Case {
    std::string body;
    std::int64_t cursor;
    std::uint32_t limit;
    std::int64_t next;
    bool more;
    std::size_t entities;
  };
  const std::vector<Case> cases = {
      // Three records up to 1003, the node at 1200, the feed exhausted: the cursor jumps to 1200.
      {R"({"changes":[{"entityType":"A","entityId":"1","seq":1001},{"entityType":"A","entityId":"2","seq":1002},
          {"entityType":"A","entityId":"3","seq":1003}],"nowSeq":1200})",
       1000, 500, 1200, false, 3},
      // A full page: more waits, the cursor stays at the highest seq even below nowSeq.
      {R"({"changes":[{"entityType":"A","entityId":"1","seq":11},{"entityType":"A","entityId":"2","seq":12}],
          "nowSeq":90})",
       10, 2, 12, true, 2},
      // Records without type or id are skipped but still move the cursor.
      {R"({"changes":[{"entityId":"1","seq":30},{"entityType":"A","seq":31}]})", 5, 500, 31, false, 0},
      // A bare array is the record list; nothing at all keeps the cursor.
      {R"([{"entityType":"A","entityId":"1","seq":4}])", 3, 500, 4, false, 1},
      {R"({"changes":[]})", 77, 500, 77, false, 0},
      // nowSeq behind the records does not move the cursor back.
      {R"({"changes":[{"entityType":"A","entityId":"1","seq":50}],"nowSeq":20})", 0, 500, 50, false, 1},
  };
  for (const auto& c : cases) {
    // The next cursor is the highest of the old cursor and the seqs seen; nowSeq joins in only
    // when the page is not full. In the second case two records fill a limit of 2, and jumping to
    // 90 would skip whatever lies between 12 and 90.
    auto page = decode_changes(parse(c.body), c.cursor, c.limit);
    ASSERT_TRUE(page) << c.body;
    EXPECT_EQ(page->cursor, c.next) << c.body;
    EXPECT_EQ(page->more, c.more) << c.body;
    EXPECT_EQ(page->entities.size(), c.entities) << c.body;
  }
}

TEST(NodeWireFeed, AnAnswerWithoutItsListIsTheNodesError) {
  // An answer without its list must not pass for an empty page: with "nowSeq":900 the cursor would
  // jump from 10 to 900 and the records between would not be asked for again.
  for (const char* body : {R"({"changes":{}})", R"({"error":"maintenance","nowSeq":900})", R"({"changes":"nope"})",
                           "7", "null"}) {
    auto page = decode_changes(parse(body), 10, 500);
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error().message(), "сервер ответил 502: в ответе узла нет списка записей ленты (changes)") << body;
  }
}

TEST(NodeWireFeed, ARecordWhoseDataTextNestsTooDeepIsSetAsideAndItsSeqCounts) {
  // The brackets travel as a string, so the outer body is shallow; the depth limit is met only
  // when the record's data text is parsed in turn.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  Json body = {{"changes", Json::array({Json{{"entityType", "PAGE"}, {"entityId", "deep"}, {"seq", 41}, {"data", deep}},
                                        Json{{"entityType", "PAGE"}, {"entityId", "fine"}, {"seq", 40},
                                             {"data", R"({"title":"t"})"}}})}};
  auto page = decode_changes(std::move(body), 10, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(keys_of(page->entities), (std::vector<std::string>{"PAGE:fine"}));
  // The rejected record has seq 41, above the good one's 40, and it still moves the cursor.
  // Otherwise each later request would start before it and receive it again.
  EXPECT_EQ(page->cursor, 41);
  std::string why;
  // Unlike text that is merely not JSON, too deep nesting gives no entity at all, and the optional
  // second argument receives the reason.
  EXPECT_FALSE(entity_from_change(Json{{"entityType", "PAGE"}, {"entityId", "deep"}, {"data", deep}}, &why));
  EXPECT_EQ(why, "arrays and objects nested deeper than 1024 levels");
}

// --- Snapshot ------------------------------------------------------------------------------------

TEST(NodeWireSnapshot, NestedChildrenAttachmentsAndRolesInOrder) {
  // The input covers both shapes of a child: "f" is wrapped in "item" with attachments beside it,
  // while "p" is a bare record. Roles appear at three levels: in the item, in an attachment and
  // next to the item.
  const Json element = parse(R"({
    "item": {"type":"workspace","id":"w","version":4,"permissions":{"x":1},
             "roles":[{"id":"r1","version":1}],
             "children":[
               {"item":{"type":"FOLDER","id":"f","parentId":"w","children":[
                  {"type":"PAGE","id":"p","parentId":"f","deleted":true,"version":2.0}]},
                "attachments":[{"id":"a","version":5,"parentId":"f","roles":[{"id":"r2"}],"permissions":{}}]}]},
    "roles":[{"id":"r3","deleted":true},{"noid":1}]})");
  std::vector<store::Entity> out;
  entities_from_meta(element, out);
  // Parents come before their children, so a reader can store them in order. The child's subtree,
  // with attachment a and its role r2, is finished before the workspace's own role r1, and the
  // outer role r3 comes last. The role without an id is dropped.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"WORKSPACE:w", "FOLDER:f", "PAGE:p", "ATTACHMENT:a",
                                                    "ROLE:r2", "ROLE:r1", "ROLE:r3"}));
  // The nested lists and the permissions are cut from the stored data, since children and roles
  // become entities of their own.
  EXPECT_EQ(out[0].data, parse(R"({"type":"workspace","id":"w","version":4})"));
  EXPECT_EQ(out[0].version, 4);
  EXPECT_EQ(out[1].parent_id, "w");
  EXPECT_TRUE(out[2].deleted);
  EXPECT_EQ(out[2].version, std::nullopt);  // 2.0 is not an integer
  EXPECT_EQ(out[3].data, parse(R"({"id":"a","version":5,"parentId":"f"})"));
  EXPECT_EQ(out[3].version, 5);
  EXPECT_TRUE(out[6].deleted);
}

TEST(NodeWireSnapshot, ElementWithoutItemReadsItsRolesTwice) {
  // Without an "item" wrapper the element serves as both wrapper and item, so the same roles list
  // is read in both places. The repeat is expected output: whoever stores the list must accept the
  // same role twice.
  std::vector<store::Entity> out;
  entities_from_meta(parse(R"({"type":"PAGE","id":"p","rootId":"","roles":[{"id":"r"}]})"), out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"PAGE:p", "ROLE:r", "ROLE:r"}));
  EXPECT_EQ(out[0].workspace_id, "");  // an empty rootId still names the workspace
}

TEST(NodeWireSnapshot, ElementWithoutTypeKeepsItsAttachments) {
  std::vector<store::Entity> out;
  // The item has an id but no type, so it yields no entity, yet its attachments are still read. An
  // attachment needs an id, and the second one is skipped for lack of it.
  entities_from_meta(parse(R"({"item":{"id":"x"},"attachments":[{"id":"a"},{"name":"no id"}]})"), out);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"ATTACHMENT:a"}));
}

TEST(NodeWireSnapshot, PagesByOffsetAndByKeyset) {
  const std::string two = R"([{"type":"A","id":"1"},{"type":"A","id":"2"}])";
  // By offset, a page is full when its count reaches the limit: 2 of 2 means more, and the next
  // offset is 10 + 2 = 12. Below, 2 of 3 is the last page.
  auto offset_full = decode_snapshot(parse(R"({"content":)" + two + "}"), 2, 10, false, std::nullopt);
  ASSERT_TRUE(offset_full);
  EXPECT_TRUE(offset_full->more);
  EXPECT_EQ(offset_full->next_offset, 12u);
  EXPECT_EQ(offset_full->entities.size(), 2u);

  auto offset_short = decode_snapshot(parse(R"({"items":)" + two + "}"), 3, 0, false, std::nullopt);
  ASSERT_TRUE(offset_short);
  EXPECT_FALSE(offset_short->more);

  // By keyset, only the next key decides: 2 records of 200 still mean more because a key was
  // given, while 2 of 2 without a key is the end.
  auto keyset_more = decode_snapshot(parse(R"({"results":)" + two + "}"), 200, 0, true, "2");
  ASSERT_TRUE(keyset_more);
  EXPECT_TRUE(keyset_more->more);
  EXPECT_EQ(keyset_more->next_after, "2");
  auto keyset_last = decode_snapshot(parse(R"({"data":)" + two + "}"), 2, 0, true, std::nullopt);
  ASSERT_TRUE(keyset_last);
  EXPECT_FALSE(keyset_last->more);

  auto empty = decode_snapshot(parse(R"({"items":[]})"), 50, 0, false, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entities.empty());
  EXPECT_FALSE(empty->more);
}

TEST(NodeWireSnapshot, AnAnswerWithoutItsListIsTheNodesError) {
  // The call passes a next key, yet the missing list still wins: an error is returned instead of
  // an empty page that would carry the walk onward.
  for (const char* body : {R"({"other":[1]})", R"({"items":"nope"})", R"({"error":"maintenance"})", "\"x\""}) {
    auto page = decode_snapshot(parse(body), 50, 0, true, "next");
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error().message(),
              "сервер ответил 502: в ответе узла нет списка элементов снимка (items, content, data или results)")
        << body;
  }
}

// --- Push records --------------------------------------------------------------------------------

TEST(NodeWirePush, PayloadPerEntityType) {
  // A comment is sent with its known fields only, so "secret" and even "type" are left out. The id
  // is added from the operation, and a delete adds the deleted flag.
  auto comment = push_data(make_op(store::Operation::Delete, "comment", "c1",
                                   parse(R"({"text":"hi","secret":1,"authorId":"u","type":"X"})"), 4));
  EXPECT_EQ(comment, parse(R"({"text":"hi","authorId":"u","id":"c1","deleted":true})"));

  // blobPath is a path on this machine and must not leave it; the file's name and size do.
  auto attachment = push_data(make_op(store::Operation::Update, "ATTACHMENT", "a1",
                                      parse(R"({"fileName":"f.txt","blobPath":"/tmp/x","fileSize":3})"), 1));
  EXPECT_EQ(attachment, parse(R"({"fileName":"f.txt","fileSize":3,"id":"a1"})"));

  // Other types keep their data and gain an id, plus the upper-cased entity type when the data has
  // none; a type already there, such as CUSTOM below, is kept.
  auto task = push_data(make_op(store::Operation::Update, "projecttask", "t1", parse(R"({"title":"x"})"), 1));
  EXPECT_EQ(task, parse(R"({"title":"x","id":"t1","type":"PROJECTTASK"})"));

  auto typed = push_data(make_op(store::Operation::Create, "PAGE", "p1", parse(R"({"type":"CUSTOM"})")));
  EXPECT_EQ(typed, parse(R"({"type":"CUSTOM","id":"p1"})"));

  EXPECT_EQ(push_data(make_op(store::Operation::Update, "PAGE", "p1")),
            parse(R"({"id":"p1","type":"PAGE"})"));
  // Data that is not an object has no place for an id or type and goes out unchanged.
  EXPECT_EQ(push_data(make_op(store::Operation::Update, "PAGE", "p1", parse("[1,2]"))), parse("[1,2]"));
}

TEST(NodeWirePush, RecordCarriesVersionDeviceAndDataText) {
  store::Op update = make_op(store::Operation::Update, "projecttask", "t1", parse(R"({"title":"x"})"), 7);
  Json rec = change_dto(update, "dev", 1234);
  EXPECT_EQ(rec["entityType"], "projecttask");
  EXPECT_EQ(rec["entityId"], "t1");
  EXPECT_EQ(rec["deviceId"], "dev");
  EXPECT_EQ(rec["operation"], "UPDATE");
  EXPECT_EQ(rec["timestamp"], 1234);
  // The pushed version is one above the base the edit was made on: 7 gives 8.
  EXPECT_EQ(rec["version"], 8);
  EXPECT_EQ(rec["clientOpId"], update.op_id);
  // The payload is JSON text inside the record, not a nested object. Its keys are sorted, which is
  // what lets the test compare the exact string.
  ASSERT_TRUE(rec["data"].is_string());
  EXPECT_EQ(rec["data"], R"({"id":"t1","title":"x","type":"PROJECTTASK"})");

  store::Op imported = make_op(store::Operation::Create, "PAGE", "p", std::nullopt, 7);
  // The operation's own device id takes precedence over the one passed to change_dto.
  imported.device_id = "legacy-device";
  Json rec2 = change_dto(imported, "dev", 0);
  EXPECT_EQ(rec2["deviceId"], "legacy-device");
  EXPECT_EQ(rec2["version"], 1);  // a creation starts at 1 whatever its base
  EXPECT_EQ(push_version(make_op(store::Operation::Update, "PAGE", "p")), 1);
}

TEST(NodeWirePush, ConflictVersionFromJsonOrText) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> version;
  };
  // The named fields are tried before the free text: serverVersion 3 wins over currentVersion 12,
  // while 1.5 is not an integer and gives way to actualVersion. Otherwise the number after "server
  // version" is taken, in any letter case and across tabs and spaces; one too large for 64 bits
  // gives none.
  const std::vector<Case> cases = {
      {R"({"currentVersion":12})", 12},
      {R"({"serverVersion":3,"currentVersion":12})", 3},
      {R"({"serverVersion":1.5,"actualVersion":6})", 6},
      {R"({"message":"Server Version 44 is newer"})", 44},
      {"conflict: SERVER VERSION\t 12", 12},
      {"server version none", std::nullopt},
      {"no version here", std::nullopt},
      {"server version 99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_version(c.text), c.version) << c.text;
}

TEST(NodeWirePush, TransferStateIsSortedCompactJson) {
  // The whole string is compared, so a change in key order or spacing fails here, not just a
  // changed value.
  EXPECT_EQ(transfer_state(10, std::string(64, 'a'), 20),
            R"({"offset":10,"sha256":")" + std::string(64, 'a') + R"(","total":20})");
}

}  // namespace
}  // namespace q7::sync::node

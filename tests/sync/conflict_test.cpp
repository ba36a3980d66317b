// The conflict module's values and texts: records and their row reader, the node's member names, HTML
// to plain text, the draft of a recorded write, display names, copy names in a fixed time zone, the
// tests that decide whether a resolution needs a private copy, and the conflict sheet.
#include "sync/conflict/conflict.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace q7::sync::test {
namespace {

using conflict::Conflict;
using conflict::ConflictKind;
using conflict::Resolution;
using store::Op;
using store::Operation;

// A recorded HTTP write. Its data is the whole request, with path and body as members, unlike
// edit_op, where data holds the entity's own members.
Op http_op(Json data) {
  Op op;
  op.seq = 7;
  op.operation = Operation::Http;
  op.data = std::move(data);
  op.created_at = 1700000000123;
  return op;
}

// Whether the result counts as a draft write depends on the path alone, so tests also pass other
// paths here. The body may be something other than an object, to reach the branches that find no
// members in it.
Op draft_op(std::string_view path, Json body) {
  return http_op(Json{{"method", "PUT"}, {"path", path}, {"body", std::move(body)}});
}

Op edit_op(Operation operation, std::optional<Json> data) {
  Op op;
  op.seq = 3;
  op.operation = operation;
  op.data = std::move(data);
  // The sheet shows this time as myChangeAt, which WholeSheetOfAnEdit checks.
  op.created_at = 1700000000000;
  return op;
}

// Builds the conflict in memory, without a store. Data, blobs and server version stay absent until
// a test sets them.
Conflict conflict_of(ConflictKind kind, std::string type = "PAGE") {
  Conflict c;
  c.id = 1;
  c.entity_type = std::move(type);
  c.entity_id = "p1";
  c.kind = kind;
  // The choices follow from the kind, just as the row reader fills them, so a conflict built here
  // offers the same ones as a stored row.
  c.choices = store::choices_for(kind);
  return c;
}

// --- Records --------------------------------------------------------------------------------------

TEST(ConflictRecords, TextsOfKindsAndResolutions) {
  struct Case {
    ConflictKind kind;
    std::string_view text;
    std::string_view debug;
    // The order counts, because vectors compare element by element: BothEdited must start with
    // KeepBoth, while EditedOnServer must start with KeepServer.
    std::vector<Resolution> choices;
  };
  const Case cases[] = {
      {ConflictKind::BothEdited,
       "both_edited",
       "BothEdited",
       {Resolution::KeepBoth, Resolution::KeepMine, Resolution::KeepServer}},
      {ConflictKind::DeletedOnServer,
       "deleted_on_server",
       "DeletedOnServer",
       {Resolution::KeepBoth, Resolution::KeepServer}},
      {ConflictKind::EditedOnServer,
       "edited_on_server",
       "EditedOnServer",
       {Resolution::KeepServer, Resolution::KeepMine}},
      {ConflictKind::AccessLost, "access_lost", "AccessLost", {Resolution::KeepServer}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::kind_text(c.kind), c.text);
    EXPECT_EQ(store::kind_debug(c.kind), c.debug);
    // The column text must lead back to the same kind, or a stored conflict would change its kind
    // when it is read again.
    EXPECT_EQ(store::parse_kind(c.text), c.kind);
    EXPECT_EQ(Json(c.kind), Json(std::string(c.text)));
    EXPECT_EQ(store::choices_for(c.kind), c.choices) << c.text;
  }
  // A resolution has two spellings: keep_mine in JSON and KeepMine in the resolution column.
  // Swapping them would break either the readers of the JSON or those of the stored rows.
  struct ResolutionCase {
    Resolution r;
    std::string_view json;
    std::string_view column;
  };
  const ResolutionCase resolutions[] = {
      {Resolution::KeepMine, "keep_mine", "KeepMine"},
      {Resolution::KeepServer, "keep_server", "KeepServer"},
      {Resolution::KeepBoth, "keep_both", "KeepBoth"},
  };
  for (const auto& r : resolutions) {
    EXPECT_EQ(store::resolution_json(r.r), r.json);
    EXPECT_EQ(store::resolution_text(r.r), r.column);
    EXPECT_EQ(Json(r.r), Json(std::string(r.json)));
    EXPECT_EQ(store::parse_resolution(r.json), r.r);
  }
  // Parsing accepts the JSON spelling and refuses the column's one, as well as a shortened form.
  EXPECT_EQ(store::parse_resolution("KeepMine"), std::nullopt);
  EXPECT_EQ(store::parse_resolution("mine"), std::nullopt);
}

class ConflictRow : public StoreTest {
 protected:
  // Hands the result back unchecked, because some tests expect the read to fail.
  kernel::db::Result<Conflict> read(std::int64_t id) {
    return main_conn(*store_)->query_row("SELECT * FROM conflicts WHERE id=?1", store::conflict_row, id);
  }
  // The values are one raw SQL list of 13 entries in the column order below, so text needs its own
  // quotes and an absent value is written as NULL.
  void insert(std::string_view values) {
    exec(fmt::format(
        "INSERT INTO conflicts(id,op_seq,entity_type,entity_id,kind,local_data,local_blob,server_version,"
        "server_data,server_blob,created_at,resolved_at,resolution) VALUES({})",
        values));
  }
};

// Most columns hold different values, so that a reader which mixes up two columns, such as
// created_at 100 and resolved_at 200, is caught.
TEST_F(ConflictRow, ReadsEveryColumn) {
  insert(
      "1,5,'PAGE','p1','deleted_on_server','{\"b\":1,\"a\":[2]}','lb',17,'{\"title\":\"x\"}','sb',100,200,"
      "'KeepBoth'");
  auto c = read(1);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->id, 1);
  EXPECT_EQ(c->op_seq, 5);
  EXPECT_EQ(c->entity_type, "PAGE");
  EXPECT_EQ(c->entity_id, "p1");
  EXPECT_EQ(c->kind, ConflictKind::DeletedOnServer);
  // Members are compared by name: the stored text has b before a, and the value still equals this
  // one.
  EXPECT_EQ(c->local_data, (Json{{"a", {2}}, {"b", 1}}));
  EXPECT_EQ(c->local_blob, "lb");
  EXPECT_EQ(c->server_version, 17);
  EXPECT_EQ(c->server_data, (Json{{"title", "x"}}));
  EXPECT_EQ(c->server_blob, "sb");
  EXPECT_EQ(c->created_at, 100);
  EXPECT_EQ(c->resolved_at, 200);
  // The resolution stays the column's text; it is not turned into a Resolution.
  EXPECT_EQ(c->resolution, "KeepBoth");
  // There is no column for the choices. They come from the kind, here the two of
  // deleted_on_server.
  EXPECT_EQ(c->choices, (std::vector{Resolution::KeepBoth, Resolution::KeepServer}));
}

// Kind texts match exactly, with case: Access_Lost is not access_lost. Any text that is not known
// falls back to BothEdited, which offers all three choices, so a row with a strange kind can still
// be read and resolved. The first text is the known one, for comparison.
TEST_F(ConflictRow, UnknownKindTextsAreBothEdited) {
  const std::string_view texts[] = {"both_edited", "BOTH_EDITED", "", "Access_Lost", "whatever"};
  std::int64_t id = 0;
  for (auto text : texts) {
    ++id;
    insert(fmt::format("{},NULL,'PAGE','p','{}',NULL,NULL,NULL,NULL,NULL,1,NULL,NULL", id, text));
    auto c = read(id);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, ConflictKind::BothEdited) << text;
    EXPECT_EQ(c->choices, (std::vector{Resolution::KeepBoth, Resolution::KeepMine, Resolution::KeepServer}));
    EXPECT_EQ(c->op_seq, std::nullopt);
    EXPECT_EQ(c->local_data, std::nullopt);
    EXPECT_EQ(c->resolved_at, std::nullopt);
  }
}

// Broken JSON costs the value but not the row: the conflict still loads, with the data absent as
// if the column were NULL. The texts are an array and an object cut off before their end.
TEST_F(ConflictRow, JsonThatDoesNotParseIsAbsent) {
  insert("1,NULL,'PAGE','p','both_edited','[1,','x',NULL,'{',NULL,1,NULL,NULL");
  auto c = read(1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->local_data, std::nullopt);
  EXPECT_EQ(c->server_data, std::nullopt);
}

TEST_F(ConflictRow, NullOrWrongTypeInRequiredColumnFails) {
  // The table forbids NULL there; a view stands in for a row the schema let slip through.
  exec(
      "CREATE TEMP VIEW broken AS SELECT 1 AS id, NULL AS op_seq, NULL AS entity_type, 'p' AS entity_id, "
      "'x' AS kind, NULL AS local_data, NULL AS local_blob, NULL AS server_version, NULL AS server_data, "
      "NULL AS server_blob, 1 AS created_at, NULL AS resolved_at, NULL AS resolution");
  // The NULL entity_type is what fails here. The view's unknown kind would pass, as it falls back
  // to BothEdited.
  auto c = main_conn(*store_)->query_row("SELECT * FROM broken", store::conflict_row);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, kernel::db::DbErrorKind::ColumnType);

  // SQLite keeps text that is not a number as text even in an integer column. The op_seq column
  // may be NULL, but a value of the wrong type must fail the read instead of passing as absent.
  insert("2,'seq','PAGE','p','x',NULL,NULL,NULL,NULL,NULL,1,NULL,NULL");
  EXPECT_FALSE(read(2).has_value());
}

// --- Shared helpers -------------------------------------------------------------------------------

TEST(ConflictText, ServerKey) {
  struct Case {
    std::string_view type, key, want;
  };
  // The type is compared without regard to case, the member name exactly. Just newText of a
  // comment is renamed, to text; COMMENTS shows that a type which merely begins with the word does
  // not count.
  const Case cases[] = {
      {"COMMENT", "newText", "text"},     {"comment", "newText", "text"}, {"CoMmEnT", "newText", "text"},
      {"COMMENT", "NewText", "NewText"},  {"COMMENT", "text", "text"},    {"PAGE", "newText", "newText"},
      {"COMMENTS", "newText", "newText"}, {"", "newText", "newText"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::server_key(c.type, c.key), c.want) << c.type << " " << c.key;
}

TEST(ConflictText, HtmlToPlain) {
  struct Case {
    std::string_view in, want;
  };
  // Text without a '<' comes back untouched, outer spaces included; once there is a tag, the ends
  // are trimmed but inner spaces stay. A '>' outside a tag is plain text, so in "<<b>>x" the first
  // '>' closes the tag and the second is kept. An unclosed tag drops the rest, as "x<b" gives "x".
  // Entities are not decoded, and the trim also takes the no-break and the ideographic space.
  const Case cases[] = {
      {"", ""},
      {"  без тегов  ", "  без тегов  "},
      {"a > b", "a > b"},
      {"<p>слово</p>", "слово"},
      {"  <p> два  слова </p>\n", "два  слова"},
      {"<p>a</p> > c", "a > c"},
      {"x<b", "x"},
      {"<<b>>x", ">x"},
      {"&amp;<br/>&lt;", "&amp;&lt;"},
      {"<p>\u00a0x\u3000</p>", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::html_to_plain(c.in), c.want) << c.in;
}

TEST(ConflictText, DraftWriteAndOpText) {
  struct Case {
    Op op;
    bool draft;
    std::optional<std::string> text;
  };
  // A draft write is an Http operation whose path ends in /draftContent once the query is cut off,
  // so a query that ends that way does not count. The text is looked up apart from the path:
  // draftPlain comes first and is taken as it is, spaces included, and HTML members are stripped
  // of tags. Members that are not strings are skipped, which is how the fifth case gets to
  // contentText.
  const Case cases[] = {
      {draft_op("/v1/pages/1/draftContent", Json{{"draftContent", "<p>x</p>"}}), true, "x"},
      {draft_op("/v1/pages/1/draftContent?collab=1",
                Json{{"draftPlain", " y "}, {"draftContent", "<p>x</p>"}}),
       true, " y "},
      {draft_op("/draftContent", Json{{"content", "<b>c</b>"}}), true, "c"},
      {draft_op("/v1/pages/1/draftContentX", Json{{"contentText", "t"}}), false, "t"},
      {draft_op("/v1/a?x=/draftContent",
                Json{{"draftPlain", 5}, {"content", 1}, {"contentText", "<i>z</i>"}}),
       false, "z"},
      {draft_op("/v1/pages/1", Json{{"title", "x"}}), false, std::nullopt},
      {draft_op("/v1/pages/1/draftContent", Json("text")), true, std::nullopt},
      {http_op(Json{{"path", 5}, {"body", {{"draftPlain", "p"}}}}), false, "p"},
      {http_op(Json::array()), false, std::nullopt},
      {edit_op(Operation::Update, Json{{"path", "/draftContent"}, {"body", {{"draftPlain", "p"}}}}), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Shown with a failed check to tell which case it was, since these cases carry no description.
    std::string shown = c.op.data ? kernel::json::dump(*c.op.data) : "-";
    EXPECT_EQ(store::is_draft_write(c.op), c.draft) << shown;
    EXPECT_EQ(store::op_text(c.op), c.text) << shown;
  }
}

TEST(ConflictText, DisplayNames) {
  // The file name wins over name and title, and name wins over title. An empty name still counts
  // and is not replaced by the title, while a title that is not a string is passed over.
  EXPECT_EQ(store::display_name(Json{{"title", "t"}, {"name", "n"}, {"originalFileName", "o"}}), "o");
  EXPECT_EQ(store::display_name(Json{{"title", "t"}, {"name", ""}}), "");
  EXPECT_EQ(store::display_name(Json{{"title", 5}, {"fileName", "f"}}), "f");
  EXPECT_EQ(store::display_name(Json{{"title", 5}}), std::nullopt);
  EXPECT_EQ(store::display_name(Json("name")), std::nullopt);

  // The pair is my name first, the server's second. A delete gives no name of its own, so with no
  // name in local_data my side falls back to the server's.
  Conflict c = conflict_of(ConflictKind::BothEdited);
  c.local_data = Json{{"body", "no name"}};
  c.server_data = Json{{"title", "На сервере"}};
  Op del = edit_op(Operation::Delete, Json{{"title", "ignored"}});
  EXPECT_EQ(conflict::display_names(c, &del),
            std::pair(std::optional<std::string>("На сервере"), std::optional<std::string>("На сервере")));

  // With no name in local_data, mine comes from the operation: from the data of an update, or from
  // the body of a recorded request.
  Op update = edit_op(Operation::Update, Json{{"title", "Моя"}});
  EXPECT_EQ(conflict::display_names(c, &update).first, "Моя");
  Op http = draft_op("/v1/pages/1", Json{{"name", "Из тела"}});
  EXPECT_EQ(conflict::display_names(c, &http).first, "Из тела");
  c.local_data = Json{{"name", "Локальная"}};
  EXPECT_EQ(conflict::display_names(c, nullptr).first, "Локальная");
  // Without server data the second name is absent. My side is then the local name, and again not
  // the "ignored" title of the delete.
  c.server_data.reset();
  EXPECT_EQ(conflict::display_names(c, &del),
            std::pair(std::optional<std::string>("Локальная"), std::optional<std::string>()));
}

TEST(ConflictText, SheetValue) {
  std::string ascii120(120, 'a');
  // Each of these letters takes two bytes in UTF-8, so the string has 120 characters but 240
  // bytes. It must come through whole, which shows that the limit counts characters and that no
  // letter is cut in half.
  std::string cyrillic120;
  for (int i = 0; i < 120; ++i) cyrillic120 += "ж";
  EXPECT_EQ(conflict::sheet_value(nullptr), Json(nullptr));
  Json s120 = ascii120;
  EXPECT_EQ(conflict::sheet_value(&s120), Json(ascii120));
  // One character past the limit: the first 120 stay and an ellipsis takes the place of the rest.
  Json s121 = ascii120 + "b";
  EXPECT_EQ(conflict::sheet_value(&s121), Json(ascii120 + "…"));
  Json c120 = cyrillic120;
  EXPECT_EQ(conflict::sheet_value(&c120), Json(cyrillic120));
  Json c121 = cyrillic120 + "ё";
  EXPECT_EQ(conflict::sheet_value(&c121), Json(cyrillic120 + "…"));
  // 127 characters with the tags, 120 without: the tags go before the length is measured, so
  // nothing is cut.
  Json html = "<p>" + ascii120 + "</p>";
  EXPECT_EQ(conflict::sheet_value(&html), Json(ascii120));
  // Values other than strings pass through as they are. Strings inside an array or object keep
  // their tags, because the value is not searched in depth.
  for (const Json& v :
       {Json(nullptr), Json(true), Json(1.5), Json(3), Json::array({"<b>x</b>"}), Json{{"a", "<b>"}}}) {
    EXPECT_EQ(conflict::sheet_value(&v), v);
  }
}

// --- Copy names -----------------------------------------------------------------------------------

std::tm at(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  // The tm fields count years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(ConflictCopyName, SuffixBeforeShortExtensionsOnly) {
  struct Case {
    std::string_view name, want;
  };
  // The suffix goes before the last dot if the extension, dot included, has at most 8 bytes. A
  // name that starts with its last dot has no extension: .profile would fit the limit with its 8
  // bytes, yet the suffix goes to its end. With two extensions just the last one is split off, and
  // a lone final dot counts as one.
  const Case cases[] = {
      {"отчёт.docx", "отчёт (мой компьютер, 2025-03-07 09-05).docx"},
      {"Заметки", "Заметки (мой компьютер, 2025-03-07 09-05)"},
      {".profile", ".profile (мой компьютер, 2025-03-07 09-05)"},
      {"", " (мой компьютер, 2025-03-07 09-05)"},
      {"v1.2.release", "v1.2 (мой компьютер, 2025-03-07 09-05).release"},    // 8 bytes from the dot
      {"v1.2.releases", "v1.2.releases (мой компьютер, 2025-03-07 09-05)"},  // 9 bytes
      {"a.док", "a (мой компьютер, 2025-03-07 09-05).док"},                  // 7 bytes
      {"a.доку", "a.доку (мой компьютер, 2025-03-07 09-05)"},                // 4 letters, 9 bytes
      {"archive.tar.gz", "archive.tar (мой компьютер, 2025-03-07 09-05).gz"},
      {"name.", "name (мой компьютер, 2025-03-07 09-05)."},
  };
  // Single digits are padded with zeros, and the hour and minute are joined by a hyphen: 9:05
  // becomes 09-05.
  const std::tm when = at(2025, 3, 7, 9, 5);
  for (const auto& c : cases) EXPECT_EQ(store::copy_name_at(c.name, when), c.want) << c.name;
  EXPECT_EQ(store::copy_name_at("x", at(2024, 12, 31, 23, 59)), "x (мой компьютер, 2024-12-31 23-59)");
}

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The text is copied into a string at once, because the pointer from getenv may become invalid
    // when setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs on an early return from the test too, so a changed zone does not leak into later tests of
  // the same process. A variable that was not set is removed again rather than left empty, and
  // tzset makes the C library take up the restored value.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Absent means that TZ was not set before.
  std::optional<std::string> old_;
};

// The stamp of a UTC time shifted by a fixed offset, as the copy name must show it in that zone.
std::string stamp_at_offset(std::time_t t, int offset_minutes) {
  // The offset is added by hand and the result is formatted as UTC, so the expected text does not
  // depend on the TZ setting under test. For example, 00:00 UTC with an offset of 345 minutes
  // gives 05-45.
  std::time_t shifted = t + offset_minutes * 60;
  std::tm utc{};
  ::gmtime_r(&shifted, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M", &utc);
  return buf;
}

TEST(ConflictCopyName, CurrentLocalTimeOfTheZone) {
  struct Zone {
    const char* tz;
    int offset_minutes;
  };
  // POSIX zone texts: no time zone database needed.
  const Zone zones[] = {{"UTC0", 0}, {"<+0545>-5:45", 345}, {"<-0930>9:30", -570}};
  // POSIX zone texts give the time to add to local time to reach UTC, so their sign is the reverse
  // of the usual one: -5:45 lies 345 minutes ahead of UTC, and 9:30 lies 570 behind it.
  for (const auto& z : zones) {
    ScopedTz tz(z.tz);
    // The names are made from the current time, which the test cannot fix. It reads the clock
    // before and after, and tries again if the minute changed in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::time_t before = std::time(nullptr);
      std::string mine = store::copy_name("отчёт.docx");
      std::string server = store::copy_name_server("отчёт.docx");
      std::time_t after = std::time(nullptr);
      // With two different stamps it is unknown which minute the names were made in, so there is
      // no single expected value for this attempt.
      if (stamp_at_offset(before, z.offset_minutes) != stamp_at_offset(after, z.offset_minutes)) continue;
      std::string stamp = stamp_at_offset(before, z.offset_minutes);
      EXPECT_EQ(mine, "отчёт (мой компьютер, " + stamp + ").docx") << z.tz;
      EXPECT_EQ(server, "отчёт (с сервера, " + stamp + ").docx") << z.tz;
      break;
    }
  }
}

TEST(ConflictCopyName, ServerLabelOnlyInTheNewSuffix) {
  ScopedTz tz("UTC0");
  // The name already carries the suffix of an earlier copy. Its label must stay as it was: a plain
  // replacement of "мой компьютер" over the whole result would also change the old suffix.
  std::string earlier = "Заметки (мой компьютер, 2020-01-01 00-00)";
  std::string named = store::copy_name_server(earlier);
  EXPECT_TRUE(named.starts_with(earlier + " (с сервера, ")) << named;
  EXPECT_TRUE(named.ends_with(")"));
}

// --- Does a resolution need a private copy? -------------------------------------------------------

TEST(ConflictDraftTests, OwnDraftNotOnServer) {
  // The answer is true when the text of my draft is not contained in the server's text, so that
  // taking the server's version would lose it.
  struct Case {
    std::string_view what;
    Op op;
    std::optional<Json> server;
    bool want;
  };
  const std::string_view path = "/v1/pages/1/draftContent";
  // Spaces and line breaks do not count, and the server may have more text after mine. The
  // server's draftContent is compared before its content: "новое" stands in content, but the draft
  // still says "старое", so the answer is true. Without server data my text counts as not there,
  // while an empty text, a missing body or another path leaves nothing to keep.
  const Case cases[] = {
      {"same words, other spacing, more after", draft_op(path, Json{{"draftPlain", "два слова"}}),
       Json{{"content", "<p>два\n  слова и ещё</p>"}}, false},
      {"other words", draft_op(path, Json{{"draftPlain", "два слова"}}), Json{{"content", "<p>другое</p>"}},
       true},
      {"server draft before content", draft_op(path, Json{{"draftPlain", "новое"}}),
       Json{{"draftContent", "<p>старое</p>"}, {"content", "новое"}}, true},
      {"draft html when no plain", draft_op(path, Json{{"draftContent", "<p>мой</p>"}}),
       Json{{"content", "<p>мой текст</p>"}}, false},
      {"no server data", draft_op(path, Json{{"draftPlain", "x"}}), std::nullopt, true},
      {"empty own text", draft_op(path, Json{{"draftPlain", " \n"}}), Json{{"content", "y"}}, false},
      {"not a draft path", draft_op("/v1/pages/1", Json{{"draftPlain", "x"}}), Json{{"content", "y"}}, false},
      {"query after the draft path", draft_op("/v1/pages/1/draftContent?v=2", Json{{"draftPlain", "x"}}),
       Json{{"content", "y"}}, true},
      {"no body", http_op(Json{{"path", path}}), Json{{"content", "y"}}, false},
      {"body not an object", draft_op(path, Json("x")), Json{{"content", "y"}}, false},
  };
  for (const auto& c : cases) {
    Conflict conflict = conflict_of(ConflictKind::BothEdited);
    conflict.server_data = c.server;
    EXPECT_EQ(store::own_draft_not_on_server(conflict, c.op), c.want) << c.what;
  }
}

TEST(ConflictDraftTests, ServerTextNotInMine) {
  using Pair = std::pair<std::string, std::string>;
  // The wanted value is the server's HTML with its plain text, or nothing when my text already
  // contains it or there is nothing to compare.
  struct Case {
    std::string_view what;
    Op op;
    std::optional<Json> server;
    std::optional<Pair> want;
  };
  const std::string_view path = "/v1/pages/1/draftContent";
  // White space is dropped before the search, so "сло во" is found in "и слово тут". The plain
  // text comes from the server's own plain member where there is one, draftPlain before plainText,
  // and else from the HTML. A plain member of white space alone therefore means no text, even
  // beside a filled content. Empty HTML members and those that are not strings are passed over,
  // which leads to contentText in the fifth case.
  const Case cases[] = {
      {"one other word", draft_op(path, Json{{"draftPlain", "новые слова"}}),
       Json{{"content", "<p>слово</p>"}}, Pair{"<p>слово</p>", "слово"}},
      {"contained with other spacing", draft_op(path, Json{{"draftPlain", "и слово тут"}}),
       Json{{"content", "<p> сло во </p>"}}, std::nullopt},
      {"plain only white space", draft_op(path, Json{{"draftPlain", "новые"}}),
       Json{{"content", "<p>слово</p>"}, {"plainText", " \n "}}, std::nullopt},
      {"server draft plain first", draft_op(path, Json{{"draftPlain", "а"}}),
       Json{{"draftContent", "<p>б</p>"}, {"draftPlain", "бб"}, {"plainText", "в"}}, Pair{"<p>б</p>", "бб"}},
      {"empty texts skipped", draft_op(path, Json{{"draftPlain", "а"}}),
       Json{{"draftContent", ""}, {"content", 5}, {"contentText", "<i>ct</i>"}}, Pair{"<i>ct</i>", "ct"}},
      {"no server text", draft_op(path, Json{{"draftPlain", "а"}}), Json{{"title", "x"}}, std::nullopt},
      {"no server data", draft_op(path, Json{{"draftPlain", "а"}}), std::nullopt, std::nullopt},
      {"no own text", edit_op(Operation::Update, Json{{"title", "x"}}), Json{{"content", "y"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Conflict conflict = conflict_of(ConflictKind::BothEdited);
    conflict.server_data = c.server;
    EXPECT_EQ(store::server_text_not_in_mine(conflict, c.op), c.want) << c.what;
  }
}

// --- The sheet ------------------------------------------------------------------------------------

TEST(ConflictSheet, EntityLabelsAndKindTexts) {
  struct Case {
    std::string_view type, label;
  };
  // Types match whole and without regard to case, and projectTask shares the label of TASK. A type
  // that is not known, such as SPRINT or the plural PAGES, gets the general label instead of an
  // error.
  const Case cases[] = {
      {"PAGE", "Страница"},   {"page", "Страница"},  {"TASK", "Задача"},    {"projectTask", "Задача"},
      {"FORM", "Форма"},      {"FOLDER", "Папка"},   {"Project", "Проект"}, {"COMMENT", "Комментарий"},
      {"ATTACHMENT", "Файл"}, {"SPRINT", "Элемент"}, {"", "Элемент"},       {"PAGES", "Элемент"},
  };
  for (const auto& c : cases) {
    // Labels and kind texts need neither an operation nor a location, so both are left out.
    Json sheet = conflict::sheet_details(conflict_of(ConflictKind::BothEdited, std::string(c.type)), nullptr,
                                         std::nullopt);
    EXPECT_EQ(sheet["entityLabel"], c.label) << c.type;
  }
  struct KindCase {
    ConflictKind kind;
    std::string_view text;
  };
  const KindCase kinds[] = {
      {ConflictKind::BothEdited, "Изменено и на этом компьютере, и на сервере"},
      {ConflictKind::DeletedOnServer, "Удалено на сервере, а здесь были правки"},
      {ConflictKind::EditedOnServer, "Здесь удалено, а на сервере за это время изменили"},
      {ConflictKind::AccessLost, "Доступ закрыт, а здесь остались неотправленные правки"},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(conflict::sheet_details(conflict_of(k.kind), nullptr, std::nullopt)["kindText"], k.text);
  }
}

TEST(ConflictSheet, ChoiceLabels) {
  // Three operations for the three ways the labels can go: a write to the draft path, a recorded
  // write with text but another path, and an update without any text.
  const Op draft = draft_op("/v1/pages/1/draftContent?x=1", Json{{"draftPlain", "мой"}});
  const Op plain_write = draft_op("/v1/pages/1", Json{{"content", "<p>мой</p>"}});
  const Op update = edit_op(Operation::Update, Json{{"title", "x"}});
  struct Case {
    std::string_view what;
    ConflictKind kind;
    const Op* op;
    Json want;
  };
  // The members are the choices of the kind, so AccessLost has a single label. A private copy is
  // promised under keep_mine when the operation has text, but under keep_server just when it is a
  // draft write; the third case separates the two. Other operations, or none, get the label that
  // points to the version history or to the 30 days in conflicts.
  const Case cases[] = {
      {"both edited, draft write", ConflictKind::BothEdited, &draft,
       Json{{"keep_both", "Оставить обе: моя — копией рядом «(мой компьютер, дата)»"},
            {"keep_mine", "Оставить мою (версия сервера — личной копией рядом)"},
            {"keep_server", "Взять с сервера (мой текст — личной копией рядом)"}}},
      {"both edited, no operation", ConflictKind::BothEdited, nullptr,
       Json{{"keep_both", "Оставить обе: моя — копией рядом «(мой компьютер, дата)»"},
            {"keep_mine", "Оставить мою (версия сервера — в истории версий)"},
            {"keep_server", "Взять с сервера (моя — 30 дней в конфликтах)"}}},
      {"both edited, text but no draft path", ConflictKind::BothEdited, &plain_write,
       Json{{"keep_both", "Оставить обе: моя — копией рядом «(мой компьютер, дата)»"},
            {"keep_mine", "Оставить мою (версия сервера — личной копией рядом)"},
            {"keep_server", "Взять с сервера (моя — 30 дней в конфликтах)"}}},
      {"deleted on server", ConflictKind::DeletedOnServer, &update,
       Json{{"keep_both", "Восстановить мою копией рядом"},
            {"keep_server", "Согласиться с удалением (моя — 30 дней в конфликтах)"}}},
      {"edited on server", ConflictKind::EditedOnServer, &update,
       Json{{"keep_mine", "Всё равно удалить"}, {"keep_server", "Не удалять, взять версию сервера"}}},
      {"access lost, draft", ConflictKind::AccessLost, &draft,
       Json{{"keep_server", "Взять с сервера (мой текст — личной копией рядом)"}}},
      {"access lost", ConflictKind::AccessLost, &update,
       Json{{"keep_server", "Взять с сервера (моя — 30 дней в конфликтах)"}}},
  };
  // The whole object is compared, so a label for a choice that the kind does not offer fails as
  // well.
  for (const auto& c : cases) {
    EXPECT_EQ(conflict::sheet_details(conflict_of(c.kind), c.op, std::nullopt)["choiceLabels"], c.want)
        << c.what;
  }
}

TEST(ConflictSheet, WholeSheetOfAnEdit) {
  Conflict c = conflict_of(ConflictKind::BothEdited);
  // The time and the author have fallbacks: updatedAt is null, so lastModifiedAt gives 55, and
  // updatedByName is null, so the updatedBy object is taken as it is.
  c.server_data = Json{{"title", "Сервер"},        {"status", 2},
                       {"updatedAt", nullptr},     {"lastModifiedAt", 55},
                       {"updatedByName", nullptr}, {"updatedBy", Json{{"id", "u"}}}};
  // Of these members just title and size reach the changes. The status is equal on both sides, and
  // version, id, createdAt, mentions and plainText are left out of the comparison although the
  // server data lacks them.
  Op op = edit_op(Operation::Update, Json{{"title", "<b>Моя</b>"},
                                          {"status", 2},
                                          {"size", 1},
                                          {"version", 4},
                                          {"id", "p1"},
                                          {"createdAt", 1},
                                          {"mentions", {"u"}},
                                          {"plainText", "x"}});
  Json sheet = conflict::sheet_details(c, &op, "Проекты / Отчёт");
  // The changes are ordered by field name, not in the order above, and a member that the server
  // lacks is shown as null. The choice labels are taken from the sheet itself, since ChoiceLabels
  // checks them.
  Json want = {
      {"changes", Json::array({Json{{"field", "size"}, {"mine", 1}, {"server", nullptr}},
                               Json{{"field", "title"}, {"mine", "Моя"}, {"server", "Сервер"}}})},
      {"choiceLabels", sheet["choiceLabels"]},
      {"entityLabel", "Страница"},
      {"kindText", "Изменено и на этом компьютере, и на сервере"},
      {"location", "Проекты / Отчёт"},
      {"myChangeAt", 1700000000000},
      {"serverChangedAt", 55},
      {"serverChangedBy", Json{{"id", "u"}}},
  };
  EXPECT_EQ(sheet, want);
  // The first 11 characters are the opening brace, the quoted name and the colon: the text of the
  // sheet starts with changes.
  EXPECT_EQ(kernel::json::dump(sheet).substr(0, 11), R"({"changes":)");
}

TEST(ConflictSheet, ComparedMembers) {
  struct Case {
    std::string_view what;
    std::string type;
    Op op;
    std::optional<Json> server;
    Json changes;
  };
  // Equality is strict about number types: 1 and 1.0 are listed as a change. A comment's newText
  // is compared with the server's text and listed under that name. A draft is compared with the
  // server's draftContent, or with content when that is null, and its draftPlain and collabSource
  // are not listed. A delete, or a body that is not an object, has no members to compare.
  const Case cases[] = {
      {"same title", "PAGE",
       edit_op(Operation::Update, Json{{"title", "a"}, {"updatedAt", 5}, {"version", 2}, {"id", "p"}}),
       Json{{"title", "a"}}, Json::array()},
      {"other title", "PAGE",
       edit_op(Operation::Update, Json{{"title", "b"}, {"updatedAt", 5}, {"version", 2}, {"id", "p"}}),
       Json{{"title", "a"}}, Json::array({Json{{"field", "title"}, {"mine", "b"}, {"server", "a"}}})},
      {"integer and float differ", "PAGE", edit_op(Operation::Update, Json{{"n", 1}}), Json{{"n", 1.0}},
       Json::array({Json{{"field", "n"}, {"mine", 1}, {"server", 1.0}}})},
      {"comment text", "Comment", edit_op(Operation::Update, Json{{"newText", "мой"}}), Json{{"text", "их"}},
       Json::array({Json{{"field", "text"}, {"mine", "мой"}, {"server", "их"}}})},
      {"comment same text", "COMMENT", edit_op(Operation::Update, Json{{"newText", "т"}}),
       Json{{"text", "т"}}, Json::array()},
      {"draft against content when server draft null", "PAGE",
       draft_op("/x/draftContent",
                Json{{"draftContent", "<p>м</p>"}, {"draftPlain", "м"}, {"collabSource", 1}}),
       Json{{"draftContent", nullptr}, {"content", "<p>с</p>"}},
       Json::array({Json{{"field", "draftContent"}, {"mine", "м"}, {"server", "с"}}})},
      {"draft against server draft", "PAGE", draft_op("/x/draftContent", Json{{"draftContent", "<p>с</p>"}}),
       Json{{"draftContent", "<p>с</p>"}, {"content", "old"}}, Json::array()},
      {"server data not JSON", "PAGE", edit_op(Operation::Create, Json{{"title", "a"}}), std::nullopt,
       Json::array({Json{{"field", "title"}, {"mine", "a"}, {"server", nullptr}}})},
      {"delete compares nothing", "PAGE", edit_op(Operation::Delete, Json{{"title", "a"}}),
       Json{{"title", "b"}}, Json::array()},
      {"http body not an object", "PAGE", draft_op("/x", Json("a")), Json{{"title", "b"}}, Json::array()},
  };
  for (const auto& c : cases) {
    Conflict conflict = conflict_of(ConflictKind::BothEdited, c.type);
    conflict.server_data = c.server;
    Json sheet = conflict::sheet_details(conflict, &c.op, std::nullopt);
    EXPECT_EQ(sheet["changes"], c.changes) << c.what;
    // The time and author of the server's change are read from its data, so without data both are
    // null.
    if (!c.server) {
      EXPECT_EQ(sheet["serverChangedAt"], Json(nullptr));
      EXPECT_EQ(sheet["serverChangedBy"], Json(nullptr));
    }
  }
}

TEST(ConflictSheet, ContentEntryOfFiles) {
  Conflict c = conflict_of(ConflictKind::BothEdited, "ATTACHMENT");
  // A blob on my side gives the content entry. The size in the operation below is not listed,
  // because a Content operation is about the file and not its members.
  c.local_blob = "aa";
  Op op = edit_op(Operation::Content, Json{{"size", 3}});
  Json changes = conflict::sheet_details(c, &op, std::nullopt)["changes"];
  EXPECT_EQ(changes, Json::array({Json{{"field", "content"},
                                       {"mine", "своя версия файла"},
                                       {"server", "версия сервера докачивается"}}}));
  // Once the server's blob is there, the text no longer says that it is still being downloaded.
  // The entry comes from the conflict's blobs, so it appears without an operation too, while
  // myChangeAt has no source then and is null.
  c.server_blob = "bb";
  Json sheet = conflict::sheet_details(c, nullptr, std::nullopt);
  EXPECT_EQ(sheet["changes"][0]["server"], "версия сервера");
  EXPECT_EQ(sheet["myChangeAt"], Json(nullptr));
  EXPECT_EQ(sheet["location"], Json(nullptr));
}

}  // namespace
}  // namespace q7::sync::test

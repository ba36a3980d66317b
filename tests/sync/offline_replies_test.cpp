// The replies and request readers every offline answer shares: the error replies of each error case,
// the file download's headers, dates, the query, header and body readers, and the small lookups.
#include "disk_fixture.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"

#include <unistd.h>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// Reads the reply body only when the variant holds text. For any other alternative, such as the
// FileBody of a streamed file, get_if yields null and the marker is returned, so a wrong body kind
// shows up as a readable mismatch instead of an exception.
std::string offline_replies_body_text(const HttpResponse& r) {
  const auto* text = std::get_if<std::string>(&r.body);
  return text ? *text : "<not bytes>";
}

// Four cases have a status of their own (507, 403, 404, 400); the others, including Server with
// its upstream 502, end as 500. The code is coarser still: apart from DiskFull and Forbidden, the
// rows share DESKTOP_OFFLINE_ERROR, so a client has to tell them apart by status or message.
TEST(OfflineReplies, ErrMapsEveryCaseToItsStatusAndCode) {
  const struct {
    Error e;
    int status;
    std::string code;
    // Empty means the wording is not pinned. The database and Io rows use this, since the text of
    // a std::error_code is left to the implementation.
    std::string message;
  } cases[] = {
      {error::DiskFull{10, 2}, 507, "DESKTOP_DISK_FULL", "на диске не хватает места: нужно 10 байт, свободно 2"},
      {error::Forbidden{"роль"}, 403, "ERR403", "нет прав: роль"},
      {error::NotFound{"страница"}, 404, "DESKTOP_OFFLINE_ERROR", "не найдено: страница"},
      {error::Offline{}, 500, "DESKTOP_OFFLINE_ERROR", "нет сети"},
      {error::Server{502, "шлюз"}, 500, "DESKTOP_OFFLINE_ERROR", "сервер ответил 502: шлюз"},
      {error::BadRequest{"x"}, 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: x"},
      {Error::from_db(kernel::db::DbError::library(kernel::db::DbErrorKind::NoRow, "нет")), 500,
       "DESKTOP_OFFLINE_ERROR", ""},
      {error::Io{std::make_error_code(std::errc::permission_denied)}, 500, "DESKTOP_OFFLINE_ERROR", ""},
      {Error::from_json({"плохо"}), 500, "DESKTOP_OFFLINE_ERROR", "json: плохо"},
      {error::RetryAfter{1500}, 500, "DESKTOP_OFFLINE_ERROR", "сервер просит подождать 1500 мс"},
      {error::NewerSchema{9, 4}, 500, "DESKTOP_OFFLINE_ERROR",
       "копия записана более новой версией программы: схема 9, эта версия знает 4"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = reply::err(c.e);
    // For an empty entry the expected text comes from the error itself, so those rows only check
    // that err passes message() through unchanged.
    const std::string message = c.message.empty() ? c.e.message() : c.message;
    EXPECT_EQ(r.status, c.status) << message;
    // Comparing the whole serialised body, not single fields, makes an added, missing or renamed
    // field fail the test as well.
    EXPECT_EQ(offline_replies_body_text(r), kernel::json::dump(Json{{"code", c.code}, {"message", message}, {"offline", true},
                                                    {"success", false}}));
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(header(r, "x-ostrel-data-source"), "<none>");
  }
}

class OfflineErr : public DiskTest {};

// The same NotFound is answered twice, before and after set_local_only(true), so the order of
// steps matters. It goes from 503 OFFLINE_NOT_CACHED with "offline" to 404 ERR_NOT_FOUND with
// "local". Both carry the bare detail "страница", without the "не найдено: " prefix that err puts
// in front.
TEST_F(OfflineErr, NotFoundDependsOnTheAccountKindAndOtherErrorsAreErr) {
  const Error missing = error::NotFound{"страница"};
  HttpResponse server = reply::offline_err(disk(), missing);
  EXPECT_EQ(server.status, 503);
  EXPECT_EQ(offline_replies_body_text(server),
            R"({"code":"OFFLINE_NOT_CACHED","message":"страница","offline":true,"success":false})");

  // ASSERT rather than EXPECT: if the switch failed, the 404 expectations below would be checked
  // against the wrong account kind.
  ASSERT_TRUE(store().set_local_only(true).has_value());
  HttpResponse local = reply::offline_err(disk(), missing);
  EXPECT_EQ(local.status, 404);
  EXPECT_EQ(offline_replies_body_text(local), R"({"code":"ERR_NOT_FOUND","local":true,"message":"страница","success":false})");

  // The account is still local-only here, yet Forbidden gets the same 403 and ERR403 that err
  // gives it.
  HttpResponse other = reply::offline_err(disk(), Error(error::Forbidden{"роль"}));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(body_json(other)["code"], "ERR403");
}

class FileReply : public DiskTest {};

// The file name goes out twice. The quoted form replaces each non-ASCII character, quote,
// backslash and control character with one underscore, counted by character and not by byte: the
// five letters of "отчёт" take ten UTF-8 bytes but give five underscores. The filename* form keeps
// the real name as percent-encoded UTF-8.
TEST_F(FileReply, HeadersAlwaysMakeADownloadThatIsNotSniffed) {
  const fs::path path = file("a.bin", "12345");
  const struct {
    std::string name;
    std::optional<Json> description;
    // A contentType containing a line break is dropped as a whole for application/octet-stream,
    // not cut at the break; copied as it stands, "\r\nx: y" would begin another header line.
    std::string type;
    std::string disposition;
  } cases[] = {
      {"russian name", Json{{"originalFileName", "отчёт 1.pdf"}, {"contentType", "application/pdf"}},
       "application/pdf",
       "attachment; filename=\"_____ 1.pdf\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf"},
      {"name when no original", Json{{"name", "a\"b\\c.txt"}}, "application/octet-stream",
       "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
      {"original wins over name", Json{{"originalFileName", "x"}, {"name", "y"}}, "application/octet-stream",
       "attachment; filename=\"x\"; filename*=UTF-8''x"},
      {"no names", Json{{"contentType", "text/plain"}}, "text/plain",
       "attachment; filename=\"file\"; filename*=UTF-8''file"},
      {"line break in type", Json{{"contentType", "text/html\r\nx: y"}, {"name", "n"}}, "application/octet-stream",
       "attachment; filename=\"n\"; filename*=UTF-8''n"},
      {"control characters in name", Json{{"name", "a\nb\x01"}}, "application/octet-stream",
       "attachment; filename=\"a_b_\"; filename*=UTF-8''a%0Ab%01"},
      {"description not an object", Json::array(), "application/octet-stream",
       "attachment; filename=\"file\"; filename*=UTF-8''file"},
      {"no description", std::nullopt, "application/octet-stream",
       "attachment; filename=\"file\"; filename*=UTF-8''file"},
  };
  for (const auto& c : cases) {
    // The description is an optional pointer, so nullopt becomes nullptr. A null pointer, a
    // non-object and an object without names all lead to the file name "file".
    auto r = reply::file_response(path, c.description ? &*c.description : nullptr);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(header(*r, "content-type"), c.type) << c.name;
    EXPECT_EQ(header(*r, "content-disposition"), c.disposition) << c.name;
    // Taken from the file on disk, which holds the five bytes "12345"; the description has no say
    // in it.
    EXPECT_EQ(header(*r, "content-length"), "5") << c.name;
    EXPECT_EQ(header(*r, "cache-control"), "no-cache, no-store, max-age=0, must-revalidate") << c.name;
    EXPECT_EQ(header(*r, "x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(header(*r, "x-ostrel-data-source"), "local") << c.name;
  }
}

TEST_F(FileReply, ALargeFileIsStreamedFromDiskAndAMissingOneIsAFileError) {
  // A sparse file of 3 GiB: reading it into memory would not go unnoticed.
  const fs::path big = dir_ / "big.bin";
  {
    // The inner scope closes the stream, leaving an empty file on disk for truncate to extend by
    // path.
    std::ofstream f(big, std::ios::binary);
  }
  // 3 << 30 is 3221225472, more than a signed 32-bit int can hold, hence the LL suffix. The size
  // also catches a length that is narrowed to such an int on its way to the header or the body.
  ASSERT_EQ(::truncate(big.c_str(), 3LL << 30), 0);
  auto r = reply::file_response(big, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(header(*r, "content-length"), std::to_string(3ULL << 30));
  // The body must be a reference to the file, with path, offset and length, and not its bytes; the
  // null check has to stop the test before the pointer is used.
  const auto* streamed = std::get_if<kernel::FileBody>(&r->body);
  ASSERT_NE(streamed, nullptr);
  EXPECT_EQ(streamed->path, big);
  EXPECT_EQ(streamed->offset, 0u);
  EXPECT_EQ(streamed->length, std::optional<std::uint64_t>(3ULL << 30));

  // A missing file is reported by file_response itself as an Io error, so the caller learns of it
  // before any reply exists.
  auto missing = reply::file_response(dir_ / "nothing-here", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<error::Io>()) << missing.error().message();
}

// Only whole numbers under top-level date keys are converted, as milliseconds since 1970: 86399999
// is one millisecond short of a day, and -1 falls in 1969. Kept as they are: the keys "at" and
// "A", the nested createdAt, the fraction 1.5, the string, and 18446744073709551615, which exceeds
// a signed 64-bit integer.
TEST(OfflineDates, DatesIsoAndDateValue) {
  const Json in = Json::parse(
      R"({"createdAt": 0, "lastOpened": 86399999, "at": 5, "updatedAt": 1.5, "data": {"createdAt": 0},
          "A": 3, "deletedAt": 18446744073709551615, "seenAt": "x", "openedAt": -1})");
  const Json want = Json::parse(
      R"({"at": 5, "createdAt": "1970-01-01T00:00:00.000Z", "data": {"createdAt": 0},
          "lastOpened": "1970-01-01T23:59:59.999Z", "updatedAt": 1.5, "A": 3,
          "deletedAt": 18446744073709551615, "seenAt": "x", "openedAt": "1969-12-31T23:59:59.999Z"})");
  // The two literals list their keys in different orders, so this relies on dump writing keys in
  // an order that does not depend on the input.
  EXPECT_EQ(kernel::json::dump(reply::dates_iso(in)), kernel::json::dump(want));
  EXPECT_EQ(reply::dates_iso(Json(5)), Json(5));
  EXPECT_EQ(reply::dates_iso(Json::array({0})), Json::array({0}));
  // Here the two functions differ: date_value turns a fraction into null, while dates_iso leaves
  // 1.5 in place.
  EXPECT_EQ(reply::date_value(Json(1.5)), Json(nullptr));
  EXPECT_EQ(reply::date_value(Json("x")), Json("x"));
  EXPECT_EQ(reply::date_value(Json(1'700'000'000'000)), Json("2023-11-14T22:13:20.000Z"));
}


// A run of quotes is stripped from both ends, so three before and two after still give q. A
// parameter without "=" counts as absent, and asking for "name" must not hit the tail of
// "filename".
TEST(OfflineReaders, HeaderParamAndPercentEncode) {
  const struct {
    std::string_view value, name;
    std::optional<std::string> want;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"a b.txt\"", "filename", "a b.txt"},
      {"form-data; name=\"file\"; filename=\"a b.txt\"", "name", "file"},
      {"form-data;  name=x ", "name", "x"},
      {"form-data; name=\"\"\"q\"\"", "name", "q"},
      {"form-data; filename", "filename", std::nullopt},
      {"form-data", "name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply::header_param(c.value, c.name), c.want) << c.value;
  // Encoding works on bytes: é becomes %C3%A9. The slash is encoded too, so the result fits in a
  // single path segment.
  EXPECT_EQ(reply::percent_encode("a b-é_~.Z9/"), "a%20b-%C3%A9_~.Z9%2F");
}

// Two kinds of failure are kept apart: valid JSON that is not an object is BadRequest, while text
// that does not parse, including an empty body or anything after the closing brace, is Json.
TEST(OfflineReaders, BodyObject) {
  const struct {
    std::string_view body;
    std::optional<error::Kind> fails;
  } cases[] = {
      {R"({"a":1})", std::nullopt}, {" {} ", std::nullopt}, {"[]", error::Kind::BadRequest},
      {"1", error::Kind::BadRequest}, {"", error::Kind::Json}, {"{} x", error::Kind::Json},
      {"{", error::Kind::Json},
  };
  for (const auto& c : cases) {
    auto got = reply::body_object(c.body);
    EXPECT_EQ(got.has_value(), !c.fails) << c.body;
    // error() may only be read on a failure; a wrong outcome has already been reported by the line
    // above.
    if (!got && c.fails) {
      EXPECT_EQ(got.error().kind(), *c.fails) << c.body;
    }
  }
  EXPECT_EQ(reply::body_object("[]").error().message(), "неверный запрос: ждали JSON-объект");
}

class OfflineLookups : public DiskTest {};

TEST_F(OfflineLookups, WorkspaceRoleFindAnyAndOperationNames) {
  // The tree is workspace w, folder f, then page p inside f. The page "gone" is stored like p
  // except for its trailing true, and that is enough for find_any to report nothing.
  put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}), entity("FOLDER", "f", Json{{"name", "F"}}, "w", "w"),
                    entity("PAGE", "p", Json{{"title", "Страница"}}, "f"),
                    entity("PAGE", "gone", Json{{"title", "G"}}, "f", "w", 1, true)});
  set_role_tx("w", "EDITOR");
  EXPECT_EQ(reply::workspace_of(disk(), "p").value(), std::optional<std::string>("w"));
  // An unknown id is a successful lookup with no value, not an error; value() on the outer result
  // would fail otherwise.
  EXPECT_EQ(reply::workspace_of(disk(), "unknown").value(), std::nullopt);

  EXPECT_EQ(reply::role_value(store(), entity("PAGE", "p")).value(), Json("EDITOR"));
  EXPECT_EQ(reply::role_value(store(), entity("PAGE", "elsewhere")).value(), Json(nullptr));

  auto page = reply::find_any(store(), "p");
  ASSERT_TRUE(page.has_value());
  // Two layers: the outer result says whether the lookup worked, the inner optional whether
  // something was found. Both must hold before the double dereference.
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ((*page)->entity_type, "PAGE");
  EXPECT_EQ(reply::find_any(store(), "gone").value(), std::nullopt);
  EXPECT_EQ(reply::find_any(store(), "none").value(), std::nullopt);

  // One op is changed step by step, so fields set earlier stay in force until overwritten.
  store::Op op;
  op.entity_type = "PAGE";
  op.entity_id = "p";
  op.operation = store::Operation::Delete;
  EXPECT_EQ(reply::op_display_name(store(), op).value(), std::optional<std::string>("Страница"));
  // An Http operation keeps its request under "body", so the title is found one level deeper than
  // the name of an Update.
  op.operation = store::Operation::Http;
  op.data = Json{{"body", {{"title", "X"}}}};
  EXPECT_EQ(reply::op_display_name(store(), op).value(), std::optional<std::string>("X"));
  op.operation = store::Operation::Update;
  // An empty name is still a name: it is returned as "" and does not fall back to the stored
  // title.
  op.data = Json{{"name", ""}};
  EXPECT_EQ(reply::op_display_name(store(), op).value(), std::optional<std::string>(""));
  // With no name in the data, the stored title of p is used; once the id below matches nothing
  // stored, there is no name at all.
  op.data = Json{{"sortOrder", 3}};
  EXPECT_EQ(reply::op_display_name(store(), op).value(), std::optional<std::string>("Страница"));
  op.entity_id = "none";
  EXPECT_EQ(reply::op_display_name(store(), op).value(), std::nullopt);
}

}  // namespace
}  // namespace q7::sync::test

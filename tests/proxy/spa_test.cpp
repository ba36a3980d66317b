// The router's fallback: local paths, API paths, the web interface's files (ranges, conditions, no
// way out of the folder) and the cache of the node's images.
#include "kernel/fs.h"
#include "proxy/fallback.h"
#include "proxy/spa_remote.h"
#include "proxy/static_files.h"
#include "proxy_fixture.h"
#include "support/node_faults.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace q7::proxy::test {
namespace {

using q7::test::SimRequest;
using q7::test::SimResponse;

using q7::test::SimImage;

// A failed write is a fatal failure, but ASSERT_TRUE returns only from this helper, so the
// caller's next lines still run.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(kernel::fs::write_durable(p, bytes, 0644));
}

// The reference points into the list that sim_images() hands out, so that list has to outlive its
// use here. An unknown path throws, so a mistyped name ends the test instead of comparing against
// nothing.
const SimImage& image(std::string_view path) {
  for (const SimImage& i : q7::test::sim_images()) {
    if (i.path == path) return i;
  }
  throw std::logic_error("no such image");
}

// Lays out a small interface folder next to files that must stay out of reach, then drives the
// fallback coroutine directly. Tests read the answer as a flat Got and look at the asset cache on
// disk through cached_asset().
class SpaTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    spa_ = dir_ / "spa";
    write_file(spa_ / "index.html", "<html>app</html>");
    write_file(spa_ / "assets" / "app.js", "0123456789");
    write_file(spa_ / "docs" / "index.html", "<html>docs</html>");
    write_file(spa_ / "images" / "covers" / "local.png", "local png");
    write_file(dir_ / "secret.txt", "secret");
    fs::create_directories(dir_ / "outside");
    write_file(dir_ / "outside" / "secret.txt", "secret");
    // Two links lead out of the folder, one to a file and one to a directory, and the third stays
    // inside. FallbackPaths expects the index page for the first two and the bytes of app.js for
    // the third, so links are judged by where they end.
    fs::create_symlink(dir_ / "secret.txt", spa_ / "link.txt");
    fs::create_symlink(dir_ / "outside", spa_ / "linkdir");
    fs::create_symlink(spa_ / "assets" / "app.js", spa_ / "inner.js");
    // fs::canonical throws for a path that does not exist, so this has to come after the files are
    // written.
    host_->spa_dir = fs::canonical(spa_);
    // cached_asset() builds its paths from this same folder; change both together or the cache
    // checks look in the wrong place.
    host_->data_dir = dir_ / "data";
    q7::test::serve_images(node_);
  }
  // A null host stands for the fixture's own. The coroutine runs to its end here, so the body has
  // been read in full by the time the call returns.
  Got get(std::string method, std::string target, Headers headers = {}, std::shared_ptr<Host> host = nullptr) {
    return q7::test::run_sync(fall(host ? host : host_, request(std::move(method), std::move(target), std::move(headers))));
  }
  // Host and request are taken by value so that the coroutine frame owns them: a caller may spawn
  // this with temporaries that are gone before the io_context runs.
  static Task<Got> fall(std::shared_ptr<Host> host, HttpRequest r) {
    RequestCtx ctx;
    HttpResponse res = co_await fallback(host, std::move(r), ctx);
    Got g;
    g.status = res.status;
    g.headers = res.headers;
    // A body comes in one of several forms, and each is turned into plain text so that tests can
    // compare it the same way. A stream or file that cannot be read adds nothing, which shows up
    // as a body mismatch.
    if (auto* s = std::get_if<std::string>(&res.body)) g.body = *s;
    if (auto* st = std::get_if<kernel::BodyStreamPtr>(&res.body)) {
      auto all = co_await kernel::read_all(**st, 1ull << 30);
      if (all) g.body = std::move(*all);
    }
    if (auto* f = std::get_if<kernel::FileBody>(&res.body)) {
      auto all = kernel::fs::read_file(f->path);
      // A file body names a slice of the file, and without a length it reaches to the end. For the
      // ten bytes 0123456789, offset 7 with length 3 gives 789.
      if (all) g.body = all->substr(f->offset, f->length.value_or(std::string::npos));
    }
    co_return g;
  }
  // Takes the path without its leading slash, as SimImage::path holds it; requests add the slash
  // themselves.
  fs::path cached_asset(std::string_view rel) { return spa_remote::cache_dir(dir_ / "data") / rel; }
  fs::path spa_;
};

TEST_F(SpaTest, FallbackPaths) {
  node_.on("GET", "/v1/anything", [](const SimRequest&) { return SimResponse::json(200, "\"node\""); });
  // This test gives the second host no spa_dir. Rows with spa == false go to it: the node's path
  // must still reach the node, and an interface path has no folder to answer from.
  auto bare = make_host(std::chrono::milliseconds(60000));
  struct Case {
    const char* target;
    bool spa;
    std::uint16_t status;
    std::string body;
    // An empty optional means the header must be absent, which is not the same as present and
    // empty.
    std::optional<std::string> cache_control;
  };
  const std::string index = "<html>app</html>";
  // Local prefixes match whole segments: /desktop/nothing gets the JSON 404, /desktopx gets the
  // index page, and the path in the JSON drops the query. Cache-Control goes by the literal
  // /assets/ prefix before decoding, whatever the outcome: /assets/%2e%2e/... is a 400 marked
  // immutable, while /assets%2f.. is a 400 with no-cache. Paths that climb by their text get 400;
  // links that lead outside can be seen only on disk and get the index page.
  const std::vector<Case> cases{
      {"/desktop/nothing", true, 404, R"({"message":"нет такой ручки в программе","path":"/desktop/nothing"})",
       std::nullopt},
      {"/local/x?y=1", true, 404, R"({"message":"нет такой ручки в программе","path":"/local/x"})", std::nullopt},
      {"/desktopx", true, 200, index, "no-cache"},
      {"/v1/anything", false, 200, "\"node\"", std::nullopt},
      {"/app", false, 404, "SPA не найдена в установке", std::nullopt},
      {"/", true, 200, index, "no-cache"},
      {"/settings/profile", true, 200, index, "no-cache"},
      {"/assets/app.js", true, 200, "0123456789", "public, max-age=31536000, immutable"},
      {"/assets/missing.js", true, 200, index, "public, max-age=31536000, immutable"},
      {"/docs/", true, 200, "<html>docs</html>", "no-cache"},
      {"/inner.js", true, 200, "0123456789", "no-cache"},
      {"/images/covers/local.png", true, 200, "local png", "no-cache"},
      {"/images/covers/a..b.png", true, 200, index, "no-cache"},
      {"/images/covers/a%20b.png", true, 200, index, "no-cache"},
      {"/images/covers/a//b.png", true, 200, index, "no-cache"},
      {"/images/covers/dir/", true, 200, index, "no-cache"},
      // Nothing outside the folder is ever served.
      {"/../secret.txt", true, 400, "Bad Request", "no-cache"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", true, 400, "Bad Request", "public, max-age=31536000, immutable"},
      {"/assets%2f..%2f..%2fsecret.txt", true, 400, "Bad Request", "no-cache"},
      {"/assets%5c..%5c..%5csecret.txt", true, 400, "Bad Request", "no-cache"},
      {"/app.js%00.html", true, 400, "Bad Request", "no-cache"},
      {"/link.txt", true, 200, index, "no-cache"},
      {"/linkdir/secret.txt", true, 200, index, "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Got got = get("GET", c.target, {{"cookie", window_cookie()}}, c.spa ? nullptr : bare);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    auto cc = got.header("cache-control");
    // Both sides are optionals of owned strings, so a missing header and an empty one compare as
    // different.
    EXPECT_EQ(cc ? std::optional<std::string>(std::string(*cc)) : std::nullopt, c.cache_control);
  }
  // Remote asset paths are for GET only: HEAD goes to the files.
  Got head = get("HEAD", "/images/covers/a1.png");
  // The node has this image, yet a HEAD gets the index page, as any name not found in the folder
  // does. The fallback leaves the body on its HEAD answer, which is why it can be compared here.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, index);
  Got post = get("POST", "/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  // The single request is the /v1/anything row. It also proves that local.png came from the folder
  // without asking the node, and that the odd image names in the table were never sent on.
  EXPECT_EQ(node_.request_count(), 1u);
}

// The plain request comes first because its ETag and Last-Modified are fed back in the conditional
// rows; the file must not be rewritten in between.
TEST_F(SpaTest, StaticRangesAndConditions) {
  Got plain = get("GET", "/assets/app.js");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(plain.header("accept-ranges"), "bytes");
  const std::string tag(*plain.header("etag"));
  const std::string modified(*plain.header("last-modified"));
  struct Case {
    const char* name;
    Headers headers;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> range;
  };
  // Both ends of a range count, so the last valid position of the ten bytes is 9: bytes=-3 becomes
  // 7-9, 5-100 is trimmed to 5-9, and 10- starts past the end and gives 416 with the size alone.
  // Several ranges, a malformed one or another unit are ignored and the whole file goes out with
  // 200. A stale If-Range switches the range off in the same way. If-None-Match looks through a
  // list and ignores the W/ mark.
  const std::vector<Case> cases{
      {"first byte", {{"range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
      {"suffix", {{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"past the end trimmed", {{"range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"open end", {{"range", "bytes=4-"}}, 206, "456789", "bytes 4-9/10"},
      {"starts past the end", {{"range", "bytes=10-"}}, 416, "Range Not Satisfiable", "bytes */10"},
      {"several ranges", {{"range", "bytes=0-1,3-4"}}, 200, "0123456789", std::nullopt},
      {"malformed", {{"range", "bytes=x-1"}}, 200, "0123456789", std::nullopt},
      {"other unit", {{"range", "items=0-1"}}, 200, "0123456789", std::nullopt},
      {"if-range matches", {{"range", "bytes=0-1"}, {"if-range", tag}}, 206, "01", "bytes 0-1/10"},
      {"if-range stale", {{"range", "bytes=0-1"}, {"if-range", "\"old\""}}, 200, "0123456789", std::nullopt},
      {"if-none-match", {{"if-none-match", tag}}, 304, "", std::nullopt},
      {"if-none-match weak and listed", {{"if-none-match", "\"x\", W/" + tag}}, 304, "", std::nullopt},
      {"if-none-match other", {{"if-none-match", "\"x\""}}, 200, "0123456789", std::nullopt},
      {"if-modified-since", {{"if-modified-since", modified}}, 304, "", std::nullopt},
      {"if-modified-since long ago", {{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "0123456789",
       std::nullopt},
      {"if-match other", {{"if-match", "\"x\""}}, 412, "Precondition Failed", std::nullopt},
      {"if-match", {{"if-match", tag}}, 200, "0123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = get("GET", "/assets/app.js", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    auto cr = got.header("content-range");
    // Rows without a range also check that 200, 304 and 412 carry no Content-Range.
    EXPECT_EQ(cr ? std::optional<std::string>(std::string(*cr)) : std::nullopt, c.range);
  }
}

// A path is either turned into a cache-relative name or refused, and a refused one is never asked
// of the node. The rows accept three folders under images/ and refuse "..", percent signs,
// backslashes, spaces, empty segments and a trailing slash.
TEST(SpaRemote, AssetPaths) {
  struct Case {
    std::string path;
    std::optional<std::string> asset;
  };
  // The last two rows pin the length limit: "images/covers/" is 14 characters, so 286 more make
  // 300, which is accepted, and 287 make 301, which is not.
  const std::vector<Case> cases{
      {"/images/covers/a1.png", "images/covers/a1.png"},
      {"/images/channels/x/y-1_2.webp", "images/channels/x/y-1_2.webp"},
      {"/images/form-themes/t.mp4", "images/form-themes/t.mp4"},
      {"/images/other/a1.png", std::nullopt},
      {"/images/covers/a..b.png", std::nullopt},
      {"/images/covers/a%20b.png", std::nullopt},
      {"/images/covers/a\\b.png", std::nullopt},
      {"/images/covers/a//b.png", std::nullopt},
      {"/images/covers/dir/", std::nullopt},
      {"/images/covers/a b.png", std::nullopt},
      {"/images/covers/" + std::string(287, 'a'), std::nullopt},
      {"/images/covers/" + std::string(286, 'a'), "images/covers/" + std::string(286, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(spa_remote::remote_asset_path(c.path), c.asset) << c.path;
}

// Ranges over bytes held in memory are more lenient than those of the static files. A start past
// the end (bytes=10-) gives the whole asset with 200 where a static file gives 416, and blanks and
// a plus sign are tolerated, so " bytes= +2 - 3 " is 2-3. A suffix longer than the asset is
// clamped: -20 of ten bytes is 0-9. An empty suffix (-0) or a reversed pair (3-2) counts as no
// range.
TEST(SpaRemote, RangesOfATenByteAsset) {
  struct Case {
    std::optional<std::string> range;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> content_range;
  };
  const std::vector<Case> cases{
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},    {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {" bytes= +2 - 3 ", 206, "23", "bytes 2-3/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"}, {"bytes=10-", 200, "0123456789", std::nullopt},
      {"bytes=0-1,3-4", 200, "0123456789", std::nullopt}, {"bytes=-0", 200, "0123456789", std::nullopt},
      {"bytes=3-2", 200, "0123456789", std::nullopt},   {"bytes=a-", 200, "0123456789", std::nullopt},
      {"bytes=5", 200, "0123456789", std::nullopt},     {std::nullopt, 200, "0123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    HttpResponse r = spa_remote::answer("0123456789", "image/png", c.range);
    EXPECT_EQ(r.status, c.status);
    // std::get throws for any other body form, so this line also requires the answer to be a plain
    // string.
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
    auto cr = r.headers.get("content-range");
    EXPECT_EQ(cr ? std::optional<std::string>(std::string(*cr)) : std::nullopt, c.content_range);
    // These headers must be on partial and whole answers alike. The bytes come from the node but
    // are served as part of the interface: nosniff stops the browser from guessing another type,
    // and the sandbox policy keeps an SVG opened on its own from running scripts.
    EXPECT_EQ(r.headers.get("cache-control"), "public, max-age=86400");
    EXPECT_EQ(r.headers.get("accept-ranges"), "bytes");
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.headers.get("content-security-policy"), "sandbox");
  }
  // A type holding CR LF would end the header line early and let the rest be read as another
  // header, so the generic type is expected in its place.
  EXPECT_EQ(spa_remote::answer("x", "bad\r\ntype", std::nullopt).headers.get("content-type"),
            "application/octet-stream");
}

// The node's type is taken when it is a well-formed image or video type; otherwise the extension
// decides, whatever its case. So text/html on a.png becomes image/png, and a bare "image" or a
// type with a control character falls back as well. With no type and no extension the result is
// application/octet-stream.
TEST(SpaRemote, ContentTypes) {
  struct Case {
    std::optional<std::string> node;
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases{
      {std::nullopt, "images/covers/a.PNG", "image/png"},
      {std::nullopt, "images/covers/a.jpeg", "image/jpeg"},
      {std::nullopt, "images/covers/a.svg", "image/svg+xml"},
      {std::nullopt, "images/covers/a.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {std::nullopt, "images/covers/noext", "application/octet-stream"},
      {"image/webp", "images/covers/a.png", "image/webp"},
      {"video/mp4", "images/covers/a.bin", "video/mp4"},
      {"text/html", "images/covers/a.png", "image/png"},
      {"application/xhtml+xml", "images/covers/a.png", "image/png"},
      {"application/octet-stream", "images/covers/a.gif", "image/gif"},
      {"image", "images/covers/a.gif", "image/gif"},
      {"image/png\x01", "images/covers/a.gif", "image/gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(spa_remote::asset_type(c.node, c.path), c.type) << c.path;
}

// The steps build on one another: the first download fills the cache, the offline part reads it,
// the table fetches more while online, and the logout comes last because nothing can be fetched
// after it.
TEST_F(SpaTest, ImageCache) {
  const SimImage& png = image("images/covers/a1.png");
  Got first = get("GET", "/" + png.path);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, png.bytes);
  EXPECT_EQ(first.header("content-type"), "image/png");
  // The cache mirrors the asset's path and holds the bare bytes, so the file can be compared
  // directly.
  EXPECT_EQ(*kernel::fs::read_file(cached_asset(png.path)), png.bytes);

  // With the node away the cached image is still served, a missing one is not.
  net_.set(kernel::NetState::Offline);
  // Starts the count afresh so that the zero below speaks only for the offline part.
  node_.clear();
  // The range is cut from the cached copy: 0-3 is the first four bytes.
  Got offline = get("GET", "/" + png.path, {{"range", "bytes=0-3"}});
  EXPECT_EQ(offline.status, 206);
  EXPECT_EQ(offline.body, png.bytes.substr(0, 4));
  // The name differs from the cached one only in its extension, so this also shows that the cache
  // looks at the full name. The answer is an empty 404 and not the index page, which an <img>
  // could not show.
  Got missing = get("GET", "/images/covers/a1.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(node_.request_count(), 0u);
  net_.set(kernel::NetState::Online);

  struct Case {
    std::string path;
    std::uint16_t status;
    std::string type;
  };
  // The type stays empty in the 404 rows because the loop stops before comparing it.
  const std::vector<Case> cases{
      {"images/covers/logo.svg", 200, "image/svg+xml"},
      {"images/covers/page.png", 200, "image/png"},
      {"images/covers/doc.png", 200, "image/png"},
      {"images/channels/c1.webp", 200, "image/webp"},
      {"images/form-themes/t1.mp4", 200, "video/mp4"},
      {"images/covers/nothere.png", 404, ""},
      {"images/covers/big.png", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Got got = get("GET", "/" + c.path);
    EXPECT_EQ(got.status, c.status);
    std::error_code ec;
    // A file must exist exactly when the answer was 200, so a refused asset leaves nothing behind.
    // The error_code overload keeps a missing folder from throwing.
    EXPECT_EQ(fs::exists(cached_asset(c.path), ec), c.status == 200);
    if (c.status != 200) continue;
    EXPECT_EQ(got.body, image(c.path).bytes);
    EXPECT_EQ(got.header("content-type"), c.type);
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(got.header("content-security-policy"), "sandbox");
  }
  // Without a signed-in server nothing is fetched.
  sessions_->logout(node_.origin());
  node_.clear();
  // The offline attempt above kept nothing for this name, so only a fetch could answer it, and
  // without a session none is made.
  EXPECT_EQ(get("GET", "/images/covers/a1.jpg").status, 404);
  EXPECT_EQ(node_.request_count(), 0u);
}

// The table of node answers that are not whole, against the answer cache, the pass-through and the
// interface's asset cache: nothing takes the place of what was kept, nothing empty or cut is kept, the
// window is told 502 (a cached read that broke off: the offline answer; a passed-on body: broken, so
// its connection closes), and a bad answer leaves the connection state as it was.
TEST_F(SpaTest, AnAnswerThatIsNotWholeIsNeitherKeptNorPassedOnAsWhole) {
  auto h = add_handler();
  const std::string good = R"({"good":true})";
  const std::string page = "<html>notes</html>";
  // These are the standing answers; each fault scripted below replaces one of them for a single
  // request, after which they apply again.
  node_.on("GET", "/v1/workspaces", [&](const SimRequest&) { return SimResponse::json(200, good); });
  node_.on("GET", "/v1/notifications", [&](const SimRequest&) { return SimResponse::text(200, page); });
  // The cache has to hold a whole answer before the loop, since each row checks that this very
  // copy survives.
  ASSERT_EQ(run(window_request("GET", "/v1/workspaces")).body, good);
  ASSERT_TRUE(cached("/v1/workspaces"));
  // Nothing in this test has fetched this image yet, so there is no cached copy to answer for the
  // node in the rows below.
  const SimImage& png = image("images/covers/page.png");
  SimResponse asset_answer = SimResponse::text(200, png.bytes);
  // With the right type set, the answer differs from a good one only by the fault put on it.
  asset_answer.headers.set("Content-Type", png.type);

  for (const auto& row : q7::test::node_fault_rows()) {
    SCOPED_TRACE(row.what);
    // A body cut short counts as a lost connection, unlike the other faults, which are answers
    // that arrived but are no good. That is why it gets its own expectations and why the
    // connection state is not checked after it.
    const bool short_body = row.fault == q7::test::NodeFault::ShortBody;
    // Each request in a row starts from Online, because a cut body before it may have changed the
    // state.
    net_.set(kernel::NetState::Online);

    node_.script({"GET", "/v1/workspaces", q7::test::faulty(row.fault, SimResponse::json(200, good)), 1});
    Got read = run(window_request("GET", "/v1/workspaces"));
    if (short_body) {
      EXPECT_EQ(read.status, 200);
      EXPECT_EQ(read.body, good);
      // The cached body equals the good one, so this header is what tells that the answer came
      // from the cache.
      EXPECT_EQ(read.header("x-ostrel-data-source"), "local-cache");
    } else {
      // The cached copy does not stand in here: a node that answered badly is reported as such and
      // not treated as being away.
      EXPECT_EQ(read.status, 502);
      EXPECT_EQ(read.body, R"({"message":"ответ узла не читается"})");
    }
    ASSERT_TRUE(cached("/v1/workspaces"));
    EXPECT_EQ(cached("/v1/workspaces")->body, good) << "a good cached answer was replaced";
    if (!short_body) {
      EXPECT_EQ(net_.state(), kernel::NetState::Online);
    }

    net_.set(kernel::NetState::Online);
    node_.script({"GET", "/v1/notifications", q7::test::faulty(row.fault, SimResponse::text(200, page)), 1});
    Got passed = run(window_request("GET", "/v1/notifications"));
    // The pass-through refuses only the faults the table marks as bad_answer; the rest are split
    // into a cut body and an answer that is merely empty.
    if (row.bad_answer) {
      EXPECT_EQ(passed.status, 502);
    } else if (short_body) {
      EXPECT_TRUE(passed.body_broken) << "a cut body was passed on as whole";
    } else {
      // Passed on as the node sent it: the pass-through does not read what it carries.
      EXPECT_EQ(passed.status, 200);
      EXPECT_EQ(passed.body, "");
    }
    if (!short_body) {
      EXPECT_EQ(net_.state(), kernel::NetState::Online);
    }

    net_.set(kernel::NetState::Online);
    node_.script({"GET", "/" + png.path, q7::test::faulty(row.fault, asset_answer), 1});
    Got asset = get("GET", "/" + png.path);
    // An asset is downloaded in full before it is answered, so every fault, the cut body included,
    // ends in a plain 404 and not in a 502 or a broken body.
    EXPECT_EQ(asset.status, 404);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(cached_asset(png.path), ec)) << "kept for good";
    if (!short_body) {
      EXPECT_EQ(net_.state(), kernel::NetState::Online);
    }
  }
  // The whole asset is kept.
  Got whole = get("GET", "/" + png.path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, png.bytes);
  EXPECT_EQ(*kernel::fs::read_file(cached_asset(png.path)), png.bytes);
}

// The delay makes the two downloads overlap. Both names share the stem a1, so a temporary file
// named after the stem alone would let one download write into the other's.
TEST_F(SpaTest, TwoDownloadsOfOneNameWithDifferentExtensionsKeepTheirOwnBytes) {
  node_.delay(std::chrono::milliseconds(20));
  boost::asio::io_context io;
  std::vector<std::string> paths{"images/covers/a1.png", "images/covers/a1.jpg"};
  for (const std::string& p : paths) {
    // The outcome is dropped here because the files on disk are what the test checks.
    boost::asio::co_spawn(io, fall(host_, request("GET", "/" + p)), [](std::exception_ptr, Got) {});
  }
  io.run();
  for (const std::string& p : paths) EXPECT_EQ(*kernel::fs::read_file(cached_asset(p)), image(p).bytes) << p;
  std::size_t files = 0;
  // Counts every regular file below the cache folder, so a leftover under any name or in any
  // subfolder breaks the total.
  for (const auto& e : fs::recursive_directory_iterator(spa_remote::cache_dir(dir_ / "data"))) {
    files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

// The four files add up to 40 + 30 + 20 + 50 = 140 bytes, so a limit of 140 deletes nothing. At
// 139 the oldest (30) goes, leaving 110. At 70 the next (40) goes too, leaving exactly 70, which
// fits. At 69 mid.png follows, and at 0 nothing is left.
TEST_F(SpaTest, TrimDeletesTheOldestFirst) {
  const fs::path folder = dir_ / "trim";
  struct File {
    std::string name;
    std::size_t size;
    int age_s;
  };
  // By name a/old.png comes before b/older.png, but by age after it, so deleting in name order
  // would fail the row with 139.
  const std::vector<File> files{{"a/old.png", 40, 400}, {"b/older.png", 30, 500}, {"mid.png", 20, 300},
                                {"new.png", 50, 10}};
  struct Case {
    std::uint64_t limit;
    std::set<std::string> left;
  };
  const std::vector<Case> cases{
      {1000, {"a/old.png", "b/older.png", "mid.png", "new.png"}},
      {140, {"a/old.png", "b/older.png", "mid.png", "new.png"}},
      {139, {"a/old.png", "mid.png", "new.png"}},
      {70, {"mid.png", "new.png"}},
      {69, {"new.png"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Trimming deletes files, so each row rebuilds the folder from nothing.
    fs::remove_all(folder);
    const auto now = fs::file_time_type::clock::now();
    for (const File& f : files) {
      write_file(folder / f.name, std::string(f.size, 'x'));
      // Set after the write, because writing gives the file a fresh time.
      fs::last_write_time(folder / f.name, now - std::chrono::seconds(f.age_s));
    }
    spa_remote::trim_cache(folder, c.limit);
    std::set<std::string> left;
    // Relative paths keep the subfolder, and the set makes the order of listing irrelevant.
    for (const auto& e : spa_remote::list_files(folder)) left.insert(fs::relative(e.path, folder).string());
    EXPECT_EQ(left, c.left);
  }
}

// The old file takes 95 of the 100 bytes allowed, so any image over 5 bytes pushes the total past
// the limit. The trim has to be done by the time the answer is back, since the files are checked
// right after it.
TEST_F(SpaTest, DownloadTrimsTheCache) {
  host_->asset_cache_limit = 100;
  const fs::path old = cached_asset("images/covers/old.png");
  write_file(old, std::string(95, 'o'));
  // An hour back makes this file clearly the older of the two; with equal times the new image
  // could be the one deleted.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const SimImage& png = image("images/covers/a1.png");
  EXPECT_EQ(get("GET", "/" + png.path).status, 200);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(cached_asset(png.path)));
}

}  // namespace
}  // namespace q7::proxy::test

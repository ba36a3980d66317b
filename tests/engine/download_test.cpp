// Attachment downloads in ranged pieces, resumed across an engine restart, stopped by a version change
// or a 410, refused without a range; answers that are not the whole file never become the content;
// partial names of hostile ids; the prefetch stopping on a short disk; details refreshed for offline
// reads.
#include "engine_fixture.h"
#include "kernel/digest.h"
#include "support/node_faults.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace q7::sync::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kContentPath = "/v1/attachments/att-1/content";

class EngineDownload : public EngineFixture {
 protected:
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to(kContentPath)) out.emplace_back(r.header("range").value_or("<none>"));
    return out;
  }
  std::string range(std::uint64_t from) const {
    return fmt::format("bytes={}-{}", from, from + 4 * kMiB - 1);
  }
};

TEST_F(EngineDownload, BrokenAtSixtyPercentResumesAfterRestart) {
  const std::string bytes = q7::test::pattern_bytes(0, 10 * kMiB);
  const std::int64_t version = sim_.set_content("att-1", bytes);
  const std::string v = std::to_string(version);
  // First piece whole, the second breaks after 2 MiB (kept), the third breaks before any byte.
  sim_.cut_download("att-1", 4 * kMiB);
  sim_.cut_download("att-1", 2 * kMiB);
  sim_.cut_download("att-1", 0);
  {
    auto e = make_engine();
    auto first = run(e->download_blob_versioned("att-1", v));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is<error::Offline>()) << first.error().message();
    EXPECT_EQ(disk_->blobs().partial_len(engine::partial_key("att-1", v)), 6 * kMiB);
  }
  auto e = make_engine();  // the engine restarts
  auto second = run(e->download_blob_versioned("att-1", v));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->blob.sha256, kernel::sha256_hex(bytes));
  EXPECT_EQ(second->blob.size, 10 * kMiB);
  EXPECT_EQ(second->version, v);
  EXPECT_EQ(ranges(), (std::vector<std::string>{range(0), range(4 * kMiB), range(6 * kMiB), range(6 * kMiB)}));
  EXPECT_EQ(disk_->blobs().partial_len(engine::partial_key("att-1", v)), 0u);
}

TEST_F(EngineDownload, FailuresLeaveNoContent) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> version;  // asked for; "current" means the version the node has
    std::string error;
    bool partial_kept;
  };
  const std::string bytes = q7::test::pattern_bytes(0, 6 * kMiB);
  const Case cases[] = {
      {"VersionChangesBetweenPieces",
       [&] { sim_.before_download(2, [this] { sim_.set_content("att-1", "new content"); }); }, "current",
       "сервер ответил 409: версия файла сменилась во время скачивания", false},
      {"OtherVersionThanAsked", [] {}, "1", "сервер ответил 409: версия файла сменилась во время скачивания", false},
      {"Gone", [&] { sim_.remove("ATTACHMENT", "att-1"); }, std::nullopt,
       "сервер ответил 410: ERR_ATTACHMENT_CONTENT_GONE", false},
      {"PieceWithoutRange",
       [&] {
         q7::test::SimResponse r = q7::test::SimResponse::text(206, "abc");
         node_.script({"GET", std::string(kContentPath), r, 1});
       },
       std::nullopt, "неверный запрос: узел ответил куском без content-range", false},
      // A node that keeps sending past the piece asked for is not read to its end.
      {"PieceLongerThanAsked",
       [&] {
         q7::test::SimResponse r = q7::test::SimResponse::text(206, std::string(4 * kMiB + 1, 'x'));
         r.headers.set("content-range", "bytes 0-4194304/10000000");
         node_.script({"GET", std::string(kContentPath), r, 1});
       },
       std::nullopt, "сервер ответил 502: узел прислал больше, чем объявил: 4194305 байт из 10000000", false},
  };
  for (const Case& c : cases) {
    node_.clear_scripts();
    const std::int64_t version = sim_.set_content("att-1", bytes);
    c.arrange();
    std::optional<std::string> asked = c.version;
    if (asked == "current") asked = std::to_string(version);
    auto e = make_engine();
    auto got = run(e->download_blob_versioned("att-1", asked));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    const auto key = engine::partial_key("att-1", asked.value_or("latest"));
    EXPECT_EQ(disk_->blobs().partial_len(key) > 0, c.partial_kept) << c.name;
  }
}

TEST_F(EngineDownload, WholeFileOnTheFirstPieceAndTheDigestChecked) {
  const std::string bytes = "small file";
  sim_.set_content("att-1", bytes);
  auto e = make_engine();
  auto wrong = run(e->download_blob_versioned("att-1", std::nullopt, std::string(64, 'a')));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(disk_->blobs().has(kernel::sha256_hex(bytes)));
  auto right = run(e->download_blob_versioned("att-1", std::nullopt, kernel::sha256_hex(bytes)));
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_TRUE(disk_->blobs().has(kernel::sha256_hex(bytes)));
}

TEST(EnginePartialKey, HostileIdsStayInsideThePartialFolder) {
  TempDir dir;
  auto blobs = blobs::BlobStore::open(dir.path() / "blobs");
  ASSERT_TRUE(blobs);
  const std::string ids[] = {"../x", "a/b", "a_b", "a-2Fb", "..", std::string("a\0b", 3), std::string(300, 'z'),
                             std::string(300, '/'), "a@b", "a"};
  std::set<std::string> names;
  for (const std::string& id : ids) {
    const std::string key = engine::partial_key(id, "7");
    const auto path = blobs->partial_path(key);
    EXPECT_EQ(path.parent_path(), dir.path() / "blobs" / "partial") << key;
    EXPECT_LE(path.filename().string().size(), 255u) << key;
    EXPECT_TRUE(names.insert(path.filename().string()).second) << "two ids share a partial file: " << key;
    ASSERT_TRUE(blobs->append_partial(key, 0, std::string_view("x"))) << key;
    EXPECT_TRUE(blobs->partial_ids().contains(engine::partial_id_part(id))) << key;
  }
  // The partial files of "a" are not those of "a@b" or "a_b".
  EXPECT_EQ(blobs->drop_partials_except(engine::partial_id_part("a"), engine::partial_key("a", "8")), 1u);
  EXPECT_EQ(blobs->partial_ids().size(), std::size(ids) - 1);
}

class EngineOffline : public EngineFixture {};

TEST_F(EngineOffline, PrefetchStopsWhenTheDiskIsShort) {
  sim_.put("PAGE", "p1", Json{{"title", "p"}});
  sim_.put("ATTACHMENT", "att-1", Json{{"parentId", "p1"}, {"parentType", "PAGE"}, {"fileName", "a.txt"}});
  sim_.set_content("att-1", "content");
  auto e = make_engine();
  ASSERT_TRUE(run(e->pull()));
  *free_ = 900 * kMiB;
  ASSERT_TRUE(run(e->fetch_offline()));
  EXPECT_TRUE(status().low_disk);
  EXPECT_TRUE(requests_to(kContentPath).empty());

  *free_ = std::uint64_t{100} << 30;
  ASSERT_TRUE(run(e->fetch_offline()));
  auto row = store().caches().content("att-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->blob, kernel::sha256_hex("content"));
  EXPECT_EQ((*row)->size, 7);
  EXPECT_FALSE((*row)->local);
}

TEST_F(EngineOffline, GoneAndRefusedContentsAreNotAskedAgain) {
  sim_.put("ATTACHMENT", "gone", Json{{"fileName", "g.txt"}});
  sim_.set_content("gone", "g");
  sim_.put("ATTACHMENT", "denied", Json{{"fileName", "d.txt"}});
  sim_.set_content("denied", "d");
  auto e = make_engine();
  ASSERT_TRUE(run(e->pull()));
  node_.script({"GET", "/v1/attachments/gone/content", q7::test::SimResponse::text(410, "gone"), 1});
  node_.script({"GET", "/v1/attachments/denied/content", q7::test::SimResponse::text(403, "no"), 1});
  ASSERT_TRUE(run(e->fetch_offline()));
  const std::size_t asked = node_.request_count();
  ASSERT_TRUE(run(e->fetch_offline()));
  EXPECT_EQ(requests_to("/v1/attachments/gone/content").size(), 1u);
  EXPECT_EQ(requests_to("/v1/attachments/denied/content").size(), 1u);
  // Half an hour later the refused one is tried again; the gone one waits for a new version.
  clock_->set_now(clock_->now_ms() + 1'801'000);
  ASSERT_TRUE(run(e->fetch_offline()));
  EXPECT_EQ(requests_to("/v1/attachments/gone/content").size(), 1u);
  EXPECT_EQ(requests_to("/v1/attachments/denied/content").size(), 2u);
  EXPECT_GT(node_.request_count(), asked);
}

TEST_F(EngineOffline, DetailsRefreshedForOfflineReads) {
  sim_.put("PAGE", "p1", Json{{"title", "page"}});
  sim_.put("FORM", "f1", Json{{"title", "form"}});
  auto e = make_engine();
  ASSERT_TRUE(run(e->pull()));
  ASSERT_TRUE(run(e->fetch_offline()));
  auto page = store().caches().detail("PAGE", "p1");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((**page)["title"], "page");
  auto form = store().caches().detail("FORM", "f1");
  ASSERT_TRUE(form && *form);
  EXPECT_EQ((**form)["title"], "form");
  // The node has no meeting model: a null detail, so it is not read again until the version moves.
  auto meeting = store().caches().detail("PAGE_MEETING", "p1");
  ASSERT_TRUE(meeting && *meeting);
  EXPECT_TRUE((*meeting)->is_null());
  const std::size_t asked = node_.request_count();
  ASSERT_TRUE(run(e->fetch_offline()));
  EXPECT_EQ(node_.request_count(), asked);

  // Going offline in the middle ends the pass with "нет сети"; what was stored stays.
  sim_.patch("PAGE", "p1", Json{{"title", "page 2"}});
  ASSERT_TRUE(run(e->pull()));
  online_.set(false);
  auto offline = run(e->fetch_offline());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is<error::Offline>());
  EXPECT_EQ((**store().caches().detail("PAGE", "p1"))["title"], "page");
}

// The table of node answers that are not whole, against the prefetch (which knows the file's size)
// and a download that does not (the conflict downloads of the push and of the offline pass): none
// becomes the content, none leaves bytes to resume from, and a bad answer is the node's failure, not
// "нет сети".
TEST_F(EngineOffline, AnAnswerThatIsNotTheWholeFileNeverBecomesTheContent) {
  const std::string bytes = "the whole file";
  int n = 0;
  for (const auto& row : q7::test::node_fault_rows()) {
    SCOPED_TRACE(row.what);
    const std::string id = "att-f" + std::to_string(++n);
    const std::string path = "/v1/attachments/" + id + "/content";
    sim_.put("ATTACHMENT", id, Json{{"fileName", "f.txt"}});
    const std::string version = std::to_string(sim_.set_content(id, bytes));
    auto e = make_engine();
    ASSERT_TRUE(run(e->pull()));
    const q7::test::SimResponse answer = q7::test::faulty(row.fault, q7::test::SimResponse::text(200, bytes));

    // The prefetch: the fileSize of the entity is known.
    node_.script({"GET", path, answer, 1});
    auto pass = run(e->fetch_offline());
    EXPECT_EQ(requests_to(path).size(), 1u);
    if (!pass) {
      EXPECT_EQ(pass.error().is<error::Offline>(), !row.bad_answer && row.fault != q7::test::NodeFault::Empty200)
          << pass.error().message();
      if (row.bad_answer) {
        EXPECT_EQ(pass.error().message(), "сервер ответил 502: ответ узла не читается");
      }
    }
    auto row_of = store().caches().content(id);
    ASSERT_TRUE(row_of);
    EXPECT_FALSE(*row_of && (*row_of)->blob) << "a content was kept: " << (*row_of)->blob.value_or("");
    EXPECT_EQ(disk_->blobs().partial_len(engine::partial_key(id, version)), 0u);

    // Without a size, as a conflict's download goes.
    node_.script({"GET", path, answer, 1});
    auto got = run(e->download_blob_versioned(id, version));
    ASSERT_FALSE(got) << "taken as the file: " << got->blob.size << " bytes";
    EXPECT_EQ(got.error().is<error::Offline>(), !row.bad_answer && row.fault != q7::test::NodeFault::Empty200)
        << got.error().message();
    if (row.bad_answer) {
      EXPECT_EQ(got.error().message(), "сервер ответил 502: ответ узла не читается");
    }
    EXPECT_EQ(disk_->blobs().partial_len(engine::partial_key(id, version)), 0u);
  }
  EXPECT_FALSE(disk_->blobs().has(kernel::sha256_hex("")));
  // The node's whole answer is still taken.
  auto whole = run(make_engine()->download_blob_versioned("att-f1", std::nullopt));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->blob.sha256, kernel::sha256_hex(bytes));
}

}  // namespace
}  // namespace q7::sync::test

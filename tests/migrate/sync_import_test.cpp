// Handing the earlier product's queue and files to a local store, and one store's queue to another.
#include "migrate/driver.h"
#include "migrate/migrate_fixture.h"
#include "migrate/sync_import.h"
#include "migrate/constants.h"
#include "sync/store/store.h"

#include <sqlite3.h>

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace q7::migrate;
using q7::migrate::sync_import::legacy_base_version;
using q7::migrate::sync_import::sync_import;
using q7::migrate::sync_import::to_sync_op;
using q7::sync::disk::Disk;
using q7::sync::store::OpState;
using q7::test::MigrateTest;

// Builds a queue row for page p1 with version 5 and seq 1, which after an update gives base
// version 4. Tests vary the id, the author and the operation, and overwrite other fields where a
// case needs it.
LegacyOp op(std::string id, std::optional<std::string> user, std::string operation = "update") {
  LegacyOp o;
  o.id = std::move(id);
  o.entity_type = "Page";
  o.entity_id = "p1";
  o.operation = std::move(operation);
  o.data = R"({"title":"t"})";
  o.version = 5;
  o.seq = 1;
  o.user_id = std::move(user);
  return o;
}

class SyncImportTest : public MigrateTest {
 protected:
  // Each name gets its own directory under tmp_, so one test can hold several stores side by side
  // and also reach a store's sync.db by path.
  Disk open(std::string_view name) {
    auto d = Disk::open(tmp_ / name);
    EXPECT_TRUE(d);
    return *d;
  }
  // Puts real bytes on disk for the import to read. Binary mode keeps the length on disk equal to
  // the size recorded in the result, and the parent directory has to come first because ofstream
  // creates none.
  LegacyFile file(std::string id, LegacyFileRole role, std::string_view bytes) {
    const fs::path p = tmp_ / "files" / id;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return LegacyFile{id, "https://node", id, p, "3", std::nullopt, bytes.size(), role};
  }
  // Reads the queue back through the store, with no filter. A failed read gives an empty list
  // instead of stopping the test.
  static std::vector<q7::sync::store::Op> queue(const Disk& d) {
    return d.store()->queue().ops({}).value_or(std::vector<q7::sync::store::Op>{});
  }
};

TEST(LegacyBaseVersion, ByOperation) {
  struct Case {
    std::optional<std::string_view> op;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> base;
  };
  // Update and delete step back one version and stop at zero, so 7 gives 6, 1 gives 0 and -3 gives
  // 0. A create has no base even with a version. Another operation, or none, keeps the version as
  // it is: 3 stays 3. Letter case does not matter, and a missing version gives no base.
  const Case cases[] = {{"update", 7, 6},          {"UPDATE", 1, 0},           {"DELETE", std::nullopt, std::nullopt},
                        {"CREATE", 5, std::nullopt}, {"CONTENT", 3, 3},         {std::nullopt, 4, 4},
                        {"delete", -3, 0},          {"update", 2, 1}};
  for (const auto& c : cases) {
    // The -99 only marks a missing version in the failure text; it never reaches the function
    // under test.
    EXPECT_EQ(legacy_base_version(c.op, c.version), c.base) << c.op.value_or("-") << " " << c.version.value_or(-99);
  }
}

TEST(ToSyncOp, ConvertsNamesAndPayloads) {
  LegacyOp o = op("x", "u1", "update");
  o.entity_type = "page";
  o.data = "not json";
  // With the seq cleared, the conversion has to supply a number itself, and it is expected to be
  // 0.
  o.seq = std::nullopt;
  o.device_id = "dev";
  auto s = to_sync_op(o);
  EXPECT_EQ(s.entity_type, "PAGE");
  EXPECT_EQ(s.operation, "UPDATE");
  EXPECT_EQ(s.data, q7::kernel::json::Json("not json")) << "text that is no JSON travels as a string";
  // The 5 set by op(), less one for an update.
  EXPECT_EQ(s.base_version, 4);
  EXPECT_EQ(s.seq, 0);
  EXPECT_EQ(s.device_id, "dev");
  EXPECT_EQ(s.id, "x");
}

TEST_F(SyncImportTest, CountsLeaveTheUploadsOutAndARepeatDoublesNothing) {
  Disk d = open("store");
  const std::vector<LegacyOp> ops = {op("a", "u1"), op("b", "u1")};
  // One file of each role: both are taken over, but only the pending upload becomes a queue entry,
  // since the cached copy has nothing to send.
  const std::vector<LegacyFile> files = {file("f1", LegacyFileRole::PendingUpload, "up"),
                                         file("f2", LegacyFileRole::CachedCopy, "cached")};
  auto first = sync_import(d, ops, files);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (sync_import::Accepted{2, 2}));
  EXPECT_EQ(queue(d).size(), 3u) << "two operations and the upload";
  auto again = sync_import(d, ops, files);
  ASSERT_TRUE(again) << again.error();
  // The counts tell what the store holds of the batch, not what was new, so the repeat reports the
  // same two and two while the queue stays at three.
  EXPECT_EQ(*again, (sync_import::Accepted{2, 2}));
  EXPECT_EQ(queue(d).size(), 3u);
  EXPECT_EQ(d.store()->meta("user_id").value_or(std::nullopt), "u1") << "the one author owns the store now";
}

// The batch's author is compared with the recorded owner only when the batch names exactly one.
// Blanks around the id and its letter case are ignored, so " U1 " passes for u1.
TEST_F(SyncImportTest, OwnerCheckByTheSingleAuthor) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded;
    std::vector<std::optional<std::string>> authors;
    bool foreign;
  };
  const Case cases[] = {
      {"same user in other case with blanks", "u1", {" U1 "}, false},
      {"another user", "u2", {"u1"}, true},
      {"several authors are not checked", "u2", {"u1", "u3"}, false},
      {"no author is not checked", "u2", {std::nullopt}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh store for each case, so that neither the owner nor the queued operations of one case
    // reach the next.
    Disk d = open("store-" + std::to_string(n++));
    if (c.recorded) {
      ASSERT_TRUE(d.store()->set_meta("user_id", *c.recorded));
    }
    std::vector<LegacyOp> ops;
    int i = 0;
    // Numbered ids keep the operations of one batch distinct; equal ids would count as repeats and
    // not as separate rows.
    for (const auto& a : c.authors) ops.push_back(op("o" + std::to_string(i++), a));
    auto r = sync_import(d, ops, {});
    if (c.foreign) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().starts_with("FOREIGN_OWNER: ")) << r.error();
      EXPECT_NE(r.error().find("перенос принадлежит другой учётной записи"), std::string::npos) << r.error();
      // A refused batch must leave nothing behind, not even part of its operations.
      EXPECT_TRUE(queue(d).empty()) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->ops, ops.size()) << c.what;
    }
    // Checked after refusal and acceptance alike. In the first case the store keeps u1 as it was
    // recorded and does not take over the spelling " U1 ".
    EXPECT_EQ(d.store()->meta("user_id").value_or(std::nullopt), c.recorded) << c.what << ": a recorded owner stays";
  }
}

// The receiving side over a real store, as the program has it.
struct StoreTarget : Target {
  Disk disk;
  // Takes the store over by move; the tests look at the result through the disk member once
  // migrate has returned.
  explicit StoreTarget(Disk d) : disk(std::move(d)) {}
  std::expected<void, std::string> import_account(const LegacyAccount&) override { return {}; }
  // The one override with an effect: it hands the driver's rows to the real import, so the reports
  // and queues below come from the same code as in the direct tests above. The others accept
  // everything or report no session.
  std::expected<sync_import::Accepted, std::string> import_sync(
      const std::vector<LegacyOp>& ops, const std::vector<LegacyFile>& files) override {
    return sync_import(disk, ops, files);
  }
  std::expected<void, std::string> set_device_id(const std::string&) override { return {}; }
  std::optional<std::pair<std::string, std::string>> session() override { return std::nullopt; }
};

TEST_F(SyncImportTest, ABadRowIsKeptBackAloneWithItsReasonAndTheRestIsQueued) {
  EXPECT_EQ(sync_import::unusable(op("x", "u1", "update")), std::nullopt);
  EXPECT_NE(sync_import::unusable(op("x", "u1", "MOVE")).value_or(""), "");
  LegacyOp none = op("x", "u1");
  // A missing operation is refused just as an unknown one is, with a reason that is not empty.
  none.operation.reset();
  EXPECT_NE(sync_import::unusable(none).value_or(""), "");

  q7::test::LegacyFolder folder(legacy());
  {
    // The block ends this database object's life before migrate reads the folder.
    q7::test::LegacyDb db(folder.db_path());
    db.account({"https://node", "ann", "u1", "t1", 1, std::nullopt});
    auto row = [](std::string id, std::int64_t seq) {
      q7::test::LegacyOpRow r;
      r.id = std::move(id);
      r.entity_id = "p1";
      r.user_id = "u1";
      r.seq = seq;
      r.data = R"({"title":"t"})";
      return r;
    };
    db.op(row("good-1", 1));
    q7::test::LegacyOpRow move = row("move", 2);
    move.operation = "MOVE";
    db.op(move);
    db.op(row("text-seq", 3));
    // SQLite lets a cell hold a value of another type than its column declares, so plain updates
    // can plant text, a blob and a fraction where the reader expects something else. Each broken
    // row has one bad cell, which ties its reason to one column.
    db.exec("update change_log set seq = 'третий' where id = 'text-seq'");
    db.op(row("blob-data", 4));
    db.exec("update change_log set data = x'00ff' where id = 'blob-data'");
    db.op(row("real-version", 5));
    db.exec("update change_log set version = 1.5 where id = 'real-version'");
    db.op(row("good-2", 6));
  }
  StoreTarget target(open("store"));
  auto report = migrate(legacy(), migration(), target);
  ASSERT_TRUE(report) << report.error().message();
  // Six rows went in: good-1 and good-2 are queued, the four between them are kept back. Any
  // refused row makes the outcome partial, though migrate itself still succeeds.
  EXPECT_EQ(report->ops, 2u);
  EXPECT_EQ(report->read_only_ops, 4u);
  EXPECT_EQ(report->refused_ops, 4u);
  EXPECT_EQ(report->outcome, "partial");
  std::vector<std::string> queued;
  for (const auto& o : queue(target.disk)) queued.push_back(o.op_id);
  // The good rows stand first and last, so this also shows that a bad row does not stop the
  // reading, and that the order by seq survives the gap.
  EXPECT_EQ(queued, (std::vector<std::string>{"good-1", "good-2"}));

  std::ifstream in(migration() / "read-only-ops.json");
  auto kept = q7::kernel::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(kept && kept->is_array());
  std::map<std::string, std::string> reasons;
  // A missing reason is read as an empty string, on which the searches below fail.
  for (const auto& k : *kept) reasons[k["id"].get<std::string>()] = k.value("reason", "");
  ASSERT_EQ(reasons.size(), 4u) << *kept;
  EXPECT_NE(reasons["move"].find("неизвестная операция MOVE"), std::string::npos) << reasons["move"];
  EXPECT_NE(reasons["text-seq"].find("seq"), std::string::npos) << reasons["text-seq"];
  EXPECT_NE(reasons["text-seq"].find("третий"), std::string::npos) << "the cell's text is kept in the reason";
  EXPECT_NE(reasons["blob-data"].find("data"), std::string::npos) << reasons["blob-data"];
  EXPECT_NE(reasons["real-version"].find("version"), std::string::npos) << reasons["real-version"];
  for (const auto& k : *kept) {
    if (k["id"] == "text-seq") {
      EXPECT_EQ(k["data"], R"({"title":"t"})") << "the row's readable cells are kept";
      // The cell that could not be read is kept as null, and its text survives only in the reason.
      EXPECT_EQ(k["seq"], nullptr);
    }
  }
}

TEST_F(SyncImportTest, ARowOverTheSizeLimitIsKeptBackUnreadAndTheRestIsQueued) {
  q7::test::LegacyFolder folder(legacy());
  {
    q7::test::LegacyDb db(folder.db_path());
    db.account({"https://node", "ann", "u1", "t1", 1, std::nullopt});
    auto row = [](std::string id, std::string operation, std::string entity, std::int64_t seq) {
      q7::test::LegacyOpRow r;
      r.id = std::move(id);
      r.operation = std::move(operation);
      r.entity_id = std::move(entity);
      r.user_id = "u1";
      r.seq = seq;
      r.data = R"({"title":"Заметки","content":"<p>текст</p>"})";
      return r;
    };
    db.op(row("create", "CREATE", "p1", 1));
    // The oversized update aims at the page that the first row creates, so had it been applied, it
    // would show in that page's data.
    db.op(row("huge", "UPDATE", "p1", 2));
    db.op(row("update", "UPDATE", "p2", 3));
    // A payload one byte over the limit, made by SQLite itself, so the test never holds it either.
    db.exec("update change_log set data = '\"' || hex(zeroblob(" + std::to_string(kMaxLegacyRowBytes / 2) +
            ")) where id = 'huge'");
  }
  StoreTarget target(open("store"));
  // Reset after the rows are built, because making the huge cell itself raises SQLite's peak. From
  // here on the mark covers the migration alone.
  sqlite3_memory_highwater(/*reset=*/1);
  auto report = migrate(legacy(), migration(), target);
  const std::int64_t sqlite_peak = sqlite3_memory_highwater(0);
  ASSERT_TRUE(report) << report.error().message();
  // An eighth of the limit leaves room for SQLite's ordinary work, while loading the cell even
  // once would go far past it.
  EXPECT_LT(sqlite_peak, static_cast<std::int64_t>(kMaxLegacyRowBytes / 8))
      << "the cell over the limit was loaded: its length must come from the row alone";
  EXPECT_EQ(report->ops, 2u);
  EXPECT_EQ(report->refused_ops, 1u);
  EXPECT_EQ(report->outcome, "partial");
  std::map<std::string, std::optional<q7::kernel::json::Json>> queued;
  for (const auto& o : queue(target.disk)) queued[o.op_id] = o.data;
  const auto payload = q7::kernel::json::parse(R"({"title":"Заметки","content":"<p>текст</p>"})");
  EXPECT_EQ(queued, (std::map<std::string, std::optional<q7::kernel::json::Json>>{{"create", *payload},
                                                                                 {"update", *payload}}));
  // A create does more than join the queue: the page itself must be in the store, with the payload
  // of the create and not that of the refused update.
  auto created = target.disk.store()->entities().entity("PAGE", "p1");
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->data, *payload);

  std::ifstream in(migration() / "read-only-ops.json");
  auto kept = q7::kernel::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(kept && kept->is_array() && kept->size() == 1u) << (kept ? kept->dump() : "no list");
  const auto& huge = (*kept)[0];
  EXPECT_EQ(huge["id"], "huge");
  EXPECT_EQ(huge["data"], nullptr) << "the payload stays in the earlier product's database";
  EXPECT_EQ(huge["operation"], "UPDATE");
  const std::string reason = huge.value("reason", "");
  // The length is the opening quote plus two hex digits for each of limit / 2 zero bytes, which
  // makes the limit plus one. The reason must name that figure although the cell was never loaded.
  EXPECT_NE(reason.find("data: " + std::to_string(kMaxLegacyRowBytes + 1) + " байт"), std::string::npos) << reason;
}

TEST_F(SyncImportTest, StagingQueueMovesOverWithItsFiles) {
  Disk from = open("from");
  Disk to = open("to");
  ASSERT_TRUE(sync_import(from, {op("u", "u1"), op("v", "u1")}, {file("f1", LegacyFileRole::PendingUpload, "up"),
                                                                  file("c1", LegacyFileRole::CachedCopy, "one"),
                                                                  file("c2", LegacyFileRole::CachedCopy, "two")}));
  // One operation in conflict stays behind; one cached file lost its blob.
  auto ops = queue(from);
  // The operations u and v and the upload f1; the cached copies c1 and c2 are stored without a
  // queue entry.
  ASSERT_EQ(ops.size(), 3u);
  ASSERT_TRUE(from.store()->caches().content("c2").value_or(std::nullopt));
  const std::string lost = *from.store()->caches().content("c2").value()->blob;
  // Removes only the bytes. The store's record of c2 remains, so the hand-over meets an entry that
  // points to a missing blob.
  fs::remove(from.blobs().path(lost));
  {
    // The state is changed by SQL on a second connection, which the block closes before the queue
    // is moved.
    auto raw = q7::kernel::db::Connection::open((tmp_ / "from" / "sync.db").string());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec("UPDATE ops SET state='conflict' WHERE op_id='v'"));
  }

  auto moved = sync_import::move_queue(from, to, "u1");
  ASSERT_TRUE(moved) << moved.error();
  // v stays behind for its conflict and c2 for its lost blob. That leaves u as the one operation,
  // with f1 and c1 as the two files.
  EXPECT_EQ(*moved, (sync_import::Accepted{1, 2})) << "one operation; the upload and one cached file";
  EXPECT_EQ(queue(to).size(), 2u);
  EXPECT_TRUE(to.has_content("c1").value());
  EXPECT_FALSE(to.has_content("c2").value());
  auto again = sync_import::move_queue(from, to, "u1");
  ASSERT_TRUE(again);
  EXPECT_EQ(queue(to).size(), 2u) << "a repeated hand-over queues nothing twice";

  Disk other = open("other");
  // An owner recorded beforehand makes the hand-over refuse, with the same error prefix as the
  // import from the earlier product.
  ASSERT_TRUE(other.store()->set_meta("user_id", "u2"));
  auto refused = sync_import::move_queue(from, other, "u1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("FOREIGN_OWNER"));
}

}  // namespace

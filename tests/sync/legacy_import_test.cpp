// Taking in the earlier product's unsent operations and files: queue order, idempotence, file
// uploads and cached copies, device marks, the owner check, and damaged input that changes nothing.
#include "disk_fixture.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using store::Operation;

// The sequence number feeds the other values, so an assertion can tell which operation it sees:
// seq 3 gives the title "правка 3" and base version 30. Leaving the id empty makes an operation
// that the import cannot recognise when it comes again.
LegacyOp legacy_op(std::int64_t seq, std::optional<std::string> id, std::string entity_id,
                   std::string operation = "UPDATE", std::optional<std::string> device = std::nullopt) {
  LegacyOp op;
  op.seq = seq;
  op.id = std::move(id);
  op.entity_type = "PAGE";
  op.entity_id = std::move(entity_id);
  op.operation = std::move(operation);
  op.data = Json{{"title", fmt::format("правка {}", seq)}};
  op.base_version = seq * 10;
  op.workspace_id = "w";
  op.device_id = std::move(device);
  return op;
}

class LegacyImport : public DiskTest {
 protected:
  // The bytes go to a real file named after the attachment id, so two files in one test need
  // different ids. The id is copied into the field, not moved, because the path on the next line
  // still needs it. With upload true the import queues an operation; with false it fills the
  // content cache.
  LegacyFile legacy_file(std::string attachment_id, std::string_view bytes,
                         std::optional<std::string> version, bool upload) {
    LegacyFile f;
    f.attachment_id = attachment_id;
    f.path = file(attachment_id + ".bin", bytes);
    f.version = std::move(version);
    f.workspace_id = "w";
    f.upload = upload;
    return f;
  }
  // Gets the hash by putting the bytes into the disk's own blob store, so expected and imported
  // hashes come from the same place. A failure is recorded and gives an empty string, since a
  // fatal assertion cannot be used in a function that returns a value.
  std::string sha(std::string_view bytes) {
    auto blob = disk().blobs().put_bytes(bytes);
    EXPECT_TRUE(blob.has_value());
    return blob ? blob->sha256 : std::string();
  }
  std::int64_t count(std::string_view sql) { return one<std::int64_t>(sql); }
};

// The operations are handed over as seq 3, 1, 2, 1 and must come out sorted. The two with seq 1
// keep the order they were given in, so p1 stands before p1b.
TEST_F(LegacyImport, OperationsAreQueuedInTheirOldOrderAndOnlyOnce) {
  // Different entities, so that no edit is folded into another.
  std::vector<LegacyOp> ops = {legacy_op(3, "old-3", "p3"), legacy_op(1, "old-1", "p1"),
                               legacy_op(2, std::nullopt, "p2"), legacy_op(1, "old-1b", "p1b", "DELETE")};
  auto first = disk().import_legacy(ops, {}, "ATTACHMENT");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (ImportCounts{.queued = 4, .already_queued = 0, .files = 0, .bytes = 0}));
  std::vector<std::string> order;
  for (const auto& op : queued()) order.push_back(op.entity_id);
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p1b", "p2", "p3"}));
  const auto p3 = queued().back();
  EXPECT_EQ(p3.op_id, "old-3");
  EXPECT_EQ(p3.base_version, 30);
  EXPECT_EQ(p3.workspace_id, "w");
  EXPECT_EQ(p3.data, (Json{{"title", "правка 3"}}));

  // Again: every operation that carries an id is found queued; the one without is queued anew.
  auto second = disk().import_legacy(ops, {}, "ATTACHMENT");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The id alone decides what counts as a repeat. "old-1" and "old-1b" share seq 1, yet each is
  // found by its own id, which with "old-3" makes three.
  EXPECT_EQ(*second, (ImportCounts{.queued = 1, .already_queued = 3, .files = 0, .bytes = 0}));
}

// Device names are trimmed on import: "  dev-old " becomes "dev-old", while " " trims to nothing
// and counts as no device, just like an absent one.
TEST_F(LegacyImport, TheOldDeviceMarksItsOwnOperations) {
  std::vector<LegacyOp> ops = {legacy_op(1, "a", "p1", "UPDATE", "  dev-old "),
                               legacy_op(2, "b", "p2", "UPDATE", " "), legacy_op(3, "c", "p3")};
  ASSERT_TRUE(disk().import_legacy(ops, {}, "ATTACHMENT").has_value());
  const auto queued_ops = queued();
  ASSERT_EQ(queued_ops.size(), 3u);
  EXPECT_EQ(queued_ops[0].device_id, "dev-old");
  EXPECT_EQ(queued_ops[1].device_id, std::nullopt);
  EXPECT_EQ(queued_ops[2].device_id, std::nullopt);

  // A later local edit of the marked entity is not folded into the earlier product's operation.
  put_all(store(), {entity("PAGE", "p1", Json{{"title", "x"}}, std::nullopt, "w")});
  store::Change edit;
  edit.operation = Operation::Update;
  edit.entity_type = "PAGE";
  edit.entity_id = "p1";
  edit.data = Json{{"title", "y"}};
  // Kind New means the queue made a separate operation of the edit, although an update of the same
  // page is already waiting.
  auto answer = store().queue().enqueue(edit);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, store::Enqueued::Kind::New);
}

// The base version of an upload comes from the file's version when that is a number (17).
// Otherwise, as with "latest", it comes from the stored entity (8), and with neither it stays
// empty. The fourth file is not an upload, so it queues nothing and becomes a content row.
TEST_F(LegacyImport, FilesBecomeUploadsOrTheCachedContent) {
  put_all(store(), {entity("ATTACHMENT", "stored", Json{{"name", "s"}}, std::nullopt, "w", 8)});
  const std::vector<LegacyFile> files = {
      legacy_file("numbered", "v17 bytes", "17", true),
      legacy_file("stored", "stored bytes", "latest", true),
      legacy_file("unknown", "unknown bytes", std::nullopt, true),
      legacy_file("cached", "node copy", "5", false),
  };
  auto counts = disk().import_legacy({}, files, "ATTACHMENT");
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(*counts, (ImportCounts{.queued = 3, .already_queued = 0, .files = 4, .bytes = 9 + 12 + 13 + 9}));

  const auto ops = queued();
  ASSERT_EQ(ops.size(), 3u);
  // These two arrays run parallel to the first three entries of files; the loop relies on uploads
  // being queued in file order.
  const std::optional<std::int64_t> bases[] = {17, 8, std::nullopt};
  const std::string_view bytes[] = {"v17 bytes", "stored bytes", "unknown bytes"};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto hash = sha(bytes[i]);
    EXPECT_EQ(ops[i].operation, Operation::Content);
    EXPECT_EQ(ops[i].entity_id, files[i].attachment_id);
    EXPECT_EQ(ops[i].base_version, bases[i]) << ops[i].entity_id;
    EXPECT_EQ(ops[i].blob, hash);
    EXPECT_EQ(ops[i].workspace_id, "w");
    // The operation id is built from the attachment id and the first 16 characters of the content
    // hash. The same file therefore yields the same id on a second import, and that is how it is
    // found already queued.
    EXPECT_EQ(ops[i].op_id, fmt::format("legacy-upload-{}-{}", files[i].attachment_id, hash.substr(0, 16)));
    EXPECT_EQ(ops[i].data, (Json{{"sha256", hash}, {"size", bytes[i].size()}}));
  }
  auto cached = store().caches().content("cached").value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (store::ContentRow{"cached", "5", sha("node copy"), 9, false}));
  EXPECT_TRUE(disk().has_content("cached").value());

  // The same files again: the uploads are found queued, the cached copy is written over.
  auto again = disk().import_legacy({}, files, "ATTACHMENT");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Files and bytes count what was taken in, not what was new, so they stay at 4 and 43 while
  // queued drops to 0.
  EXPECT_EQ(*again, (ImportCounts{.queued = 0, .already_queued = 3, .files = 4, .bytes = 43}));
  EXPECT_EQ(queued().size(), 3u);
}

// Damaged input: the import stops with a clear error and the store is exactly as it was.
TEST_F(LegacyImport, DamagedInputChangesNothing) {
  // One operation is queued beforehand, so an unchanged store means exactly this row. An import
  // that wiped the queue would be noticed as well as one that added to it.
  ASSERT_TRUE(disk().import_legacy({legacy_op(1, "kept", "p0")}, {}, "ATTACHMENT").has_value());

  struct Case {
    std::string_view what;
    std::vector<LegacyOp> ops;
    bool missing_file;
    error::Kind kind;
    // An empty message skips the comparison of the text and leaves the check to the error kind.
    std::string message;
  };
  std::vector<Case> cases;
  // The valid operation x1 comes before the bad one, so an import that wrote as it went would
  // leave x1 behind.
  cases.push_back({"an operation in lower case",
                   {legacy_op(1, "x1", "p1"), legacy_op(2, "x2", "p2", "update")},
                   false,
                   error::Kind::BadRequest,
                   "неверный запрос: неизвестная операция update"});
  cases.push_back({"an empty operation",
                   {legacy_op(1, "x1", "p1"), legacy_op(2, "x2", "p2", "")},
                   false,
                   error::Kind::BadRequest,
                   "неверный запрос: неизвестная операция "});
  // CONTENT is a known operation, so it passes the name check and is refused for having no blob.
  cases.push_back({"a content operation without its file",
                   {legacy_op(1, "x1", "p1"), legacy_op(2, "x2", "p2", "CONTENT")},
                   false,
                   error::Kind::BadRequest,
                   "неверный запрос: для содержимого нужен блоб"});
  cases.push_back({"a file that is not there", {legacy_op(1, "x1", "p1")}, true, error::Kind::Io, ""});

  for (auto& c : cases) {
    std::vector<LegacyFile> files = {legacy_file("att", "upload me", "3", true),
                                     legacy_file("copy", "cached", "3", false)};
    // The missing file is the last one, behind a good operation and a good upload, so the failure
    // comes as late as possible.
    if (c.missing_file) files.back().path = dir_ / "files" / "gone.bin";
    // Moving the operations out is fine because each case runs once; the loop takes its cases by
    // non-const reference for this.
    auto result = disk().import_legacy(std::move(c.ops), files, "ATTACHMENT");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(queued_kinds(), std::vector<std::string>{"PAGE UPDATE"}) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM ops"), 1) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM contents"), 0) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM entities"), 0) << c.what;
  }
}

TEST_F(LegacyImport, OnlyTheOwnerMayImportIntoAnAccountsStore) {
  const std::vector<LegacyFile> files = {legacy_file("att", "bytes", std::nullopt, true)};
  struct Case {
    std::optional<std::string_view> stored_user;
    std::string_view owner;
    bool imports;
  };
  // Owners are compared without regard to case or outer spaces, so "ABC " matches "abc". A store
  // with no user accepts anyone, but an empty owner does not match a stored one.
  const Case cases[] = {
      {std::nullopt, "anyone", true}, {"abc", "ABC ", true},  {"abc", " abc", true},
      {"abc", "abd", false},          {"abc", "abcd", false}, {"abc", "", false},
  };
  for (const auto& c : cases) {
    // The same ids are imported in each round. Without this clean-up a later round would find them
    // already queued, and the counts of 2 and 0 below would not hold.
    exec("DELETE FROM ops");
    exec("DELETE FROM meta WHERE key='user_id'");
    if (c.stored_user) set_user(*c.stored_user);
    auto result = disk().import_legacy_owned(c.owner, {legacy_op(1, "o1", "p1")}, files, "ATTACHMENT");
    if (c.imports) {
      ASSERT_TRUE(result.has_value()) << c.owner << ": " << result.error().message();
      // One operation and one file upload make two.
      EXPECT_EQ(result->queued, 2u) << c.owner;
    } else {
      EXPECT_EQ(refusal(result), "перенос принадлежит другой учётной записи") << c.owner;
      EXPECT_EQ(count("SELECT count(*) FROM ops"), 0) << c.owner;
    }
  }
}

}  // namespace
}  // namespace q7::sync::test

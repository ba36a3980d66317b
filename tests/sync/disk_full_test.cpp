// A full disk while opening: the store falls back to exclusive locking (no shared-memory file), then
// to a read-only opening, and a failure that a lack of space may explain opens read-only only when the
// free-space probe says space is low.
#include "faulty_vfs.h"
#include "store_fixture.h"
#include "sync/store/schema.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using store::Mode;
using store::OpenOptions;

// Each path gets the same answer, and an empty `free` stands for a probe that cannot tell. `asked`
// is captured as a raw pointer, so the counter must outlive the options.
OpenOptions probe_says(std::optional<std::uint64_t> free, int* asked = nullptr) {
  return OpenOptions{.free_space = [free, asked](const fs::path&) {
    if (asked) ++*asked;
    return free;
  }};
}

// Each test starts from a file that already holds one page, written before a test body switches a
// fault on. Members are destroyed in reverse order, so vfs_ goes before the folder.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "sync.db";
    auto store = open_store(path_);
    ASSERT_TRUE(store);
    put_all(*store, {entity("PAGE", "p1", Json{{"name", "Первая"}})});
  }
  // Puts the file back one schema step, so that opening it has to write.
  void step_back() {
    auto conn = raw_open(path_);
    raw_exec(conn, "DROP TABLE served; PRAGMA user_version=6");
  }
  Faults& faults() { return vfs_.faults(); }

  TempDir dir_;
  fs::path path_;
  FaultyVfs vfs_;
};

TEST_F(DiskFull, NoRoomForTheSharedMemoryFileOpensExclusive) {
  faults().shm_full = true;
  int asked = 0;
  // 1 << 40 bytes is 1 TiB, so the fallback rests on the failed shared-memory file and not on low
  // space.
  auto store = store::Store::open(path_, probe_says(std::uint64_t{1} << 40, &asked));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->mode(), Mode::Exclusive);
  EXPECT_FALSE((*store)->read_only());
  // Exclusive locking keeps other connections out of the file, so there is no second one for
  // reading.
  EXPECT_FALSE((*store)->has_reader());
  EXPECT_EQ(asked, 1);

  auto page = (*store)->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->has_value());
  EXPECT_TRUE((*store)->set_meta("k", "v").has_value());
  EXPECT_EQ((*store)->meta("k").value(), "v");
}

TEST_F(DiskFull, WhenExclusiveCannotWriteEitherTheFileOpensReadOnly) {
  // With a schema step pending, the exclusive opening has to write, and writes_full makes that
  // fail. Without the step it could find nothing to write and succeed.
  step_back();
  faults().shm_full = true;
  faults().writes_full = true;
  auto store = store::Store::open(path_, probe_says(std::uint64_t{1} << 40));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->mode(), Mode::ReadOnly);
  // Read-only here comes from the full disk, not from a file with a newer schema.
  EXPECT_FALSE((*store)->newer_schema());

  auto page = (*store)->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ((*page)->data["name"], "Первая");

  auto write = (*store)->set_meta("k", "v");
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().is<error::DiskFull>());
  // Both figures are zero although the probe reported 1 TiB: this refusal does not carry the
  // probe's answer.
  EXPECT_EQ(write.error().message(), "на диске не хватает места: нужно 0 байт, свободно 0");
  // Closes the store before the raw connection opens the same file.
  store->reset();

  faults().shm_full = false;
  faults().writes_full = false;
  auto conn = raw_open(path_);
  // Still 6: the failed attempts left no half-made schema step behind.
  EXPECT_EQ(raw_one<std::int64_t>(conn, "PRAGMA user_version"), 6);
}

TEST_F(DiskFull, CannotOpenWithLittleSpaceOpensReadOnlyWithoutTryingExclusive) {
  faults().refuse_read_write = true;
  // Zeroed so that openings made by SetUp do not count; the single one expected below is the
  // normal attempt, with no exclusive retry.
  faults().read_write_opens = 0;
  auto store = store::Store::open(path_, probe_says(8ull << 20));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->mode(), Mode::ReadOnly);
  EXPECT_EQ(faults().read_write_opens.load(), 1);
  auto page = (*store)->entities().entity("PAGE", "p1");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->has_value());
}

TEST_F(DiskFull, CannotOpenIsReturnedWhenSpaceIsNotLowOrUnknown) {
  faults().refuse_read_write = true;
  // 8 MiB counted as low in the test above, 100 MiB does not, and an unknown amount is treated
  // like enough space.
  for (auto free : {std::optional<std::uint64_t>(100ull << 20), std::optional<std::uint64_t>()}) {
    auto store = store::Store::open(path_, probe_says(free));
    ASSERT_FALSE(store.has_value());
    const auto* db = store.error().get<error::Db>();
    ASSERT_NE(db, nullptr) << store.error().message();
    EXPECT_EQ(db->error.code, SQLITE_CANTOPEN);
  }
}

TEST_F(DiskFull, WithNoFileThereIsNothingToOpenReadOnly) {
  faults().refuse_read_write = true;
  // Space is low, but neither the folder nor the file exists, so the read-only fallback has
  // nothing to read.
  auto store = store::Store::open(dir_ / "other" / "sync.db", probe_says(1ull << 20));
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().is<error::Db>());
}

TEST_F(DiskFull, WhenNothingOpensTheFirstErrorIsReturned) {
  step_back();
  faults().refuse_read_write = true;
  // The read-only opening is refused too: the file is not a database any more.
  scribble(path_, 0, 100, 'z');
  auto store = store::Store::open(path_, probe_says(1ull << 20));
  ASSERT_FALSE(store.has_value());
  const auto* db = store.error().get<error::Db>();
  ASSERT_NE(db, nullptr) << store.error().message();
  // The code is that of the refused read-write opening, not the one the overwritten header would
  // cause in the read-only attempt.
  EXPECT_EQ(db->error.code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace q7::sync::test

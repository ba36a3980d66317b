// A saved file on its way to the local store: the hashing writer and the snapshot compared with its base.
#include "docs/save_file.h"

#include "docs/constants.h"
#include "docs_fixture.h"
#include "kernel/digest.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "sync/store_fixture.h"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

using sync::test::TempDir;

// Bytes handed to a hashing writer in pieces of any size (written on the pool a block at a time) or
// read into its room (written where they were read) give the same file and digest, flushed behind the
// writes on the way; one writer takes its bytes one way only; a block the pool fails to write fails
// the writer and leaves no file at all.
TEST(HashingWriter, HandedAndInPlaceBytesGiveTheFileAndItsDigest) {
  TempDir dir;
  const std::string bytes = q7::test::pattern_bytes(0, kFlushBehindStep + kHashBlock + 12345);
  struct Case {
    std::string name;
    std::size_t piece;
    bool in_place;
  };
  const Case cases[] = {
      {"handed in one piece", bytes.size(), false},
      {"handed in odd pieces", 4093, false},
      {"handed a block at a time", kHashBlock, false},
      {"read in place, whole rooms", 0, true},
      {"read in place, odd pieces", 4093, true},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    names.push_back(fmt::format("f{}.bin", names.size()));
    const fs::path target = dir / names.back();
    auto writer = HashingWriter::open(target);
    ASSERT_TRUE(writer.has_value());
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t n = std::min(bytes.size() - at, c.piece == 0 ? bytes.size() : c.piece);
      if (c.in_place) {
        const std::span<char> room = writer->room();
        n = std::min(n, room.size());
        std::copy_n(bytes.data() + at, n, room.data());
        ASSERT_TRUE(writer->commit(n).has_value());
      } else {
        ASSERT_TRUE(writer->write(std::string_view(bytes).substr(at, n)).has_value());
      }
      at += n;
    }
    EXPECT_EQ(writer->size(), bytes.size());
    auto digest = writer->finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->sha256, kernel::sha256_hex(bytes));
    EXPECT_EQ(digest->size, bytes.size());
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_FALSE(writer->write("more").has_value()) << "a finished writer takes nothing";
  }

  {
    auto handed = HashingWriter::open(dir / "handed.bin");
    ASSERT_TRUE(handed.has_value());
    ASSERT_TRUE(handed->write("abc").has_value());
    handed->room()[0] = 'x';
    EXPECT_FALSE(handed->commit(1).has_value()) << "bytes in place after handed ones";
    auto in_place = HashingWriter::open(dir / "in_place.bin");
    ASSERT_TRUE(in_place.has_value());
    in_place->room()[0] = 'x';
    ASSERT_TRUE(in_place->commit(1).has_value());
    EXPECT_FALSE(in_place->write("abc").has_value()) << "handed bytes after ones in place";
  }

  // The file-size limit fails the pool's write of the first block (EFBIG).
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;
  bool failed = false;
  {
    auto writer = HashingWriter::open(dir / "cut.bin");
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 3 && !failed; ++i) failed = !writer->write(std::string_view(bytes).substr(0, kHashBlock));
    failed = failed || !writer->finish();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  }
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_TRUE(failed);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(dir.path()), names) << "no cut file, no temporary";
}

// A snapshot compared with its base on the way: one equal to the base leaves no file at all (it is
// dropped before its bytes were sent to the disk), any other is copied whole under its digest, a
// difference anywhere (first block, last byte, length) included.
TEST(Snapshot, AFileEqualToItsBaseLeavesNothingAndAnyOtherIsCopiedWhole) {
  TempDir dir;
  const std::string big = q7::test::pattern_bytes(0, 3 * kHashBlock + 12345);
  std::string first = big;
  first[3] ^= 1;
  std::string last = big;
  last.back() ^= 1;
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> base;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal", big, big, true},
      {"differs in the first block", first, big, false},
      {"differs in the last byte", last, big, false},
      {"the base is longer", big.substr(0, big.size() - 1), big, false},
      {"the base is shorter", big, big.substr(0, big.size() - 1), false},
      {"no base", big, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / fmt::format("c{}", &c - cases.data());
    write_file(folder / "file.bin", c.file);
    std::optional<fs::path> base;
    if (c.base) {
      base = folder / "base.bin";
      write_file(*base, *c.base);
    }
    auto got = snapshot(folder / "file.bin", folder / "out" / "snap.bin", base);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->same_as_base, c.same);
    EXPECT_EQ(got->digest.size, c.file.size());
    if (c.same) {
      EXPECT_TRUE(entries(folder / "out").empty());
    } else {
      EXPECT_EQ(entries(folder / "out"), std::vector<std::string>{"snap.bin"});
      EXPECT_EQ(read_file(folder / "out" / "snap.bin"), c.file);
      EXPECT_EQ(got->digest.sha256, kernel::sha256_hex(c.file));
    }
  }
}

}  // namespace
}  // namespace q7::docs::test

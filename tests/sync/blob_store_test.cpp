// The blob store: content-addressed files, streamed and whole-file stores (and the hashing behind
// their writes), damaged copies, resumable downloads, free-space refusals and collection (which must
// never take a file whose row is not committed yet).
#include "sync/blobs/blob_store.h"
#include "kernel/digest.h"
#include "store_fixture.h"
#include "sync/blobs/hash_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <cerrno>

namespace q7::sync::test {
namespace {

using blobs::Blob;
using blobs::BlobOptions;
using blobs::BlobStore;

constexpr std::string_view kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::uint64_t kMiB = 1024 * 1024;

void blob_store_write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's modification time two hours back, past the collection grace.
void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

class Blobs : public ::testing::Test {
 protected:
  BlobStore open(BlobOptions options = {}) {
    auto store = BlobStore::open(root_, std::move(options));
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return std::move(*store);
  }
  // A store whose free-space probe answers `free` (none: unreadable).
  BlobStore with_free(std::optional<std::uint64_t> free) {
    return open(BlobOptions{.free_space = [free](const fs::path&) { return free; }});
  }
  Blob put(std::string_view bytes) {
    auto blob = store_.put_bytes(bytes);
    EXPECT_TRUE(blob.has_value()) << blob.error().message();
    return blob ? std::move(*blob) : Blob{};
  }

  TempDir dir_;
  fs::path root_ = dir_ / "blobs";
  BlobStore store_ = open();
};

TEST_F(Blobs, OpenCreatesFoldersAndEmptiesTmp) {
  for (auto name : {"tmp", "partial"}) EXPECT_TRUE(fs::is_directory(root_ / name)) << name;
  blob_store_write_file(root_ / "tmp" / "left-over", "x");
  blob_store_write_file(root_ / "partial" / "a_1", "kept");
  auto again = open();
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
  EXPECT_EQ(names_in(root_ / "partial"), std::vector<std::string>{"a_1"});
}

// Bytes, a file, a stream and a writer fed in pieces all end as the same blob.
TEST_F(Blobs, EverySourceStoresTheSameBlob) {
  const fs::path source = dir_ / "source.txt";
  blob_store_write_file(source, "abc");
  struct Case {
    const char* name;
    std::function<blobs::Result<Blob>()> store;
  };
  const Case cases[] = {
      {"bytes", [&] { return store_.put_bytes("abc"); }},
      {"file", [&] { return store_.put_file(source); }},
      {"stream",
       [&] {
         std::string_view left = "abc";
         // One byte per read, so the store must keep reading until the source is empty.
         return store_.put_reader([&](std::span<char> buffer) -> blobs::Result<std::size_t> {
           if (left.empty() || buffer.empty()) return 0;
           buffer[0] = left.front();
           left.remove_prefix(1);
           return 1;
         });
       }},
      {"writer",
       [&]() -> blobs::Result<Blob> {
         auto writer = store_.writer();
         if (!writer) return std::unexpected(writer.error());
         for (auto piece : {"a", "", "bc"}) {
           if (auto ok = writer->write(std::string_view(piece)); !ok) return std::unexpected(ok.error());
         }
         // Bytes taken by `write` went to the pool's writes: bytes put in the room may not overtake them.
         if (writer->commit(0).has_value()) return std::unexpected(Error::from_io(std::make_error_code(std::errc::io_error)));
         return std::move(*writer).finish();
       }},
      {"writer, read into its room",
       [&]() -> blobs::Result<Blob> {
         auto writer = store_.writer();
         if (!writer) return std::unexpected(writer.error());
         for (std::string_view piece : {"a", "", "bc"}) {
           std::copy(piece.begin(), piece.end(), writer->room().begin());
           if (auto ok = writer->commit(piece.size()); !ok) return std::unexpected(ok.error());
         }
         // The other way round: once bytes were written from the room, `write` is refused.
         if (writer->write(std::string_view("x")).has_value()) return std::unexpected(Error::from_io(std::make_error_code(std::errc::io_error)));
         return std::move(*writer).finish();
       }},
  };
  for (const auto& c : cases) {
    auto blob = c.store();
    ASSERT_TRUE(blob.has_value()) << c.name << ": " << blob.error().message();
    EXPECT_EQ(blob->sha256, kAbcHash) << c.name;
    EXPECT_EQ(blob->size, 3u) << c.name;
    EXPECT_FALSE(blob->pin.empty()) << c.name;
  }
  EXPECT_EQ(names_in(root_ / "ba"), std::vector<std::string>{std::string(kAbcHash)});
  EXPECT_EQ(read_all(store_.path(kAbcHash)), "abc");
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
  EXPECT_EQ(read_all(source), "abc");  // a stored file is copied, not moved
}

TEST(HashBehind, BlocksReachTheDigestAndTheJobInOrderWhateverTheDepth) {
  std::string bytes(100'003, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
  struct Case {
    std::size_t block;
    std::size_t in_flight;
    std::size_t piece;  // the size of each `add`
    int fail_at_block;  // -1: the job never fails
    bool in_place = false;  // the bytes put into `room` and committed rather than added
    bool hashed = true;     // off: the blocks only go to the job
  };
  const Case cases[] = {
      {4096, 1, 1000, -1}, {4096, 4, 7, -1}, {1000, 8, 100'003, -1}, {65'536, 2, 333, -1}, {97, 3, 17, -1},
      {4096, 4, 5000, 3},  {1000, 1, 999, 0}, {4096, 2, 1000, -1, true}, {97, 3, 17, -1, true},
      {1000, 1, 100'003, -1, true}, {4096, 4, 5000, 3, true},
      {4096, 2, 1000, -1, false, false}, {97, 3, 17, -1, true, false}, {4096, 4, 5000, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.block << ", in flight " << c.in_flight << ", piece " << c.piece
                                      << ", failing block " << c.fail_at_block << ", in place " << c.in_place
                                      << ", hashed " << c.hashed);
    std::mutex mutex;
    std::string seen;
    std::vector<std::uint64_t> starts;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto job = [&](std::span<const char> block, std::uint64_t at) -> int {
      if (running.fetch_add(1) != 0) overlapped = true;
      int err = 0;
      {
        std::lock_guard lock(mutex);
        if (static_cast<int>(starts.size()) == c.fail_at_block) err = EIO;
        starts.push_back(at);
        seen.append(block.data(), block.size());
      }
      running.fetch_sub(1);
      return err;
    };
    blobs::HashBehind pipe(c.block, c.in_flight,
                           c.hashed ? blobs::HashBehind::Hashing::On : blobs::HashBehind::Hashing::Off);
    ASSERT_TRUE(pipe.hashing());
    int err = 0;
    for (std::size_t at = 0; at < bytes.size() && err == 0;) {
      std::size_t n = std::min(c.piece, bytes.size() - at);
      if (c.in_place) {
        // The room ends with the block: a piece longer than what is left of it goes in over two calls.
        const std::span<char> room = pipe.room();
        n = std::min(n, room.size());
        std::copy_n(bytes.data() + at, n, room.data());
        err = pipe.commit(n, job);
      } else {
        err = pipe.add(std::span<const char>(bytes.data() + at, n), job);
      }
      at += n;
    }
    if (err == 0) err = pipe.send_rest(job);
    const int waited = pipe.wait();
    if (c.fail_at_block >= 0) {
      // The failure comes back, from the call that sent a later block or from the wait.
      EXPECT_EQ(err != 0 ? err : waited, EIO);
      continue;
    }
    ASSERT_EQ(err, 0);
    ASSERT_EQ(waited, 0);
    EXPECT_FALSE(overlapped) << "a writer's jobs run one at a time";
    EXPECT_EQ(seen, bytes);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], i * c.block);
    const Blob blob = pipe.finish();
    EXPECT_EQ(blob.sha256, c.hashed ? kernel::sha256_hex(bytes) : std::string());
    EXPECT_EQ(blob.size, bytes.size());
  }
}

TEST_F(Blobs, SameContentTwiceIsOneFile) {
  auto first = put("same bytes");
  auto second = put("same bytes");
  EXPECT_EQ(first, second);
  EXPECT_EQ(names_in(root_ / first.sha256.substr(0, 2)), std::vector<std::string>{first.sha256});
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
}

TEST_F(Blobs, EmptySourceHasTheEmptyDigest) {
  auto blob = put("");
  EXPECT_EQ(blob.sha256, kEmptyHash);
  EXPECT_EQ(blob.size, 0u);
  EXPECT_TRUE(store_.has(kEmptyHash));
}

TEST_F(Blobs, DamagedCopyIsReplaced) {
  auto blob = put("abc");
  blob_store_write_file(store_.path(blob.sha256), "abX");
  auto again = put("abc");
  EXPECT_EQ(again, blob);
  EXPECT_EQ(read_all(store_.path(blob.sha256)), "abc");
  auto hashed = blobs::hash_file(store_.path(blob.sha256));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->sha256, kAbcHash);
}

TEST_F(Blobs, AbandonedWriterLeavesNothing) {
  {
    auto writer = store_.writer();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write(std::string_view("half")).has_value());
    EXPECT_EQ(names_in(root_ / "tmp").size(), 1u);
  }
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
}

TEST_F(Blobs, FailingSourceLeavesNothing) {
  // At once, and midway: after whole blocks were written and hashed and in the middle of one.
  for (const std::uint64_t fail_after : {std::uint64_t{0}, std::uint64_t{2 * blobs::kWriteBlock + 12'345}}) {
    SCOPED_TRACE(fail_after);
    std::uint64_t given = 0;
    auto blob = store_.put_reader([&](std::span<char> buffer) -> blobs::Result<std::size_t> {
      if (given >= fail_after) return std::unexpected(Error::from_io(std::make_error_code(std::errc::io_error)));
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), fail_after - given));
      std::fill_n(buffer.begin(), n, 'x');
      given += n;
      return n;
    });
    ASSERT_FALSE(blob.has_value());
    EXPECT_TRUE(blob.error().is<error::Io>());
    EXPECT_TRUE(names_in(root_ / "tmp").empty());
    std::vector<std::string> named;
    for (const auto& entry : fs::directory_iterator(root_)) {
      const auto name = entry.path().filename().string();
      if (name != "tmp" && name != "partial") named.push_back(name);
    }
    EXPECT_TRUE(named.empty()) << "no hash name for a half file";
  }
}

// A file longer than a few flushes behind its writes: every way of writing it flushes it while it is
// written (but the unflushed store, whose batch flushes later), and a flush that fails fails the store
// and leaves no file, under a hash name or in `tmp`.
TEST_F(Blobs, FlushesBehindTheWritesAndAFailedOneLeavesNothing) {
  std::string bytes(blobs::kFlushBehind + 12'345, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096 % 251);
  const std::string digest = kernel::sha256_hex(bytes);
  const fs::path source = dir_ / "long.bin";
  blob_store_write_file(source, bytes);
  struct Case {
    const char* name;
    bool flush_fails;
    std::function<blobs::Result<Blob>(const BlobStore&)> store;
    bool flushes_behind = true;
  };
  auto streamed = [&](const BlobStore& store) -> blobs::Result<Blob> {
    auto writer = store.writer();
    if (!writer) return std::unexpected(writer.error());
    // In 64 KiB pieces, as a network hands them.
    for (std::size_t at = 0; at < bytes.size(); at += 65'536) {
      if (auto ok = writer->write(std::string_view(bytes).substr(at, 65'536)); !ok) return std::unexpected(ok.error());
    }
    return std::move(*writer).finish();
  };
  auto file = [&](const BlobStore& store) { return store.put_file(source); };
  const Case cases[] = {
      {"streamed", false, streamed},
      {"streamed, failing flush", true, streamed},
      {"file", false, file},
      {"file, failing flush", true, file},
      {"file, unflushed", false, [&](const BlobStore& store) { return store.put_file_unflushed(source); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    std::atomic<int> flushes{0};
    const bool fails = c.flush_fails;
    BlobOptions options;
    options.flush_behind = [&flushes, fails](int fd) {
      ++flushes;
      if (fails) return EIO;
      return ::fdatasync(fd) == 0 ? 0 : errno;
    };
    auto store = open(std::move(options));
    auto blob = c.store(store);
    EXPECT_EQ(flushes.load() > 0, c.flushes_behind) << flushes.load();
    EXPECT_TRUE(names_in(root_ / "tmp").empty());
    if (c.flush_fails) {
      ASSERT_FALSE(blob.has_value());
      EXPECT_TRUE(blob.error().is<error::Io>()) << blob.error().message();
      EXPECT_EQ(names_in(root_), (std::vector<std::string>{"partial", "tmp"})) << "no hash name for an unflushed file";
      continue;
    }
    ASSERT_TRUE(blob.has_value()) << blob.error().message();
    EXPECT_EQ(blob->sha256, digest);
    EXPECT_EQ(blob->size, bytes.size());
    auto stored = blobs::hash_file(store.path(digest));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->sha256, digest);
  }
}

TEST_F(Blobs, HashTexts) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    std::string text;
    bool is_hash;
  };
  const Case cases[] = {{"", false},
                        {std::string(kAbcHash.substr(0, 63)), false},
                        {std::string(kAbcHash) + "0", false},
                        {std::string(kAbcHash.substr(0, 63)) + "g", false},
                        {"../../../../etc/passwd", false},
                        {std::string(kAbcHash), true},
                        {upper, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(blobs::is_hash(c.text), c.is_hash) << c.text;
    EXPECT_EQ(store_.path(c.text),
              c.is_hash ? root_ / c.text.substr(0, 2) / c.text : root_ / "tmp" / "invalid-hash")
        << c.text;
    EXPECT_FALSE(store_.has(c.text)) << c.text;
  }
  put("abc");
  EXPECT_TRUE(store_.has(kAbcHash));
  EXPECT_FALSE(store_.has(upper));  // the path keeps the case, and stored names are lower case
}

TEST_F(Blobs, WholeFileStoresNeedTheSizePlus64MiB) {
  const fs::path source = dir_ / "five.bin";
  blob_store_write_file(source, "12345");
  const std::uint64_t exact = 5 + 64 * kMiB;

  auto fits = with_free(exact);
  EXPECT_TRUE(fits.put_file(source).has_value());
  EXPECT_TRUE(fits.put_bytes("12345").has_value());

  auto tight = with_free(exact - 1);
  for (auto blob : {tight.put_file(source), tight.put_bytes("12345")}) {
    ASSERT_FALSE(blob.has_value());
    const auto* full = blob.error().get<error::DiskFull>();
    ASSERT_NE(full, nullptr) << blob.error().message();
    EXPECT_EQ(full->need, 5u);  // the margin is not part of the need
    EXPECT_EQ(full->free, exact - 1);
  }
  EXPECT_TRUE(names_in(root_ / "tmp").empty());

  // Space that cannot be read refuses nothing.
  auto unknown = with_free(std::nullopt);
  EXPECT_EQ(unknown.free_space(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(unknown.put_file(source).has_value());
  EXPECT_TRUE(unknown.append_partial("k@1", 0, std::string_view("x")).has_value());
}

TEST_F(Blobs, DownloadChunksNeedTheChunkPlusOneGiB) {
  const std::uint64_t exact = 3 + 1024 * kMiB;
  EXPECT_TRUE(with_free(exact).append_partial("k@1", 0, std::string_view("abc")).has_value());
  auto refused = with_free(exact - 1).append_partial("k@1", 3, std::string_view("def"));
  ASSERT_FALSE(refused.has_value());
  const auto* full = refused.error().get<error::DiskFull>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->need, 3u);
  EXPECT_EQ(full->free, exact - 1);
  EXPECT_EQ(store_.partial_len("k@1"), 3u);  // the refused chunk wrote nothing
}

TEST_F(Blobs, PartialDownloadResumesAndFinishes) {
  const std::string key = "att-1@7";
  EXPECT_EQ(store_.partial_len(key), 0u);
  ASSERT_TRUE(store_.append_partial(key, 0, std::string_view("ab")).has_value());
  // An interrupted attempt wrote past the point that was confirmed; resuming there cuts it off.
  ASSERT_TRUE(store_.append_partial(key, 2, std::string_view("cJUNK")).has_value());
  ASSERT_TRUE(store_.append_partial(key, 3, std::string_view("")).has_value());
  EXPECT_EQ(store_.partial_len(key), 3u);
  EXPECT_EQ(store_.partial_path(key), root_ / "partial" / "att-1_7");

  auto blob = store_.finish_partial(key, std::string(kAbcHash));
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_EQ(blob->sha256, kAbcHash);
  EXPECT_EQ(blob->size, 3u);
  EXPECT_FALSE(blob->pin.empty());
  EXPECT_TRUE(store_.has(kAbcHash));
  EXPECT_FALSE(fs::exists(store_.partial_path(key)));
  EXPECT_EQ(store_.partial_len(key), 0u);
}

TEST_F(Blobs, AppendOffsets) {
  ASSERT_TRUE(store_.append_partial("k@1", 0, std::string_view("old content")).has_value());
  ASSERT_TRUE(store_.append_partial("k@1", 0, std::string_view("new")).has_value());
  EXPECT_EQ(read_all(store_.partial_path("k@1")), "new");
  // A gap beyond the end reads as zero bytes.
  ASSERT_TRUE(store_.append_partial("k@1", 5, std::string_view("z")).has_value());
  EXPECT_EQ(read_all(store_.partial_path("k@1")), std::string("new\0\0z", 6));
}

TEST_F(Blobs, FinishPartialChecksTheExpectedHash) {
  // No partial file and no expected hash: the empty content.
  auto empty = store_.finish_partial("none@1", std::nullopt);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->sha256, kEmptyHash);

  // Letter case of the expected hash does not matter.
  ASSERT_TRUE(store_.append_partial("a@1", 0, std::string_view("abc")).has_value());
  std::string upper(kAbcHash);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(store_.finish_partial("a@1", upper).has_value());

  // A different hash: the download is refused and starts over from 0.
  ASSERT_TRUE(store_.append_partial("b@1", 0, std::string_view("abd")).has_value());
  auto bad = store_.finish_partial("b@1", kAbcHash);
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(bad.error().is<error::BadRequest>());
  EXPECT_TRUE(bad.error().message().starts_with(
      fmt::format("неверный запрос: скачанный файл повреждён: ждали {}, получили ", kAbcHash)))
      << bad.error().message();
  EXPECT_EQ(store_.partial_len("b@1"), 0u);
  EXPECT_FALSE(fs::exists(store_.partial_path("b@1")));
}

TEST_F(Blobs, PartialKeysAndIds) {
  EXPECT_EQ(store_.partial_path("a@1"), store_.partial_path("a_1"));
  EXPECT_EQ(store_.partial_path("x/../y.z@лат"), root_ / "partial" / "x____y_z____");
  EXPECT_EQ(blobs::safe_name("Ab-9_.@/ё"), "Ab-9_____");  // one "_" per character, ё included

  for (auto key : {"a@1", "a@2", "a_b@1", "ab@1"}) {
    ASSERT_TRUE(store_.append_partial(key, 0, std::string_view("1234")).has_value()) << key;
  }
  EXPECT_EQ(store_.partial_ids(), (std::unordered_set<std::string>{"a", "ab"}));

  // Partial files of id a_b begin with "a_" too, and go with a's.
  EXPECT_EQ(store_.drop_partials_except("a", "a@2"), 8u);
  EXPECT_EQ(names_in(root_ / "partial"), (std::vector<std::string>{"a_2", "ab_1"}));

  store_.drop_partial("a@2");
  store_.drop_partial("never@1");
  EXPECT_EQ(names_in(root_ / "partial"), (std::vector<std::string>{"ab_1"}));
}

TEST_F(Blobs, CollectionKeepsLiveFilesAndLeavesOtherFoldersAlone) {
  auto live = put("live");
  auto dead = put("dead");
  const std::uint64_t dead_size = dead.size;
  for (const auto& blob : {live, dead}) age(store_.path(blob.sha256));
  live.pin = {};
  dead = {};
  blob_store_write_file(root_ / "tmp" / "in-progress", "t");
  blob_store_write_file(root_ / "partial" / "a_1", "p");
  blob_store_write_file(root_ / "loose-file", "r");
  fs::create_directories(root_ / "abc");
  blob_store_write_file(root_ / "abc" / "other", "o");

  auto freed = store_.gc({live.sha256});
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_EQ(*freed, dead_size);
  EXPECT_TRUE(store_.has(live.sha256));
  for (auto path : {root_ / "tmp" / "in-progress", root_ / "partial" / "a_1", root_ / "loose-file",
                    root_ / "abc" / "other"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // An empty live set takes every old, unpinned blob.
  freed = store_.gc({});
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(*freed, live.size);
  EXPECT_FALSE(store_.has(live.sha256));
}

// A blob is stored before the row that names it commits. A collection in between must not take it:
// the write holds a pin while it runs, and a young file is spared even without one.
TEST_F(Blobs, CollectionSparesWritesInProgress) {
  auto blob = put("just saved");
  const auto file = store_.path(blob.sha256);

  // Pinned, although old: spared.
  age(file);
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_TRUE(fs::exists(file));

  // Another store opened on the same folder (spelled differently) sees the same pins.
  auto other = BlobStore::open(root_ / "");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->gc({}).has_value());
  EXPECT_TRUE(fs::exists(file));

  // Pin dropped, but young: spared.
  blob = {};
  fs::last_write_time(file, fs::file_time_type::clock::now());
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_TRUE(fs::exists(file));

  // Neither: collected.
  age(file);
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_FALSE(fs::exists(file));
}

// Storing content that is already there (perhaps long unreferenced) pins and renews that file, so
// the write that wanted it does not lose it to a collection before it commits.
TEST_F(Blobs, StoringPresentContentRenewsIt) {
  auto old = put("shared");
  old.pin = {};
  age(store_.path(old.sha256));
  auto again = put("shared");
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_TRUE(store_.has(again.sha256));
  again = {};
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_TRUE(store_.has(old.sha256));  // still young after the renewal
}

TEST_F(Blobs, PinsFromConcurrentWritesOfOneContent) {
  std::vector<Blob> held(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : held) {
      threads.emplace_back([&] {
        auto blob = store_.put_bytes("racing");
        ASSERT_TRUE(blob.has_value()) << blob.error().message();
        slot = std::move(*blob);
      });
    }
  }
  const auto file = store_.path(held.front().sha256);
  EXPECT_EQ(read_all(file), "racing");
  EXPECT_TRUE(names_in(root_ / "tmp").empty());
  age(file);
  held.resize(1);  // one write still holds its pin
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_TRUE(fs::exists(file));
  held.clear();
  ASSERT_TRUE(store_.gc({}).has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Blobs, HashFileReportsMissingFiles) {
  auto missing = blobs::hash_file(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<error::Io>());
  EXPECT_FALSE(store_.put_file(dir_ / "missing").has_value());
}

}  // namespace
}  // namespace q7::sync::test

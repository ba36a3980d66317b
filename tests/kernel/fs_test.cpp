/*
 * Checks the file helpers on a real temporary folder: durable writes and copies, folder creation
 * and flushing, descriptor ownership, exact reads, and moving a damaged database aside. Failures
 * are provoked through the system itself, with a file-size limit, a pipe, a folder in the target's
 * place or a path that does not exist. After a failed write or copy onto an existing target, the
 * tests read the old content again and list the folder, so a changed target or a forgotten
 * temporary shows up. The size limit and the signal handler belong to the whole process, so they
 * are put back before the result is checked.
 */
#include "kernel/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace q7::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::path(::testing::TempDir()) / "q7-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Directory order is unspecified, so the names are sorted for comparison. Names that start with
  // a dot are listed too, so a hidden temporary would show. Subfolders are not entered.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // result compares directly with a mode such as 0600.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  stdfs::path dir_;
};

TEST_F(FsTest, WriteDurableReplacesContentAndSetsMode) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_durable(target, "first"));
  EXPECT_EQ(read_file(target).value(), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // A 1 MiB text replaces five bytes, and later an empty text replaces the 1 MiB. Content that was
  // appended or laid over the old bytes would be noticed in one of the two.
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(write_durable(target, big, 0640));
  EXPECT_EQ(read_file(target).value(), big);
  EXPECT_EQ(mode_of(target), 0640u);  // set exactly, whatever the umask

  ASSERT_TRUE(write_durable(target, ""));
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporary left behind
}

TEST_F(FsTest, FailedRenameLeavesTargetAndNoTemporary) {
  // The target is a folder that is not empty: the rename over it fails after the data was written.
  const auto target = dir_ / "busy";
  ASSERT_TRUE(ensure_dir(target));
  ASSERT_TRUE(write_durable(target / "inner", "old"));
  auto r = write_durable(target, "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // A temporary left beside the target would appear here as a second name.
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
  EXPECT_EQ(read_file(target / "inner").value(), "old");
}

TEST_F(FsTest, WriteFailingHalfWayLeavesOldContentWhole) {
  const auto target = dir_ / "data.bin";
  const std::string old(1000, 'o');
  ASSERT_TRUE(write_durable(target, old));

  // Let the process write at most 4 KiB per file: the new content fails in the middle of its write.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with an error that can be checked.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_durable(target, std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // A failed ASSERT returns at once, so the checks wait until the limit and the handler are
  // restored.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_file(target).value(), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"data.bin"});
}

TEST_F(FsTest, CopyDurableStreamsTheWholeFileOverTheTarget) {
  // Larger than the copy's buffer, and not a multiple of it.
  std::string content;
  // The running numbers make each stretch of the text different, so a block that was dropped,
  // repeated or swapped changes the content. A constant fill would hide a swap.
  for (int i = 0; content.size() < 700'000; ++i) content += std::to_string(i) + ',';
  ASSERT_TRUE(write_durable(dir_ / "src", content));
  ASSERT_TRUE(write_durable(dir_ / "dst", "old"));
  auto n = copy_durable(dir_ / "src", dir_ / "dst", 0640);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, content.size());
  EXPECT_EQ(read_file(dir_ / "dst").value(), content);
  EXPECT_EQ(mode_of(dir_ / "dst"), 0640u);

  ASSERT_TRUE(write_durable(dir_ / "empty", ""));
  // An empty source is a valid copy of 0 bytes and still replaces the longer target. Without a
  // mode argument the result has 0600, not the 0640 the target had before.
  ASSERT_EQ(copy_durable(dir_ / "empty", dir_ / "dst"), 0u);
  EXPECT_EQ(read_file(dir_ / "dst").value(), "");
  EXPECT_EQ(mode_of(dir_ / "dst"), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"dst", "empty", "src"})) << "no temporary left behind";
}

// A copy that fails leaves the target "old" in "out" as it was and nothing beside it.
class FailedCopyTest : public FsTest {
 protected:
  // The base has to run first, because in() and out() are built from dir_. Sources live apart from
  // targets, so a listing of out() shows just what a copy left there.
  void SetUp() override {
    FsTest::SetUp();
    ASSERT_TRUE(ensure_dir(in()));
    ASSERT_TRUE(ensure_dir(out()));
    ASSERT_TRUE(ensure_dir(out() / "busy"));
    ASSERT_TRUE(write_durable(out() / "busy" / "inner", "inner"));
  }
  stdfs::path in() const { return dir_ / "in"; }
  stdfs::path out() const { return dir_ / "out"; }

  // Writes "target" anew, so that each case starts from the same state, then makes one copy that
  // must fail with the given code. Both "target" and "busy/inner" are checked whichever path was
  // the destination. A fatal check returns from this helper only, so the caller's remaining cases
  // still run.
  void expect_refused(const char* what, const stdfs::path& from, const stdfs::path& to, std::error_code code,
                      bool limit_file_size = false) {
    ASSERT_TRUE(write_durable(out() / "target", "old"));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Set and restored whether or not the limit is lowered, which keeps the clean-up free of
    // conditions.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    if (limit_file_size) {
      struct rlimit small = saved;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto r = copy_durable(from, to);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, code) << what << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty()) << what;
    EXPECT_EQ(read_file(out() / "target").value(), "old") << what;
    EXPECT_EQ(read_file(out() / "busy" / "inner").value(), "inner") << what;
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(out())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"busy", "target"})) << what << ": nothing half-written is left";
  }
};

TEST_F(FailedCopyTest, SourceOrTargetThatCannotBeUsed) {
  ASSERT_TRUE(write_durable(in() / "big", std::string(64 * 1024, 'b')));
  ASSERT_TRUE(ensure_dir(in() / "folder"));
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((in() / "pipe").c_str(), 0600), 0);
  const auto errc = [](std::errc e) { return std::make_error_code(e); };
  struct Case {
    const char* what;
    stdfs::path from;
    stdfs::path to;
    std::error_code code;
    bool limit_file_size = false;
  };
  const Case cases[] = {
      {"missing source", in() / "absent", out() / "target", errc(std::errc::no_such_file_or_directory)},
      {"source is a folder", in() / "folder", out() / "target", errc(std::errc::is_a_directory)},
      {"source is a pipe (refused, not waited on)", in() / "pipe", out() / "target", errc(std::errc::invalid_argument)},
      {"target's folder missing", in() / "big", out() / "no" / "target", errc(std::errc::no_such_file_or_directory)},
      // The rename over it fails after every byte was written and flushed.
      {"target is a folder that is not empty", in() / "big", out() / "busy", errc(std::errc::is_a_directory)},
      {"write fails half-way", in() / "big", out() / "target", errc(std::errc::file_too_large), true},
  };
  for (const Case& c : cases) expect_refused(c.what, c.from, c.to, c.code, c.limit_file_size);
}

TEST_F(FailedCopyTest, SourceThatEndsBeforeItsSize) {
  // The kernel gives this file a size of 4096 bytes and reads only a few of them: a source that ends
  // before its size, as a file cut while it is copied does.
  const stdfs::path cut_short = "/sys/devices/system/cpu/online";
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the size comparison, so ec has to
  // be tested as well, and after the call that sets it.
  if (stdfs::file_size(cut_short, ec) <= 64 || ec) GTEST_SKIP() << cut_short << " is not there here";
  expect_refused("source ends before its size", cut_short, out() / "target", short_file_error());
}

TEST_F(FsTest, MissingFolderIsAnError) {
  // write_durable does not create the folders on the way; that is left to ensure_dir.
  auto r = write_durable(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  auto rd = read_file(dir_ / "absent");
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().is_not_found());
}

TEST_F(FsTest, EnsureDirCreatesAncestorsAndRefusesFiles) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(deep, 0700));
  EXPECT_TRUE(stdfs::is_directory(deep));
  // The mode applies to the ancestors created on the way, not just to the last folder.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  ASSERT_TRUE(ensure_dir(deep));  // already there
  ASSERT_TRUE(write_durable(dir_ / "f", "x"));
  auto r = ensure_dir(dir_ / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::not_a_directory);
  // Here the file stands in an ancestor's place, so the folder below it cannot be made either.
  EXPECT_FALSE(ensure_dir(dir_ / "f" / "sub"));
}

TEST_F(FsTest, FreeSpaceAndFolderFlush) {
  auto free = free_space(dir_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(fsync_dir(dir_));
  EXPECT_FALSE(fsync_dir(dir_ / "absent"));
  EXPECT_FALSE(free_space(dir_ / "absent"));
}

TEST_F(FsTest, UniqueFdOwnsOneDescriptor) {
  // Asks the kernel whether the number is in use, without touching the file behind it.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open((dir_ / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // The source of a move must give up the descriptor. Otherwise two destructors would close the
    // same number, and the second could hit a file opened in between.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(c.close(), 0);
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(c.close(), 0) << "a second close does nothing";
  }
  EXPECT_FALSE(is_open(raw));

  int kept = ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(UniqueFd(kept).release(), kept); }
  // The temporary UniqueFd is already destroyed here, so release must have detached the descriptor
  // from it.
  EXPECT_TRUE(is_open(kept)) << "released descriptors stay open";
  ::close(kept);
}

TEST_F(FsTest, PreadExactReadsTheWholeRangeOrSaysWhy) {
  ASSERT_TRUE(write_durable(dir_ / "f", "hello world"));
  UniqueFd fd(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::string five(5, '\0');
  // "hello world" has 11 bytes; five from offset 6 are bytes 6 to 10, "world".
  ASSERT_TRUE(pread_exact(fd.get(), five, 6));
  EXPECT_EQ(five, "world");
  std::string none;
  EXPECT_TRUE(pread_exact(fd.get(), none, 100)) << "an empty range needs no bytes";

  std::string past(5, '\0');
  // Five bytes from offset 8 would need bytes 8 to 12, but the file ends after byte 10. The three
  // that exist are not reported as success.
  auto short_read = pread_exact(fd.get(), past, 8);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), short_file_error());
  EXPECT_FALSE(short_read.error().message().empty());

  // An error from the system comes through as itself and is not mistaken for a short file.
  auto closed = pread_exact(-1, five, 0);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST_F(FsTest, MovingADamagedDatabaseAsideTakesFreeNamesOnly) {
  const auto db = dir_ / "x.db";
  const std::int64_t stamp = 1'704'164'645'006;  // 2024-01-02T03:04:05.006Z
  // The suffix is the stamp in UTC, cut to whole seconds, so two moves within one second ask for
  // the same name.
  const std::string first = db.native() + ".bitaya-20240102-030405Z";
  auto put = [](const std::string& p, std::string_view text) { ASSERT_TRUE(write_durable(p, text)); };

  put(db, "main");
  put(db.native() + "-wal", "wal");
  put(db.native() + "-shm", "shm");
  auto moved = move_damaged_aside(db, stamp);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->native(), first);
  EXPECT_EQ(read_file(first), "main");
  EXPECT_EQ(read_file(first + "-wal"), "wal");
  EXPECT_EQ(read_file(first + "-shm"), "shm");
  // symlink_status looks at the name itself and does not follow it, so even a dangling link left
  // there would count as existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(db)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(db.native() + "-wal")));

  // Names held by anything, a dangling link or a lone log file, are passed over and left alone.
  stdfs::create_symlink(dir_ / "nowhere", first + "-2");
  stdfs::create_symlink(dir_ / "nowhere", first + "-3-wal");
  put(first + "-4-shm", "someone else's");
  put(db, "second");
  // The plain name is taken by the first move, -2 by a link, -3 by its -wal name and -4 by its
  // -shm name. So -5 is the first whose three names are all free. The database has no -wal or -shm
  // file this time, and the move must succeed without them.
  moved = move_damaged_aside(db, stamp);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->native(), first + "-5");
  EXPECT_EQ(read_file(first + "-5"), "second");
  EXPECT_TRUE(stdfs::is_symlink(first + "-2"));
  EXPECT_TRUE(stdfs::is_symlink(first + "-3-wal"));
  EXPECT_EQ(read_file(first + "-4-shm"), "someone else's");
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere")) << "nothing was written through a link";

  auto missing = move_damaged_aside(dir_ / "nothing.db", stamp);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace q7::kernel::fs

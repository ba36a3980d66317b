/*
 * Checks on real files, locks and sockets that a data folder is made private, that only one holder
 * at a time can have it, and that loopback ports are picked or refused as expected. The folder
 * tests share a fixture that gives each one an empty temporary folder and a known umask, because
 * hardening changes the umask of the whole process. The socket tests have no fixture: those
 * needing a taken port let the system choose one, then hold its listener while the call under test
 * runs.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would show its own mode and not its target's. A missing path
// gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests running at the same time out of each other's
    // folders.
    tmp_ = fs::temp_directory_path() /
           ("q7-datadir-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // With 022, new files start readable by others, so a private mode can only come from the code
    // under test. The old value is kept for TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
  mode_t old_umask_ = 022;
};

TEST_F(DataDir, HardeningTakesGroupAndOtherBitsOff) {
  fs::path dir = tmp_ / "data";
  fs::create_directories(dir / "logs" / "nested");
  std::ofstream(dir / "desktop.db") << "x";
  std::ofstream(dir / "desktop.db-wal") << "x";
  std::ofstream(dir / "other.txt") << "x";
  std::ofstream(dir / "logs" / "a.log") << "x";
  std::ofstream(tmp_ / "outside.log") << "x";
  fs::create_symlink(tmp_ / "outside.log", dir / "logs" / "link.log");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "desktop.db").c_str(), 0644);
  ::chmod((dir / "desktop.db-wal").c_str(), 0640);
  ::chmod((dir / "other.txt").c_str(), 0644);
  ::chmod((dir / "logs").c_str(), 0755);
  ::chmod((dir / "logs" / "a.log").c_str(), 0644);
  ::chmod((dir / "logs" / "nested").c_str(), 0755);
  ::chmod((tmp_ / "outside.log").c_str(), 0644);

  ASSERT_TRUE(q7::desktop::harden_data_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "desktop.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "desktop.db-wal"), 0600u);
  EXPECT_EQ(mode_of(dir / "other.txt"), 0644u) << "only the accounts database files are tightened";
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir / "logs" / "a.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "logs" / "nested"), 0755u) << "no recursion";
  EXPECT_EQ(mode_of(tmp_ / "outside.log"), 0644u) << "a link in the log folder is not followed";
  // The umask can only be read by setting it: this call returns what hardening left and puts 022
  // back.
  EXPECT_EQ(::umask(022), 077u) << "the process umask stays 077";
}

TEST_F(DataDir, DatabaseThatIsASymbolicLinkIsLeftAlone) {
  fs::path dir = tmp_ / "data";
  fs::create_directories(dir);
  std::ofstream(tmp_ / "real.db") << "x";
  ::chmod((tmp_ / "real.db").c_str(), 0644);
  // Had the link been followed, its target would have gone from 0644 to 0600.
  fs::create_symlink(tmp_ / "real.db", dir / "desktop.db");
  ASSERT_TRUE(q7::desktop::harden_data_dir(dir).has_value());
  EXPECT_EQ(mode_of(tmp_ / "real.db"), 0644u);
}

TEST_F(DataDir, CreatesMissingParentsPrivately) {
  // None of the three levels exists yet. Under umask 022 a plain mkdir with 0777 would leave them
  // 0755.
  fs::path dir = tmp_ / "a" / "b" / "data";
  ASSERT_TRUE(q7::desktop::harden_data_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
}

TEST_F(DataDir, FolderThatCannotBeCreatedIsAnError) {
  // A regular file as the parent makes creation fail even for root, which permission bits would
  // not.
  std::ofstream(tmp_ / "file") << "x";
  auto r = q7::desktop::harden_data_dir(tmp_ / "file" / "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
}

TEST_F(DataDir, LockIsExclusiveAndWaitsBeforeGivingUp) {
  auto first = q7::desktop::lock_data_dir(tmp_);
  ASSERT_TRUE(first.has_value());

  auto started = std::chrono::steady_clock::now();
  // The second attempt comes from the same process, so the lock must belong to the open
  // descriptor, not to the process. With 0s allowed, 0.9 s still counts as 0 whole seconds; only
  // at 1 s is the limit exceeded.
  auto second = q7::desktop::lock_data_dir(tmp_, {20ms, 0s});
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "прежняя программа Q7 ещё работает с этой папкой данных");
  EXPECT_GE(waited, 1s) << "gives up only after more whole seconds than allowed have passed";

  // Once the holder is gone the lock is free again.
  *first = q7::desktop::UniqueFd();
  auto third = q7::desktop::lock_data_dir(tmp_, {20ms, 0s});
  EXPECT_TRUE(third.has_value());
  EXPECT_TRUE(fs::exists(tmp_ / "q7-desktop.lock")) << "the lock file is never deleted";
}

TEST_F(DataDir, LockTakenOverWhenTheHolderLetsGoWhileWaiting) {
  auto first = q7::desktop::lock_data_dir(tmp_);
  ASSERT_TRUE(first.has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    *first = q7::desktop::UniqueFd();
  });
  auto second = q7::desktop::lock_data_dir(tmp_, {20ms, 5s});
  // Joined before any check, since destroying a running thread object would end the process.
  release.join();
  EXPECT_TRUE(second.has_value());
}

TEST(AddrUnusable, KnowsTheErrorsOfAHostWithoutIPv6) {
  for (int e : {EADDRNOTAVAIL, EAFNOSUPPORT, EPROTONOSUPPORT, ENOSYS, EOPNOTSUPP}) {
    EXPECT_TRUE(q7::desktop::addr_unusable({e, std::generic_category()})) << e;
    EXPECT_TRUE(q7::desktop::addr_unusable({e, std::system_category()})) << e;
  }
  for (int e : {EADDRINUSE, EACCES, EPERM, EINVAL, 35, 43, 47, 49, 78, 102}) {
    // Error numbers differ between systems, so a plain number that equals one of the accepted
    // errors here is skipped.
    if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == ENOSYS || e == EOPNOTSUPP)
      continue;
    EXPECT_FALSE(q7::desktop::addr_unusable({e, std::generic_category()})) << e;
  }
}

TEST(BindLoopback, PortZeroGivesTheSystemsChoiceOnBothFamilies) {
  auto l = q7::desktop::bind_loopback(0, 18080);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  EXPECT_NE(l->port, 0);
  EXPECT_EQ(q7::desktop::bound_port(l->v4.fd.get()), l->port);
  // IPv6 may be absent, but when present it must share the IPv4 port.
  if (l->v6) {
    EXPECT_EQ(q7::desktop::bound_port(l->v6->fd.get()), l->port);
  }
}

TEST(BindLoopback, RangeSkipsTakenPortsAndReportsTheLastError) {
  auto first = q7::desktop::bind_one(false, 0);
  ASSERT_TRUE(first.has_value());
  std::uint16_t start = *q7::desktop::bound_port(first->fd.get());
  // Keeps start + 10 within 16 bits, so the whole range exists.
  if (start > 65500) GTEST_SKIP() << "port too close to the end";
  auto next = q7::desktop::bind_loopback(std::nullopt, start);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->port, start);
  EXPECT_LT(next->port, start + 10);

  // Take every port of the range that is still free: then none is left.
  std::vector<q7::desktop::Listener> held;
  // The range is ten ports: for start 40000, 40000 to 40009. The first is held by `first` and
  // another by `next`, so a bind that fails here just means the port is already taken.
  for (unsigned p = start + 1; p < start + 10u; ++p) {
    if (auto l = q7::desktop::bind_one(false, static_cast<std::uint16_t>(p))) held.push_back(std::move(*l));
  }
  auto none = q7::desktop::bind_loopback(std::nullopt, start);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, std::error_code(EADDRINUSE, std::generic_category()));
  EXPECT_NE(none.error().message.find("(os error 98)"), std::string::npos) << none.error().message;
}

TEST(BindLoopback, NoPortLeftAtTheEndOfTheRange) {
  auto none = q7::desktop::bind_loopback(std::nullopt, 65535);
  ASSERT_FALSE(none.has_value());
  // The exact text has no system error number, unlike the answer for a range whose ports are all
  // taken.
  EXPECT_EQ(none.error().message, "нет свободного порта");
}

TEST(BindLoopback, PortTakenOnIPv6AloneFailsTheStart) {
  auto v6 = q7::desktop::bind_one(true, 0);
  if (!v6) GTEST_SKIP() << "no IPv6 on this machine";
  std::uint16_t port = *q7::desktop::bound_port(v6->fd.get());
  // IPv4 may still be free on this port, but that is not enough: a taken IPv6 port is not treated
  // like a host without IPv6.
  auto l = q7::desktop::bind_loopback(port, 18080);
  ASSERT_FALSE(l.has_value()) << "no other port is tried once [::1] refuses";
  EXPECT_EQ(l.error().code, std::error_code(EADDRINUSE, std::generic_category()));
}

}  // namespace

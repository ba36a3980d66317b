// The Linux stand-in for the keychain.
#include "session/keychain_file.h"
#include "kernel/json.h"
#include "session_fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace q7::session::secrets {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Takes one item through its whole life. The writes are strict: add refuses an item that is there,
// modify and remove refuse one that is not, so a caller who wants "set whatever the state" has to
// combine them itself.
TEST(FileKeychain, ItemsBehaveLikeGenericPasswords) {
  TempDir dir;
  FileKeychain kc(dir / "kc");
  EXPECT_TRUE(kc.find("svc", "acc").error().not_found());
  EXPECT_TRUE(kc.modify("svc", "acc", "x").error().not_found());
  EXPECT_TRUE(kc.remove("svc", "acc").error().not_found());
  EXPECT_FALSE(fs::exists(kc.file()));  // nothing was written for those

  ASSERT_TRUE(kc.add("svc", "acc", "one"));
  // The refused add must leave the stored value alone, which is why the next read still expects
  // "one".
  EXPECT_TRUE(kc.add("svc", "acc", "two").error().duplicate());
  EXPECT_EQ(kc.find("svc", "acc"), "one");
  ASSERT_TRUE(kc.modify("svc", "acc", "two"));
  EXPECT_EQ(kc.find("svc", "acc"), "two");
  // Service and account are matched together: getting only one of the two right finds nothing.
  EXPECT_TRUE(kc.find("svc", "other").error().not_found());
  EXPECT_TRUE(kc.find("other", "acc").error().not_found());
  ASSERT_TRUE(kc.remove("svc", "acc"));
  EXPECT_TRUE(kc.find("svc", "acc").error().not_found());
}

// Two objects over one folder stand for two independent users of it. Neither may work from a
// private copy: b's write has to keep the item a added, and a has to see b's item without being
// reopened.
TEST(FileKeychain, OnePrivateFileSharedByEveryone) {
  TempDir dir;
  FileKeychain a(dir / "kc");
  FileKeychain b(dir / "kc");
  ASSERT_TRUE(a.add("Q7/111111111111", "s#access", "t1"));
  ASSERT_TRUE(b.add("Q7/222222222222", "s#access", "t2"));
  EXPECT_EQ(a.find("Q7/222222222222", "s#access"), "t2");
  // Only the owner may read or write the file, and only the owner may enter the folder that holds
  // it.
  EXPECT_EQ(test::mode_of(a.file()), 0600u);
  EXPECT_EQ(test::mode_of(dir / "kc"), 0700u);
  // Reads the raw file to pin the layout on disk: an object of services, each an object from
  // account to secret. The comparison is between parsed values, so spacing does not matter.
  auto doc = kernel::json::parse(test::read_file(a.file()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, kernel::json::Json::parse(
                      R"({"Q7/111111111111":{"s#access":"t1"},"Q7/222222222222":{"s#access":"t2"}})"));
}

// Damage has to look different from absence. If find answered "not found" here, a caller could
// take the user for signed out and write a fresh item over secrets that might still be recovered
// by hand.
TEST(FileKeychain, DamagedFileIsNeverOverwritten) {
  TempDir dir;
  FileKeychain kc(dir / "kc");
  // No add has run yet, so the test makes the folder itself before planting the broken file in it.
  fs::create_directories(dir / "kc");
  test::write_file(kc.file(), "{broken");
  auto found = kc.find("svc", "acc");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, KeychainError::Kind::Failed);
  auto added = kc.add("svc", "acc", "v");
  ASSERT_FALSE(added.has_value());
  // The write is Refused while the read above is Failed: the two kinds tell a caller which half of
  // the work could not be done.
  EXPECT_EQ(added.error().kind, KeychainError::Kind::Refused);
  EXPECT_EQ(test::read_file(kc.file()), "{broken");
}

// Two programs adding items to the one keychain at the same moment: every item of both arrives, each
// program reads back what it wrote while the other writes, and the file stays whole.
TEST(FileKeychain, TwoProcessesWritingAtOnceLoseNothing) {
  TempDir dir;
  // Each writer adds 60 items, so 120 must be there at the end; an update lost between the
  // processes shows up as a smaller count.
  constexpr int kItems = 60;
  // The writer's number is part of the account, as in "s0#5" and "s1#5", so the children never add
  // the same item and a duplicate error cannot explain a failed add.
  const auto account = [](int writer, int i) { return "s" + std::to_string(writer) + "#" + std::to_string(i); };
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code only: no gtest assertions across the fork.
      FileKeychain kc(dir / "kc");
      int failures = 0;
      for (int i = 0; i < kItems; ++i) {
        const auto value = "t" + std::to_string(i);
        if (!kc.add("Q7/shared", account(writer, i), value)) ++failures;
        // This read can fall in the middle of the other process's write. An error and a wrong
        // value both compare unequal to the expected text, so either counts as a failure.
        if (kc.find("Q7/shared", account(writer, i)) != value) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the file is examined, otherwise the count below would
  // race with their last writes.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, hence the order of the two checks; a
    // child killed by a signal fails at the first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failed add or read";
  }

  FileKeychain kc(dir / "kc");
  auto doc = kernel::json::parse(test::read_file(kc.file()));
  ASSERT_TRUE(doc.has_value()) << "the file no longer parses";
  ASSERT_TRUE(doc->contains("Q7/shared"));
  EXPECT_EQ((*doc)["Q7/shared"].size(), static_cast<std::size_t>(2 * kItems));
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(kc.find("Q7/shared", account(writer, i)), "t" + std::to_string(i));
  }
}

TEST(FileKeychain, InjectedFailures) {
  TempDir dir;
  FileKeychain kc(dir / "kc");
  ASSERT_TRUE(kc.add("svc", "acc", "v"));
  kc.set_refuse_writes(true);
  // All three calls run while the list is being built, before the loop body checks any of them.
  // They cover an absent item and a present one, and each must be refused with a message.
  for (auto r : {kc.add("svc", "new", "v"), kc.modify("svc", "acc", "w"), kc.remove("svc", "acc")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KeychainError::Kind::Refused);
    EXPECT_FALSE(r.error().message.empty());
  }
  // Refusing writes leaves reads working, and the value is still "v": neither the modify to "w"
  // nor the remove got through.
  EXPECT_EQ(kc.find("svc", "acc"), "v");
  kc.set_fail_reads(true);
  EXPECT_EQ(kc.find("svc", "acc").error().kind, KeychainError::Kind::Failed);
}

TEST(FileKeychain, FolderComesFromTheEnvironment) {
  // An empty optional leaves the variable unset, while "" sets it to nothing; the table needs both
  // to show that they are treated alike.
  struct Case {
    std::optional<std::string> dir, xdg, home;
    std::string expect;
  };
  // The keychain's own variable wins and is used as it stands. Next comes XDG_DATA_HOME with
  // q7-keychain appended, but only if it is absolute: "relative" is passed over and the result is
  // /h/.local/share/q7-keychain.
  const std::vector<Case> cases = {
      {"/k", "/x", "/h", "/k"},
      {"", "/x", "/h", "/x/q7-keychain"},
      {std::nullopt, "/x", "/h", "/x/q7-keychain"},
      {std::nullopt, "relative", "/h", "/h/.local/share/q7-keychain"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/q7-keychain"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("Q7_KEYCHAIN_DIR", c.dir), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(FileKeychain::folder_from_env(), fs::path(c.expect));
  }
}

TEST(FileKeychain, FailuresCanBeAskedForThroughTheEnvironment) {
  TempDir dir;
  // This variable outlives the three blocks below, so each from_env opens the same folder and only
  // the failure switch differs.
  ScopedEnv d("Q7_KEYCHAIN_DIR", (dir / "kc").string());
  {
    ScopedEnv f("Q7_KEYCHAIN_FAIL", "write");
    auto kc = FileKeychain::from_env();
    EXPECT_EQ(kc->folder(), dir / "kc");
    EXPECT_EQ(kc->add("s", "a", "v").error().kind, KeychainError::Kind::Refused);
    // "Not found" proves two things: reads still work when only writes fail, and the refused add
    // left nothing behind.
    EXPECT_TRUE(kc->find("s", "a").error().not_found());
  }
  {
    // The switch takes a list, and the space after the comma must not hide the second word.
    ScopedEnv f("Q7_KEYCHAIN_FAIL", "read, write");
    auto kc = FileKeychain::from_env();
    EXPECT_EQ(kc->find("s", "a").error().kind, KeychainError::Kind::Failed);
    EXPECT_EQ(kc->add("s", "a", "v").error().kind, KeychainError::Kind::Refused);
  }
  {
    ScopedEnv f("Q7_KEYCHAIN_FAIL", std::nullopt);
    // The same item was refused twice above; had either add reached the disk, this one would fail
    // as a duplicate.
    EXPECT_TRUE(FileKeychain::from_env()->add("s", "a", "v"));
  }
}

}  // namespace
}  // namespace q7::session::secrets

/*
 * Checks that new ids are distinct version 4 UUIDs in lower case with hyphens, and that the reader
 * turns the accepted spellings into that same form and refuses near misses. A death test covers a
 * thread that makes an id and ends only after the process has begun to exit; an exit handler wakes
 * and joins it.
 */
#include "kernel/uuid.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace q7::kernel {
namespace {

// A thread that leaves only while the process exits, as a detached thread of the blocking pool can.
struct LateLeaver {
  std::mutex mutex;
  std::condition_variable told;
  bool go = false;
  std::thread thread;
};
LateLeaver& late_leaver() {
  // Never deleted, so no destructor runs on it during exit while the thread may still wait. The
  // static pointer keeps it reachable, so a leak check does not count it.
  static LateLeaver* const leaver = new LateLeaver;
  return *leaver;
}

TEST(UuidDeathTest, AThreadThatMadeIdsAndLeavesDuringExitLeavesNothingBehind) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters because the block starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sanitizer build checks for leaks at exit and fails the process when it finds one: what OpenSSL
  // keeps for the thread must still be handed back when the thread leaves after the exit began.
  EXPECT_EXIT(
      {
        LateLeaver& l = late_leaver();
        std::atexit([] {
          // Exit handlers run in reverse order of registration. This one is registered before the
          // thread makes its id, so any handlers that work registers run first and the thread
          // leaves after them.
          LateLeaver& late = late_leaver();
          {
            std::lock_guard lock(late.mutex);
            late.go = true;
          }
          late.told.notify_all();
          late.thread.join();
        });
        std::promise<std::string> made;
        std::future<std::string> id = made.get_future();
        l.thread = std::thread([&made] {
          // The reference to `made` stays valid because `std::exit` does not unwind the block that
          // holds it.
          made.set_value(new_uuid_v4());
          LateLeaver& late = late_leaver();
          std::unique_lock lock(late.mutex);
          late.told.wait(lock, [&] { return late.go; });
        });
        std::exit(id.get().size() == 36 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadingTheFormsClientsWrite) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // `canonical` has a d where version 4 has a 4, so the reader takes other versions too. The
  // misplaced hyphen keeps the length at 36, so checking the length alone would not refuse it.
  const std::vector<Case> cases = {
      {canonical, canonical},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", canonical},
      {"6f9619ff8b86d011b42d00c04fc964ff", canonical},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", canonical},
      {"{6f9619ff8b86d011b42d00c04fc964ff}", canonical},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"6f9619ff-8b86-d011-b42d-00c04fc964f", std::nullopt},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fff", std::nullopt},
      {"6f9619ff-8b86-d011-b42d_00c04fc964ff", std::nullopt},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", std::nullopt},
      {"6f9619ff8-b86-d011-b42d-00c04fc964ff", std::nullopt},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt},
      {" 6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_uuid(c.text), c.want) << c.text;
  const std::string fresh = new_uuid_v4();
  EXPECT_EQ(parse_uuid(fresh), fresh);
}

}  // namespace
}  // namespace q7::kernel

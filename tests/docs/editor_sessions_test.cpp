// Editor sessions and their file "sessions.json": what loads, what is written, and a file that
// cannot be read for a while.
#include "docs/editor_sessions.h"

#include "docs_fixture.h"
#include "sync/store_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <fstream>

namespace q7::docs::test {
namespace {

using sync::test::TempDir;

constexpr std::string_view kStoreA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kStoreB = "00000000-0000-4000-8000-00000000000b";

EditorSession session(std::string_view id, std::string path) {
  EditorSession s;
  s.attachment_id = std::string(id);
  s.path = path;
  s.opened_at = "2024-01-02T03:04:05Z";
  return s;
}

TEST(SessionsFile, WhatLoadsAndWhatGivesNoSessions) {
  struct Case {
    std::string name;
    std::string text;
    bool array;                    // false: the file is not an array at all
    std::vector<std::string> ids;  // the sessions read
    std::size_t skipped;           // elements that did not read, skipped alone
  };
  const std::string a = std::string(kStoreA);
  const std::string b = std::string(kStoreB);
  const std::string good_b = R"({"attachmentId":")" + b + R"(","path":"/b","openedAt":"t"})";
  const std::vector<Case> cases = {
      {"empty array", "[]", true, {}, 0},
      {"object", R"({"attachmentId":")" + a + R"(","path":"/p","openedAt":"t"})", false, {}, 0},
      {"truncated", R"([{"attachmentId":")" + a + R"(","path":"/p","openedAt":"t"})", false, {}, 0},
      {"trailing bytes", R"([{"attachmentId":")" + a + R"(","path":"/p","openedAt":"t"}] x)", false, {}, 0},
      {"no openedAt", R"([{"attachmentId":")" + a + R"(","path":"/p"}])", true, {}, 1},
      {"id not a UUID", R"([{"attachmentId":"abc","path":"/p","openedAt":"t"}])", true, {}, 1},
      {"wrong type", R"([{"attachmentId":")" + a + R"(","path":"/p","openedAt":"t","baseVersion":"7"}])", true, {}, 1},
      {"one bad element among good ones",
       "[" + good_b + R"(,{"attachmentId":")" + a + R"(","path":"/p"},7,)" + good_b + "]", true, {b}, 2},
      {"required keys only", R"([{"openedAt":"t","path":"/p","attachmentId":")" + a + R"("}])", true, {a}, 0},
      {"nulls and unknown keys",
       R"([{"attachmentId":")" + a +
           R"(","serverUrl":null,"path":"/p","openedAt":"t","baseVersion":null,"saved":null,"releasedAt":null,"x":1}])",
       true, {a}, 0},
      {"two sessions", "[" + good_b + R"(,{"attachmentId":")" + a + R"(","path":"/a","openedAt":"t"}])", true, {a, b}, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_sessions(c.text);
    ASSERT_EQ(parsed.has_value(), c.array) << c.name;
    if (!parsed) continue;
    std::vector<std::string> ids;
    for (const auto& [id, s] : parsed->sessions) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(parsed->skipped, c.skipped) << c.name;
  }
}

TEST(SessionsFile, SessionsOutsideTheirOwnCheckoutFolderAreRefused) {
  TempDir dir;
  const fs::path checkouts = dir / "checkouts";
  const fs::path own = checkouts / std::string(kStoreA);
  const fs::path other = checkouts / "00000000-0000-4000-8000-00000000000b";
  fs::create_directories(own);
  fs::create_directories(other);
  fs::create_symlink(dir.path(), own / "link");
  fs::create_symlink(other, own / "to-other");
  {
    std::ofstream(other / "b.docx") << "theirs";
  }
  fs::create_symlink(other / "b.docx", own / "b.docx");
  struct Case {
    std::string name;
    fs::path path;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"inside", own / "a.docx", true},
      {"beside the folder", dir / "a.docx", false},
      {"out through ..", own / ".." / ".." / "a.docx", false},
      {"out through a link", own / "link" / "a.docx", false},
      {"the folder itself", own, false},
      {"relative", fs::path("checkouts") / std::string(kStoreA) / "a.docx", false},
      {"another attachment's file", other / "b.docx", false},
      {"another attachment's file through ..", own / ".." / other.filename() / "b.docx", false},
      {"another attachment's folder through a link", own / "to-other" / "b.docx", false},
      {"a link to another attachment's file", own / "b.docx", false},
      {"the checkouts folder", checkouts / "a.docx", false},
  };
  for (const Case& c : cases) {
    EditorSession s = session(kStoreA, c.path.string());
    auto text = sessions_text({s});
    ASSERT_TRUE(text.has_value());
    auto parsed = parse_sessions(*text, checkouts);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->sessions.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(path_within(own, c.path), c.kept) << c.name;
  }
}

TEST(SessionsFile, TheLaterOfTwoSessionsOfOneIdWins) {
  const std::string a(kStoreA);
  auto parsed = parse_sessions(R"([{"attachmentId":")" + a + R"(","path":"/first","openedAt":"t"},)" +
                               R"({"attachmentId":")" + a + R"(","path":"/second","openedAt":"t"}])");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->sessions.size(), 1u);
  EXPECT_EQ(parsed->sessions.at(a).path, "/second");
}

TEST(SessionsFile, NullAndAbsentKeysAndKeyOrderAsWritten) {
  EditorSession bare = session(kStoreB, "/x/b.docx");
  EditorSession full = session(kStoreA, "/x/a.docx");
  full.server_url = "https://node.example";
  full.base_version = -3;
  full.saved = Fingerprint{12, 1700000000123};
  full.released_at = 99;
  full.account = "https://node.example#u1";
  auto text = sessions_text({full, bare});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"attachmentId\": \"00000000-0000-4000-8000-00000000000a\",\n"
            "    \"serverUrl\": \"https://node.example\",\n"
            "    \"path\": \"/x/a.docx\",\n"
            "    \"openedAt\": \"2024-01-02T03:04:05Z\",\n"
            "    \"baseVersion\": -3,\n"
            "    \"saved\": {\n"
            "      \"size\": 12,\n"
            "      \"mtime_ms\": 1700000000123\n"
            "    },\n"
            "    \"releasedAt\": 99,\n"
            "    \"account\": \"https://node.example#u1\"\n"
            "  },\n"
            "  {\n"
            "    \"attachmentId\": \"00000000-0000-4000-8000-00000000000b\",\n"
            "    \"serverUrl\": null,\n"
            "    \"path\": \"/x/b.docx\",\n"
            "    \"openedAt\": \"2024-01-02T03:04:05Z\",\n"
            "    \"baseVersion\": null,\n"
            "    \"saved\": null\n"
            "  }\n"
            "]");
  // Read back, both are what was written.
  auto back = parse_sessions(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sessions.at(std::string(kStoreA)), full);
  EXPECT_EQ(back->sessions.at(std::string(kStoreB)), bare);
  EXPECT_EQ(*sessions_text({}), "[]");
}

TEST(SessionsStore, ChangesReachTheFileAndSurviveALoad) {
  TempDir dir;
  const fs::path file = dir / "docs" / "sessions.json";
  Sessions sessions = Sessions::load(file);
  EXPECT_TRUE(sessions.all().empty());
  ASSERT_TRUE(sessions.put(session(kStoreB, "/b")).has_value());
  ASSERT_TRUE(sessions.put(session(kStoreA, "/a")).has_value());
  auto removed = sessions.remove(kStoreB);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ((*removed)->path, "/b");
  // An unknown id writes nothing.
  fs::remove(file);
  EXPECT_FALSE(sessions.remove(kStoreB)->has_value());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(sessions.put(session(kStoreA, "/a2")).has_value());

  Sessions again = Sessions::load(file);
  auto all = again.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/a2");
  EXPECT_EQ(again.get(kStoreA)->path, "/a2");
  EXPECT_EQ(entries(dir / "docs"), std::vector<std::string>{"sessions.json"});
}

// A session written in two steps: the staged text reaches the file only when published, a staged
// text that another change overtook is not used (the list is written anew), and one dropped leaves
// the file as it was and no temporary file.
TEST(SessionsStore, AStagedSessionReachesTheFileOnlyWhenPublishedAndNeverOverAnotherChange) {
  struct Case {
    std::string name;
    bool other_change_between;
    bool publish;
    std::vector<std::string> paths_on_disk;
  };
  const std::vector<Case> cases = {
      {"published", false, true, {"/a2", "/b"}},
      {"another change came in between", true, true, {"/a2", "/b2"}},
      {"dropped", false, false, {"/a", "/b"}},
      {"dropped after another change", true, false, {"/a", "/b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "docs" / "sessions.json";
    Sessions sessions = Sessions::load(file);
    ASSERT_TRUE(sessions.put(session(kStoreA, "/a")).has_value());
    ASSERT_TRUE(sessions.put(session(kStoreB, "/b")).has_value());
    {
      Sessions::Staged staged = sessions.stage(session(kStoreA, "/a2"));
      // Staged is not yet said: memory and the file still hold the old session.
      EXPECT_EQ(sessions.get(kStoreA)->path, "/a");
      EXPECT_EQ(Sessions::load(file).get(kStoreA)->path, "/a");
      if (c.other_change_between) {
        ASSERT_TRUE(sessions.put(session(kStoreB, "/b2")).has_value());
      }
      if (c.publish) {
        ASSERT_TRUE(sessions.publish(std::move(staged)).has_value());
      }
    }
    Sessions again = Sessions::load(file);
    std::vector<std::string> paths;
    for (const EditorSession& s : again.all()) paths.push_back(s.path.string());
    EXPECT_EQ(paths, c.paths_on_disk);
    std::vector<std::string> in_memory;
    for (const EditorSession& s : sessions.all()) in_memory.push_back(s.path.string());
    EXPECT_EQ(in_memory, c.paths_on_disk);
    EXPECT_EQ(entries(dir / "docs"), std::vector<std::string>{"sessions.json"});
  }
}

TEST(SessionsStore, APathThatIsNotUtf8IsKeptInMemoryButNotWritten) {
  TempDir dir;
  const fs::path file = dir / "sessions.json";
  Sessions sessions = Sessions::load(file);
  ASSERT_TRUE(sessions.put(session(kStoreA, "/a")).has_value());
  const std::string before = read_file(file);
  auto put = sessions.put(session(kStoreB, std::string("/b\xff")));
  EXPECT_FALSE(put.has_value());
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(sessions.all().size(), 2u);
}

// A sessions' file that is there but cannot be read is not "no sessions": nothing is written over
// it (neither a change nor a staged save), the refusal says why, and the sessions stay in memory.
TEST(SessionsStore, AFileThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> still_there;
  };
  auto a_link_to = [](fs::path target) {
    return [target](const fs::path& file) { fs::create_symlink(target, file); };
  };
  auto the_link_to = [](fs::path target) {
    return [target](const fs::path& file) {
      std::error_code ec;
      return fs::is_symlink(fs::symlink_status(file, ec)) && fs::read_symlink(file, ec) == target;
    };
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       [](const fs::path& file) { return fs::is_directory(file / "inside"); }},
      {"a link to itself", a_link_to("sessions.json"), the_link_to("sessions.json")},
      // Every read of the process's memory at address 0 fails with an I/O error.
      {"a link to a file whose reads fail", a_link_to("/proc/self/mem"), the_link_to("/proc/self/mem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    c.make(file);
    Sessions sessions = Sessions::load(file);
    EXPECT_TRUE(sessions.all().empty());

    auto put = sessions.put(session(kStoreA, "/a"));
    ASSERT_FALSE(put.has_value());
    EXPECT_NE(put.error().message.find("sessions.json не прочитан"), std::string::npos) << put.error().message;
    EXPECT_EQ(sessions.get(kStoreA)->path, "/a") << "kept in memory";
    EXPECT_FALSE(sessions.publish(sessions.stage(session(kStoreB, "/b"))).has_value());
    EXPECT_EQ(sessions.all().size(), 2u);
    EXPECT_FALSE(sessions.remove(kStoreB).has_value());

    EXPECT_TRUE(c.still_there(file));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sessions.json"}) << "no copy, no temporary file";
  }
}

// A read that fails for a while costs none of the saved sessions: the file is read again before
// each operation, its sessions are listed once it reads, and the next write keeps them beside the
// new one, a save staged while it did not read included. Broken either when the program starts (no
// file descriptor left) or until someone mends it (a link to itself, put back by the saved file).
TEST(SessionsStore, AFileThatFailedToReadForAWhileKeepsItsSessions) {
  struct Case {
    std::string name;
    bool out_of_descriptors;  // else a link to itself until mended
    bool staged;              // the new session as a staged save, else a change
    bool staged_while_broken;
  };
  const std::vector<Case> cases = {
      {"out of descriptors at start, then a change", true, false, false},
      {"out of descriptors at start, then a staged save", true, true, false},
      {"a broken link mended, then a change", false, false, false},
      {"a save staged while the link was broken, published once mended", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    const fs::path aside = dir / "saved";
    ASSERT_TRUE(Sessions::load(aside).put(session(kStoreA, "/a")).has_value());
    std::optional<Sessions> sessions;
    if (c.out_of_descriptors) {
      fs::rename(aside, file);
      // The lowest free descriptor becomes the limit: the load's open fails with EMFILE.
      int lowest = ::dup(0);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      rlimit saved{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit none_left = saved;
      none_left.rlim_cur = static_cast<rlim_t>(lowest);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
      sessions.emplace(Sessions::load(file));
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    } else {
      fs::create_symlink("sessions.json", file);
      sessions.emplace(Sessions::load(file));
      EXPECT_TRUE(sessions->all().empty()) << "the read failed";
    }
    std::optional<Sessions::Staged> staged;
    if (c.staged_while_broken) staged.emplace(sessions->stage(session(kStoreB, "/b")));
    if (!c.out_of_descriptors) {
      fs::remove(file);
      fs::rename(aside, file);
    }
    EXPECT_EQ(sessions->get(kStoreA)->path, "/a") << "listed once it reads";

    if (c.staged) {
      if (!staged) staged.emplace(sessions->stage(session(kStoreB, "/b")));
      ASSERT_TRUE(sessions->publish(std::move(*staged)).has_value());
    } else {
      ASSERT_TRUE(sessions->put(session(kStoreB, "/b")).has_value());
    }
    staged.reset();
    std::vector<std::string> on_disk;
    for (const EditorSession& s : Sessions::load(file).all()) on_disk.push_back(s.path.string());
    EXPECT_EQ(on_disk, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(sessions->all().size(), 2u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sessions.json"});
  }
}

// A session removed while the file could not be read stays removed once it reads: the file's copy
// of it is never taken back in, whether the file reads again inside the removal's own write (which
// then succeeds and writes the file without it) or only later (the removal's write failed, and the
// next write leaves it out).
TEST(SessionsStore, ARemovedSessionNeverComesBackFromTheFile) {
  for (const bool mended_before_removal : {true, false}) {
    SCOPED_TRACE(mended_before_removal ? "read again inside the removal" : "read again after the removal");
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    const fs::path aside = dir / "saved";
    {
      Sessions saved = Sessions::load(aside);
      ASSERT_TRUE(saved.put(session(kStoreA, "/a-in-the-file")).has_value());
      ASSERT_TRUE(saved.put(session(kStoreB, "/b")).has_value());
    }
    fs::create_symlink("sessions.json", file);
    Sessions sessions = Sessions::load(file);
    ASSERT_FALSE(sessions.put(session(kStoreA, "/a")).has_value()) << "the file does not read";
    const auto mend = [&] {
      fs::remove(file);
      fs::rename(aside, file);
    };

    if (mended_before_removal) mend();
    auto removed = sessions.remove(kStoreA);
    EXPECT_EQ(removed.has_value(), mended_before_removal);
    if (removed) {
      EXPECT_EQ((*removed)->path, "/a");
    }
    if (!mended_before_removal) {
      mend();
      EXPECT_EQ(sessions.all().size(), 1u) << "the file's sessions are listed once it reads";
      ASSERT_TRUE(sessions.put(session(kStoreB, "/b2")).has_value());
    }

    EXPECT_FALSE(sessions.get(kStoreA).has_value());
    std::vector<std::string> on_disk;
    for (const EditorSession& s : Sessions::load(file).all()) on_disk.push_back(s.path.string());
    EXPECT_EQ(on_disk, std::vector<std::string>{mended_before_removal ? "/b" : "/b2"});
  }
}

TEST(SessionsStore, UnsavedChangesFollowTheFile) {
  TempDir dir;
  EditorSession s = session(kStoreA, (dir / "a.docx").string());
  EXPECT_FALSE(s.has_unsaved_changes());  // no file
  write_file(s.path, "v1");
  EXPECT_TRUE(s.has_unsaved_changes());  // never saved
  s.saved = fingerprint(s.path);
  EXPECT_FALSE(s.has_unsaved_changes());
  write_file(s.path, "v22");
  EXPECT_TRUE(s.has_unsaved_changes());
  fs::remove(s.path);
  fs::create_directory(s.path);
  EXPECT_FALSE(s.has_unsaved_changes());  // not a regular file
  EXPECT_FALSE(fingerprint(s.path).has_value());
}

}  // namespace
}  // namespace q7::docs::test

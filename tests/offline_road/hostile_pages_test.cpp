// The real program against a window sending hostile bodies and a node serving hostile pages: bodies
// nested a million levels deep, feed pages the engine cannot read, a page far longer than the client's
// bound. The program refuses or sets aside what it cannot read, says so, and keeps answering its
// liveness route, before and after a restart, with memory that does not follow the page's size.
#include "offline_road/road.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

std::string deep_array(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

void expect_alive(Instance& run, std::string_view after) {
  auto live = run.try_call("GET", "/desktop/health/live", {}, "");
  ASSERT_TRUE(live.has_value()) << "the program is gone after " << after;
  EXPECT_EQ(live->status, 200) << after;
  EXPECT_TRUE(run.program().running()) << after;
}

std::optional<std::string> pull_error(Instance& run) {
  auto status = run.shell("GET", "/desktop/sync/status");
  auto parsed = json::parse(status.body);
  if (!parsed) return std::nullopt;
  const Json* engine = json::get_object(*parsed, "status");
  auto text = engine ? json::get_str(*engine, "last_error") : std::nullopt;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Asks for a round now and waits until the sync status reports an error holding `part`.
bool reports(Instance& run, std::string_view part) {
  return eventually([&] {
    if (auto e = pull_error(run); e && e->find(part) != std::string::npos) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  });
}

std::optional<std::string> stored_cursor(Instance& run) {
  auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
  if (!store) return std::nullopt;
  return (*store)->meta("cursor").value_or(std::nullopt);
}

// Peak resident memory of the process so far, in bytes.
std::uint64_t peak_memory(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

const std::string kDeep = deep_array(1'000'000);

struct DeepBody {
  std::string method;
  std::string target;
  bool shell = false;  // sent as the shell, else as the window
  std::size_t levels = 1'000'000;  // fewer where the route takes only small bodies
};

TEST(Hostile, BodiesNestedAMillionDeepAreRefusedOnlineAndOffline) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::vector<DeepBody> online = {
      {"POST", "/v1/login", true},
      {"POST", "/desktop/system/online-state", true, 10'000},
      {"PATCH", "/v1/project/task/" + seed::task_id(1)},
      {"PUT", "/v1/forms/" + std::string(seed::kForm)},
  };
  for (const auto& c : online) {
    const std::string headers = c.shell ? shell_header() : "Cookie: " + world.cookie + "\r\n";
    const std::string body = c.levels == 1'000'000 ? kDeep : deep_array(c.levels);
    auto answer = run.try_call(c.method, c.target, body, headers + "Content-Type: application/json\r\n");
    ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, 400) << c.method << " " << c.target << " " << answer->body.substr(0, 300);
    expect_alive(run, c.method + " " + c.target);
  }

  run.node_away();
  const std::vector<DeepBody> offline = {
      {"PATCH", "/v1/project/task/" + seed::task_id(1)},
      {"PATCH", "/v1/pages/" + std::string(seed::kPage)},
      {"PATCH", "/v1/folders/f2"},
      {"POST", "/v1/folders"},
      {"POST", "/v1/comments"},
      {"POST", "/v1/project/task/list/smart"},
  };
  for (const auto& c : offline) {
    auto answer = run.try_call(c.method, c.target, kDeep,
                               "Cookie: " + world.cookie + "\r\nContent-Type: application/json\r\n");
    ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, 400) << c.method << " " << c.target << " " << answer->body.substr(0, 300);
    expect_alive(run, c.method + " " + c.target);
  }
  EXPECT_TRUE(run.ops().empty()) << "nothing unreadable was queued";
  run.node_back();
  run.stop();
}

TEST(Hostile, ANodeAnswerNestedAMillionDeepIsAnErrorNotACrash) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::string target = "/v1/project/task/" + seed::task_id(2);
  world.node.script(SimScript{"GET", target, SimResponse::json(200, kDeep)});
  auto answer = run.call("GET", target);
  EXPECT_EQ(answer.status, 502) << answer.body.substr(0, 300);
  expect_alive(run, "a forwarded answer");
  // The kept answer of the earlier online read is still there for the offline road.
  run.node_away();
  auto offline = run.call("GET", target);
  EXPECT_EQ(offline.status, 200) << offline.body.substr(0, 300);
  run.node_back();
  run.stop();
}

// A feed record whose data nests a million levels deep, as an object or as JSON text: the record is
// set aside with its error, the record beside it in the same page is applied, and the cursor passes
// both, so the feed is not held up at this start or the next.
TEST(Hostile, AFeedRecordWhoseDataNestsTooDeepIsSetAsideAndTheCursorPassesIt) {
  World& world = World::get();
  for (const bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "data as JSON text" : "data as an object");
    const std::string deep_id = as_text ? "deep-text" : "deep-object";
    const std::string beside_id = deep_id + "-beside";
    Instance run = Instance::copy(deep_id);
    // The hostile page is scripted before the program starts: a program already running could read the
    // two records from the node's own feed first, between the puts and the script.
    world.sync.put("PAGE", deep_id, Json{{"title", "t"}});
    const std::int64_t deep_seq = world.sync.now_seq();
    world.sync.put("PAGE", beside_id, Json{{"title", "рядом"}});
    const std::int64_t beside_seq = world.sync.now_seq();
    const std::string data = as_text ? json::dump(Json(kDeep)) : kDeep;
    const std::string page = fmt::format(
        R"({{"changes":[{{"seq":{},"entityType":"PAGE","entityId":"{}","data":{}}},)"
        R"({{"seq":{},"entityType":"PAGE","entityId":"{}","data":{{"title":"рядом"}}}}],"nowSeq":{}}})",
        deep_seq, deep_id, data, beside_seq, beside_id, beside_seq);
    world.sync.serve_page("/v1/sync/changes", page);
    run.launch();
    ASSERT_TRUE(eventually([&] {
      if (stored_cursor(run) == std::to_string(beside_seq)) return true;
      run.shell("POST", "/local/manualSync");
      return false;
    }));
    expect_alive(run, "the record");
    EXPECT_FALSE(run.entity("PAGE", deep_id).has_value());
    EXPECT_TRUE(run.entity("PAGE", beside_id).has_value());
    EXPECT_TRUE(run.program().wait_stderr(
        [](const std::string& line) { return line.find("запись ленты не читается") != std::string::npos; }, 10s)
                    .has_value());
    EXPECT_FALSE(pull_error(run).has_value()) << pull_error(run).value_or("");
    run.kill();
    run.launch();
    expect_alive(run, "a restart");
    EXPECT_TRUE(eventually([&] { return stored_cursor(run) == std::to_string(beside_seq); }));
    EXPECT_FALSE(pull_error(run).has_value()) << pull_error(run).value_or("");
    world.node.clear_scripts();
    world.sync.remove("PAGE", deep_id);
    world.sync.remove("PAGE", beside_id);
    run.stop();
  }
}

struct ListlessPage {
  std::string path;
  std::string body;
  std::string says;
};

// A 2xx page without its list is the node's error: a first sync does not end with nothing, and the
// feed's cursor does not move past records it never received. Once the node serves real pages again,
// the round goes through.
TEST(Hostile, APageWithoutItsListIsTheNodesErrorAndMovesNoCursor) {
  World& world = World::get();
  const std::string feed = "в ответе узла нет списка записей ленты (changes)";
  const std::string snapshot = "в ответе узла нет списка элементов снимка (items, content, data или results)";
  const std::vector<ListlessPage> pages = {
      {"/v1/sync/changes", R"({"changes":{}})", feed},
      {"/v1/sync/changes", R"({"error":"maintenance","nowSeq":999999})", feed},
      {"/v1/sync/full", R"({"items":"nope"})", snapshot},
      {"/v1/sync/full", R"({"error":"maintenance"})", snapshot},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path + " " + p.body);
    Instance run = Instance::copy();
    const bool first_sync = p.path == "/v1/sync/full";
    // Without its store the account starts with a first sync.
    if (first_sync) fs::remove_all(run.account_folder());
    const auto cursor = first_sync ? std::nullopt : stored_cursor(run);
    world.sync.serve_page(p.path, p.body, 1000);
    run.launch();
    EXPECT_TRUE(reports(run, p.says)) << pull_error(run).value_or("<none>");
    EXPECT_EQ(stored_cursor(run), cursor);
    world.node.clear_scripts();
    const std::string now = std::to_string(world.sync.now_seq());
    EXPECT_TRUE(eventually([&] {
      if (stored_cursor(run) == now) return true;
      run.shell("POST", "/local/manualSync");
      return false;
    }));
    run.stop();
  }
}

TEST(Hostile, AGigabytePageIsRefusedPastTheBoundWithFlatMemory) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.extra_env["Q7_TEST_NODE_PAGE_LIMIT"] = std::to_string(1024 * 1024);
  // The sanitizer keeps freed memory aside (256 MB by default), which would count here as held; a
  // build without it ignores the setting.
  const char* asan = std::getenv("ASAN_OPTIONS");
  run.extra_env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
  run.launch();
  // The copy first catches up with what earlier tests changed on the node.
  const std::string cursor = std::to_string(world.sync.now_seq());
  ASSERT_TRUE(eventually([&] {
    if (stored_cursor(run) == cursor) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  }));
  const std::uint64_t before = peak_memory(run.program().pid());
  world.sync.serve_huge_page("/v1/sync/changes", std::uint64_t{1} << 30, 3);
  EXPECT_TRUE(reports(run, "ответ узла длиннее 1048576 байт")) << pull_error(run).value_or("<none>");
  expect_alive(run, "the long page");
  // Reading the page whole would take over a gigabyte; what the program holds stays near its start.
  EXPECT_LT(peak_memory(run.program().pid()), before + (100u << 20)) << "peak before: " << before;
  EXPECT_EQ(stored_cursor(run), cursor);
  world.node.clear_scripts();
  run.stop();
}

// The stored detail's text as it is, read beside the program; none while there is none.
// The first column of the first row `sql` gives with ?1 and ?2 bound, read beside the program.
std::optional<std::string> stored_text(Instance& run, const char* sql, const std::string& first,
                                       const std::string& second) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + (run.account_folder() / "sync.db").string() + "?mode=ro";
  std::optional<std::string> text;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, first.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, second.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        text = std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return text;
}

std::optional<std::string> stored_detail_text(Instance& run, const std::string& type, const std::string& id) {
  return stored_text(run, "SELECT json FROM details WHERE entity_type=?1 AND id=?2", type, id);
}

// The live entities of the account's store as "TYPE:id", read beside the program.
std::set<std::string> stored_entities(Instance& run) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + (run.account_folder() / "sync.db").string() + "?mode=ro";
  std::set<std::string> out;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT entity_type || ':' || id FROM entities WHERE deleted=0", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A first sync whose node sends the whole snapshot as one page, and the feed after it, both taking the
// road of long pages (read and applied slice by slice; here every page counts as long): the store
// holds every entity the node still has, and the feed goes on from the snapshot's position.
TEST(Hostile, OneLongSnapshotPageIsAppliedSliceBySlice) {
  World& world = World::get();
  Instance run = Instance::copy();
  const std::set<std::string> before = stored_entities(run);
  ASSERT_GT(before.size(), 300u);
  fs::remove_all(run.account_folder());
  run.extra_env["Q7_TEST_LONG_PAGE_BYTES"] = "1";
  world.sync.set_snapshot_page_elements(1'000'000);
  const std::size_t pages_before = world.sync.snapshot_pages_served();
  run.launch();
  const std::string cursor = std::to_string(world.sync.now_seq());
  const bool synced = eventually([&] {
    expect_alive(run, "a long snapshot page");
    if (stored_cursor(run) == cursor) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  });
  world.sync.set_snapshot_page_elements(0);
  ASSERT_TRUE(synced) << pull_error(run).value_or("<none>");
  EXPECT_EQ(world.sync.snapshot_pages_served() - pages_before, 1u) << "the snapshot came as one page";
  const std::set<std::string> after = stored_entities(run);
  for (const std::string& key : before) {
    const auto colon = key.find(':');
    const auto live = world.sync.entity(key.substr(0, colon), key.substr(colon + 1));
    if (live && !live->deleted) {
      EXPECT_TRUE(after.contains(key)) << key;
    }
  }

  world.sync.put("PAGE", "after-long", Json{{"title", "после длинной страницы"}});
  const std::string next = std::to_string(world.sync.now_seq());
  EXPECT_TRUE(eventually([&] {
    if (stored_cursor(run) == next) return true;
    run.shell("POST", "/local/manualSync");
    return false;
  }));
  EXPECT_TRUE(run.entity("PAGE", "after-long").has_value());
  EXPECT_FALSE(pull_error(run).has_value()) << pull_error(run).value_or("");
  world.sync.remove("PAGE", "after-long");
  run.stop();
}

// A long document's detail, 5 MB of small blocks, is kept byte for byte as the node wrote it while the
// program goes on answering, and the offline road serves the same document from it and keeps it as
// the answer shown.
TEST(Hostile, ALongDocumentsDetailIsKeptAsItCameAndServedOffline) {
  World& world = World::get();
  Instance run = Instance::copy();
  constexpr std::uint64_t kBytes = 5'000'000;
  const std::string id = "long-document";
  world.sync.pad_details(kBytes);
  world.sync.put("PAGE", id,
                 Json{{"title", "длинный документ"}, {"parentId", seed::kFolder}, {"workspaceId", seed::kOwnWorkspace}});
  const auto sent = world.sync.detail_answer("PAGE", id);
  ASSERT_TRUE(sent.has_value());
  run.launch();
  std::optional<std::string> kept;
  const bool stored = eventually(
      [&] {
        expect_alive(run, "a pass over long details");
        kept = stored_detail_text(run, "PAGE", id);
        if (kept) return true;
        run.shell("POST", "/local/manualSync");
        return false;
      },
      120s);
  world.sync.pad_details(0);
  ASSERT_TRUE(stored);
  EXPECT_GE(sent->size(), kBytes - 32);
  EXPECT_TRUE(*kept == *sent) << "kept " << kept->size() << " bytes of " << sent->size();
  auto document = json::parse(*sent);
  ASSERT_TRUE(document.has_value());

  run.node_away();
  auto offline = run.call("GET", "/v1/pages/" + id);
  EXPECT_EQ(offline.status, 200) << offline.body.substr(0, 300);
  auto served = json::parse(offline.body);
  ASSERT_TRUE(served.has_value()) << offline.body.substr(0, 300);
  EXPECT_TRUE(json::strict_equal(*served, *document)) << offline.body.substr(0, 300);
  // What the window was shown is kept too, written from the text the answer was sent from.
  std::optional<std::string> shown;
  EXPECT_TRUE(eventually([&] {
    shown = stored_text(run, "SELECT json FROM served WHERE entity_type=?1 AND (id=?2 OR id LIKE ?2 || char(31) || '%')",
                        "PAGE", id);
    return shown.has_value();
  }));
  EXPECT_TRUE(shown && *shown == offline.body) << "kept " << (shown ? shown->size() : 0) << " bytes";
  expect_alive(run, "the offline read");
  run.node_back();
  world.sync.remove("PAGE", id);
  run.stop();
}

// A long task's detail is kept as the node wrote it, and the task list's side tables still take its
// members from it (the detail's own sequence and key, its title), read without building the rest.
TEST(Hostile, ALongTasksDetailIsKeptAndIndexedFromItsMembers) {
  World& world = World::get();
  Instance run = Instance::copy();
  constexpr std::uint64_t kBytes = 5'000'000;
  const std::string id = "long-task";
  run.launch();
  // The seed's own task details first, as they are: only the one long detail is padded.
  ASSERT_TRUE(eventually(
      [&] {
        const auto missing = stored_text(run,
                                         "SELECT count(*) FROM entities e WHERE e.entity_type=?1 AND e.deleted=0 AND ?2=?2 "
                                         "AND NOT EXISTS(SELECT 1 FROM details d WHERE d.entity_type=?1 AND d.id=e.id)",
                                         "PROJECTTASK", "");
        if (missing == "0") return true;
        run.shell("POST", "/local/manualSync");
        return false;
      },
      120s));
  world.sync.pad_details(kBytes);
  world.sync.put("PROJECTTASK", id,
                 Json{{"title", "длинная задача"}, {"key", "LONG-7"}, {"sequence", 7}, {"status", "open"},
                      {"projectId", seed::kProject}, {"parentId", seed::kProject}, {"workspaceId", seed::kOwnWorkspace}});
  const auto sent = world.sync.detail_answer("PROJECTTASK", id);
  ASSERT_TRUE(sent.has_value());
  std::optional<std::string> kept;
  const bool stored = eventually(
      [&] {
        expect_alive(run, "a pass over a long task detail");
        kept = stored_detail_text(run, "PROJECTTASK", id);
        if (kept) return true;
        run.shell("POST", "/local/manualSync");
        return false;
      },
      120s);
  world.sync.pad_details(0);
  ASSERT_TRUE(stored) << pull_error(run).value_or("<no pull error>");
  EXPECT_TRUE(*kept == *sent) << "kept " << kept->size() << " bytes of " << sent->size();

  const auto fields = stored_text(run, "SELECT fields FROM task_index WHERE id=?1 AND ?2=?2", id, "");
  ASSERT_TRUE(fields.has_value());
  auto indexed = json::parse(*fields);
  ASSERT_TRUE(indexed.has_value()) << *fields;
  // "sequence" is read from the detail alone.
  for (const auto& [member, value] : {std::pair<std::string, Json>{"sequence", 7}, {"title", "длинная задача"},
                                      {"key", "LONG-7"}, {"status", "open"}}) {
    const Json* got = json::find(*indexed, member);
    EXPECT_TRUE(got && *got == value) << member << " in " << *fields;
  }
  EXPECT_EQ(stored_text(run, "SELECT key FROM task_keys WHERE kind=1 AND id=?1 AND ?2=?2", id, ""), "LONG-7");

  run.node_away();
  auto offline = run.call("GET", "/v1/project/task/" + id);
  EXPECT_EQ(offline.status, 200) << offline.body.substr(0, 300);
  EXPECT_TRUE(offline.body == *sent) << offline.body.substr(0, 300);
  expect_alive(run, "the offline read");
  run.node_back();
  world.sync.remove("PROJECTTASK", id);
  run.stop();
}

}  // namespace
}  // namespace q7::test::road

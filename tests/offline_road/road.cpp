/*
 * Runs the real desktop program against a simulated node and gives tests the means to drive and
 * inspect it. World::get signs in and syncs one program once per test binary, records the node's
 * online answers and leaves a filled data folder. Instance::copy starts a test from a duplicate of
 * that folder, while Instance::empty starts from nothing and does not need the World. After
 * launch, requests go over raw HTTP, and node_away and node_back switch both the node and the
 * program's own view of it. Checks on stored state open the account's sync.db read-only from
 * outside.
 */
#include "offline_road/road.h"

#include "support/program_run.h"
#include "sync/accounts/server_folder.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace q7::test::road {

namespace json = kernel::json;
using namespace std::chrono_literals;

namespace {

// Reaches the program through its environment and comes back in the header built by shell_header,
// so both must use this one constant.
const std::string kSecret = "offline-road-launch-secret-0123456789";
constexpr const char* kLogin = "ann@example.com";
constexpr const char* kPassword = "ann-password-1";

// The interface's detail reads the window makes while the node is there; the program keeps their answers.
const std::vector<std::string>& detail_targets() {
  // These strings are also the keys of World::online, so a test comparing with an online body must
  // look it up by exactly the same target.
  static const std::vector<std::string> targets = {
      "/v1/pages/" + std::string(seed::kPage),
      "/v1/pages/" + std::string(seed::kSubPage),
      "/v1/project/task/" + seed::task_id(1),
      "/v1/project/task/" + seed::task_id(2),
      "/v1/forms/" + std::string(seed::kForm),
      "/v1/project/" + std::string(seed::kProject),
  };
  return targets;
}

// Home, keychain and data all sit inside the instance's folder, so a copied folder brings them
// along and runs do not share state. Port 0 lets the system pick a free port; launch takes the
// real one from start_ready.
ProgramSetup setup_for(const fs::path& folder) {
  ProgramSetup setup;
  setup.args = {"--data-dir", (folder / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = {{"HOME", (folder / "home").string()},
               {"PATH", "/usr/bin:/bin"},
               {"USER", "tester"},
               {"Q7_KEYCHAIN_DIR", (folder / "keychain").string()},
               {"Q7_DESKTOP_LAUNCH_SECRET", kSecret},
               {"Q7_LOG", "info"}};
  return setup;
}

// The name becomes one folder name, and gtest puts slashes into the names of parameterized tests:
// "A/B.C/0" turns into "A_B.C_0" instead of nested folders. Outside a running test there is no
// test info, hence the fallback.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "world";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

namespace {
// The world being filled, reachable from the instance that fills it before `get` returns.
World* current = nullptr;
// Valid once World::get has begun. Calling World::get here instead would re-enter its static
// initializer while the world is being filled, which is undefined. Instance methods that need the
// cookie or the node go through this.
World& world() { return *current; }
}  // namespace

// Ends with its own line break because call pastes headers into the request as they are.
std::string shell_header() { return "x-q7-launch-secret: " + kSecret + "\r\n"; }

// Tries the condition before looking at the clock, so it runs at least once even with a zero
// limit. A slow condition can overrun the limit, since the time is checked between tries.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The node's origin is sent as serverUrl at login and helps choose the account folder, so the
// filled data stays usable only while the node keeps its address.
World::World() : node_on_fixed_port(sim_node_below_ephemeral_ports()) {}

World& World::get() {
  // The static initializer runs once per process. The World is never deleted, so the exit handler
  // below can still read its root.
  static World* world = [] {
    auto* w = new World();
    current = w;
    w->root = fs::temp_directory_path() / ("q7-offline-road-" + std::to_string(::getpid()));
    // Instance::empty puts its folders under this same root, so a test that needs the World must
    // get it before making an empty instance, or that folder is wiped here. Instance::copy keeps
    // this order.
    fs::remove_all(w->root);
    w->filled = w->root / "filled";
    fs::create_directories(w->filled / "data");
    fs::create_directories(w->filled / "home");
    w->node.on("GET", "/v1/mode", [](const SimRequest&) { return SimResponse::json(200, "\"SERVER\""); });
    w->login.add_user({kLogin, kPassword, seed::kUser, std::nullopt, std::nullopt, false});
    // The seed is in place before the sign-in, so the first sync already has the whole workspace
    // to fetch.
    w->sync.load_seed(seed::workspace_seed(kSeedTasks));

    Instance run = Instance::empty("fill");
    // Swaps the folder made by empty for the shared one, so that what this run writes becomes the
    // template for copies.
    fs::remove_all(run.folder_);
    run.folder_ = w->filled;
    run.launch();
    Json credentials = {{"email", kLogin}, {"password", kPassword}, {"serverUrl", w->node.origin()}};
    auto signed_in = run.shell("POST", "/v1/login", json::dump(credentials));
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string set_cookie = signed_in.headers["set-cookie"];
    // Keeps the name and value and drops the attributes: "a=b; Path=/" gives "a=b". Without a
    // semicolon find returns npos and the whole header is kept.
    w->cookie = set_cookie.substr(0, set_cookie.find(';'));
    // A stored cursor is taken as the sign that the snapshot has been applied. The store is opened
    // afresh on each try, so a file that does not exist yet counts as not ready.
    const bool filled = eventually(
        [&] {
          auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
          return store && (*store)->meta("cursor").value_or(std::nullopt).has_value();
        },
        120s);
    EXPECT_TRUE(filled) << "the snapshot filled the store";
    // The page's meeting record comes only from the engine's own refresh of details it holds stale, and a
    // page read through the program below is kept fresh, so the refresh would skip it: wait for it first.
    const bool meeting = eventually(
        [&] {
          auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
          return store && (*store)->caches().detail("PAGE_MEETING", seed::kPage).value_or(std::nullopt).has_value();
        },
        120s);
    EXPECT_TRUE(meeting) << "the details refresh kept the page's meeting record";
    for (const auto& target : detail_targets()) {
      auto answer = run.call("GET", target);
      EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
      w->online[target] = answer.body;
    }
    // The program keeps what it passed on after answering; the folder is copied only once it has.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"PAGE", seed::kPage}, {"PAGE", seed::kSubPage}, {"PROJECTTASK", seed::task_id(1)},
        {"PROJECTTASK", seed::task_id(2)}, {"PROJECT", seed::kProject}};
    for (const auto& [type, id] : kept) {
      EXPECT_TRUE(eventually([&] {
        auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
        return store && (*store)->caches().detail(type, id).value_or(std::nullopt).has_value();
      })) << type << " " << id;
    }
    // Stopped cleanly before any copy is made, so that no running program is writing to the folder
    // while it is duplicated.
    run.stop();
    // The destructor leaves the disk alone when the path is empty.
    run.folder_.clear();  // the filled folder stays for every test
    // ...and goes with the test binary, unless a test failed: then it stays beside the failed test's folder.
    std::atexit([] {
      if (!::testing::UnitTest::GetInstance()->Failed()) {
        std::error_code ignored;
        fs::remove_all(current->root, ignored);
      }
    });
    return w;
  }();
  return *world;
}

// The process id, test name, suffix and counter together keep folders apart, even for two
// instances in one test: the second gets a higher number at the end.
Instance Instance::empty(std::string_view suffix) {
  Instance run;
  static int count = 0;
  run.folder_ = fs::temp_directory_path() /
                ("q7-offline-road-" + std::to_string(::getpid())) /
                (test_name() + std::string(suffix) + "-" + std::to_string(++count));
  fs::remove_all(run.folder_);
  fs::create_directories(run.folder_ / "data");
  fs::create_directories(run.folder_ / "home");
  return run;
}

// The World is taken first because filling it clears the common root. The fresh folder is then
// removed so that the recursive copy creates it anew with just the template's content.
Instance Instance::copy(std::string_view suffix) {
  World& w = World::get();
  Instance run = empty(suffix);
  fs::remove_all(run.folder_);
  fs::copy(w.filled, run.folder_, fs::copy_options::recursive);
  return run;
}

// Covers tests that return early with the program still up. The order matters: the output is read
// before program_ is released, and the folder is removed after that. A failed test keeps its
// folder and gains program.log.
Instance::~Instance() {
  if (program_ && program_->running()) kill();
  if (program_ && ::testing::Test::HasFailure() && !folder_.empty()) {
    // What the program said stays beside the kept folder.
    std::ofstream log(folder_ / "program.log");
    for (const auto& line : program_->stderr_lines()) log << line << "\n";
  }
  program_.reset();
  if (!folder_.empty() && !::testing::Test::HasFailure()) fs::remove_all(folder_);
}

void Instance::launch() {
  ProgramSetup setup = setup_for(folder_);
  // Applied after the defaults, so a test can override one of them as well as add new variables.
  for (const auto& [name, value] : extra_env) setup.env[name] = value;
  auto started = q7::test::start_ready(desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
  program_ = std::move(started.program);
  port_ = started.port;
  // ASSERT returns from launch alone, not from the test that called it, and it compiles only in
  // functions returning void. That is why call, which returns a value, uses EXPECT.
  ASSERT_TRUE(program_);
  ASSERT_NE(port_, 0);
}

void Instance::stop() {
  // program_ stays set after the stop, so the destructor can still save its output if the test
  // fails.
  q7::test::stop_cleanly(*program_);
}

// SIGKILL gives the program no chance to finish its writes. Waiting for the exit ensures the old
// process is gone before the same folder is launched again.
void Instance::kill() {
  program_->send_signal(SIGKILL);
  EXPECT_TRUE(program_->wait_exit(30s).has_value());
}

void Instance::node_away() {
  // The node starts refusing before the program is told it is offline, so a request made in
  // between cannot slip through. Returning only after the status reads offline spares tests from
  // racing the switch.
  world().node.refuse_connections();
  auto forced = shell("POST", "/desktop/system/online-state", R"({"online":false})");
  ASSERT_EQ(forced.status, 204) << forced.body;
  ASSERT_TRUE(eventually([&] {
    auto c = shell("GET", "/local/connectivity");
    return json::parse(c.body).value_or(nullptr).value("status", "") == "offline";
  }));
  // The account's sync service is up (its routes answer for themselves), so writes have their handler.
  ASSERT_TRUE(eventually([&] { return shell("GET", "/desktop/sync/status").status == 200; }));
}

void Instance::node_back(const std::function<void()>& meanwhile) {
  world().node.reset();
  // Runs after the node has been reset but before the program is told to go online, so a test can
  // change the node's data ahead of the program's next contact.
  if (meanwhile) meanwhile();
  auto back = shell("POST", "/desktop/system/online-state", R"({"online":true})");
  ASSERT_LT(back.status, 300) << back.body;
  ASSERT_TRUE(eventually([&] {
    auto c = shell("GET", "/local/connectivity");
    return json::parse(c.body).value_or(nullptr).value("status", "") == "online";
  }));
}

// The word "default" is a marker for the signed-in user's cookie; other values, the empty string
// included, are sent unchanged and each header must end in its own line break. A JSON content type
// is added when there is a body and the headers do not already spell "Content-Type".
RawResponse Instance::call(std::string_view method, std::string_view target, std::string_view body, std::string headers) {
  if (headers == "default") headers = "Cookie: " + world().cookie + "\r\n";
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port_) + "\r\nConnection: close\r\n" + headers;
  if (!body.empty() && headers.find("Content-Type") == std::string::npos) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  auto bytes = raw_exchange(port_, req, 60s);
  EXPECT_TRUE(bytes.has_value()) << method << " " << target;
  auto parsed = bytes ? parse_response(*bytes) : std::nullopt;
  EXPECT_TRUE(parsed.has_value()) << method << " " << target;
  // A failed exchange is recorded above and yields an empty response, so the caller's own checks
  // fail without a crash.
  return parsed.value_or(RawResponse{});
}

// Unlike call, records no failure and adds neither cookie nor content type. Suits requests the
// program may not live to answer: no reply gives nullopt.
std::optional<RawResponse> Instance::try_call(std::string_view method, std::string_view target, std::string_view body,
                                              const std::string& headers) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port_) + "\r\nConnection: close\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  auto bytes = raw_exchange(port_, req, 30s);
  if (!bytes) return std::nullopt;
  return parse_response(*bytes);
}

RawResponse Instance::shell(std::string_view method, std::string_view target, std::string_view body) {
  return call(method, target, body, shell_header());
}

fs::path Instance::account_folder(const std::optional<std::string>& user, const std::optional<std::string>& server) const {
  // A missing user is passed on as an empty string. Without a server the path is that of a local
  // account. A failed lookup is not handled here, as value() expects a result.
  return sync::accounts::account_dir_for(folder_ / "data" / "sync", user.value_or(""), server).value();
}

fs::path Instance::account_folder() const { return account_folder(seed::kUser, world().node.origin()); }

std::vector<sync::store::Op> Instance::ops(bool with_done) const {
  auto store = sync::store::Store::open_read_only(account_folder() / "sync.db");
  // A store that cannot be opened looks the same as an empty queue, so an empty result alone does
  // not prove that nothing is waiting.
  if (!store) return {};
  using State = sync::store::OpState;
  std::vector<State> states = {State::Pending, State::Inflight, State::Failed, State::Conflict};
  if (with_done) states.push_back(State::Done);
  auto ops = (*store)->queue().ops(states).value_or(std::vector<sync::store::Op>{});
  // Sorting by sequence number lets tests compare by position whatever order the states were read
  // in.
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return ops;
}

// Gives nullopt for a missing entity as well as for a store or read that failed.
std::optional<sync::store::Entity> Instance::entity(std::string_view type, std::string_view id) const {
  auto store = sync::store::Store::open_read_only(account_folder() / "sync.db");
  if (!store) return std::nullopt;
  return (*store)->entities().entity(type, id).value_or(std::nullopt);
}

bool Instance::drained(std::chrono::milliseconds limit) {
  // Asked of the program itself: after a kill the store's last writes may wait in its log, which a
  // read-only look from outside does not replay.
  auto empty_queue = [&] {
    // Compares the whole body, so any operation still listed, in whatever state, counts as not
    // drained.
    auto queue = shell("GET", "/desktop/sync/queue");
    return queue.status == 200 && queue.body == R"({"ops":[]})";
  };
  // Waits for the program to see the node, then asks for a round now and then, as the window's sync
  // button would, so an engine that went to sleep offline does not keep the test waiting.
  auto online = [&] {
    auto c = shell("GET", "/local/connectivity");
    return json::parse(c.body).value_or(nullptr).value("status", "") == "online";
  };
  // Set before waiting for the node, so that wait and the sync rounds share one limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  if (!eventually(online, limit)) return false;
  while (std::chrono::steady_clock::now() < end) {
    if (empty_queue()) return true;
    shell("POST", "/local/manualSync");
    // Polls for up to a second and ignores the outcome, because the loop checks the queue again
    // before asking for another round.
    eventually(empty_queue, std::chrono::seconds(1));
  }
  return empty_queue();
}

}  // namespace q7::test::road

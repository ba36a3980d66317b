// The real q7-desktop program, started as the shell starts it: its lines, exit codes, data folder,
// listeners, origin guard, stop paths and liveness probe.
#include "support/program.h"
#include "kernel/json.h"
#include "session/db.h"
#include "session/session_helpers.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using q7::test::connect_loopback;
using q7::test::parse_response;
using q7::test::PortHolder;
using q7::test::Program;
using q7::test::ProgramExit;
using q7::test::raw_exchange;
namespace fs = std::filesystem;

// Serves both sides of the handshake: tests hand it to the program in Q7_DESKTOP_LAUNCH_SECRET and
// send the same text in the x-q7-launch-secret header, so the two must come from this one
// constant.
const std::string kProgramSecret = "shell-launch-secret-0123456789-abcdef";

// The length must be exactly n and a single character outside the set fails the check, so
// uppercase digits are refused as well.
bool lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the object's keys appear in `keys` order in its text (and no other keys are present).
bool keys_in_order(const std::string& text, const q7::kernel::json::Json& obj,
                   std::vector<std::string> keys) {
  // The size check is what rules out extra keys: once every listed name has been found below, an
  // object of the same size has no room for another one. The names in the list must therefore be
  // distinct.
  if (!obj.is_object() || obj.size() != keys.size()) return false;
  std::size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts at the previous match, so a key that stands earlier in the text is not
    // found. With the text {"commit":1,"pid":2} and the list pid, commit, the search for commit
    // starts at pid and returns npos. The colon directly after the quote means the text must be
    // compact JSON, and it keeps a string value from passing as a key.
    std::size_t found = text.find("\"" + k + "\":", at);
    if (found == std::string::npos) return false;
    at = found;
  }
  return true;
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// cannot loop. For "localhost:{port}" and "8080" the match is at 10 and the next search starts at
// 14. The pattern must not be empty, because an empty one matches at every position.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// Uses lstat, so for a symbolic link the mode is that of the link and not of its target.
mode_t program_mode_of(const fs::path& p) {
  struct stat st {};
  // A missing path gives 0, which differs from the 0700 and 0600 the tests expect, so absence
  // shows up as a failed comparison.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100600
  // becomes 0600, and a stray special bit would still be noticed.
  return st.st_mode & 07777;
}

// Declared ahead of the fixture because wait_ready calls it. The default arguments stand here
// only, since C++ does not allow the definition to repeat them.
std::optional<q7::test::RawResponse> get(std::uint16_t port, std::string_view path, std::string headers = {},
                                         bool ipv6 = false);

// Gives each test its own folder and the usual course of a run: launch starts the program,
// launch_ready also waits until it serves, and expect_clean_stop checks the end after the test has
// asked for it by a signal or by closing standard input. Tests that expect a failed start, or need
// the moment before serving, use launch directly.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps tests apart and the process id keeps parallel runs of the binary apart.
    tmp_ = fs::temp_directory_path() /
           ("q7-program-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    // Process ids are reused, so a run that was cut short may have left a folder of the same name;
    // its database would change what the test sees.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // Only the path is set. The folder is left uncreated so that a test can see whether the
    // program makes it; tests that need files in it beforehand create it themselves.
    data_ = tmp_ / "data";
  }
  // Runs after the test body has returned, so Program objects local to the body are already
  // destroyed when the folder goes.
  void TearDown() override { fs::remove_all(tmp_); }

  // HOME and the keychain folder point into the test folder, which keeps the developer's own home
  // out of the run and lets a test look there for anything created by default.
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", tmp_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"Q7_KEYCHAIN_DIR", (tmp_ / "keychain").string()},
            {"Q7_LOG", "info"}};
  }

  std::unique_ptr<Program> launch(std::vector<std::string> args,
                                  std::map<std::string, std::string> extra = {}) {
    q7::test::ProgramSetup setup;
    setup.args = std::move(args);
    setup.env = base_env();
    // Assignment through the index lets a test's value replace a base one of the same name; insert
    // would keep the base value.
    for (auto& [k, v] : extra) setup.env[k] = v;
    auto p = Program::start(q7::test::desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
    // A fatal assertion cannot be used in a function that returns a value, so the failure is only
    // recorded here and the caller has to check the pointer before using it.
    EXPECT_NE(p, nullptr);
    return p;
  }

  // Starts on a port the system chooses and waits for READY; returns the READY object.
  std::unique_ptr<Program> launch_ready(std::vector<std::string> args,
                                        std::map<std::string, std::string> extra,
                                        q7::kernel::json::Json& ready) {
    // The common arguments go in front, and the test's own follow them. Port 0 lets parallel tests
    // run without agreeing on port numbers; the real port comes from the READY object.
    args.insert(args.begin(), {"--data-dir", data_.string(), "--port=0"});
    auto p = launch(std::move(args), std::move(extra));
    if (!p) return p;
    // The result is dropped on purpose of the signature: a Program is returned even when READY did
    // not come. The failure is already recorded then, and a test that depends on the object's
    // content checks is_object itself.
    wait_ready(*p, ready);
    return p;
  }

  // Waits for READY and for the program to serve; false when it never came.
  bool wait_ready(Program& p, q7::kernel::json::Json& ready) {
    auto line = p.wait_stdout_prefix("Q7_DESKTOP_READY ", 60s);
    EXPECT_TRUE(line.has_value()) << stderr_of(p);
    if (!line) return false;
    // Cuts off the prefix, which is 17 characters long including its trailing space. Text that
    // does not parse becomes a null value instead of stopping the helper.
    ready = q7::kernel::json::parse(line->substr(17)).value_or(nullptr);
    // The line alone shows only that the program announced itself; a 200 from the liveness route
    // shows that the announced port answers.
    auto live = get(port_of(ready), "/desktop/health/live");
    EXPECT_TRUE(live && live->status == 200) << stderr_of(p);
    return live && live->status == 200;
  }

  // Joins what the program has logged so far, to be attached to assertion messages; without it a
  // failed start would show only a missing line.
  static std::string stderr_of(Program& p) {
    std::string all;
    for (const auto& l : p.stderr_lines()) all += l + "\n";
    return all;
  }

  // Gives 0 when the object has no port key, a value the READY test rejects as a port.
  static std::uint16_t port_of(const q7::kernel::json::Json& ready) {
    return static_cast<std::uint16_t>(ready.value("port", 0));
  }

  // Only waits and checks, so the caller must already have asked for the stop. The fatal assertion
  // leaves this helper but not the calling test.
  void expect_clean_stop(Program& p) {
    auto exit = p.wait_exit(30s);
    ASSERT_TRUE(exit.has_value()) << "still running 30 s after the stop request";
    // The first field is the exit code and the second the signal that ended the process. A program
    // killed by SIGTERM would give {nullopt, SIGTERM} and fail here, even though it did stop.
    EXPECT_EQ(*exit, (ProgramExit{0, std::nullopt})) << stderr_of(p);
  }

  fs::path tmp_;
  // Lies inside tmp_, so removing tmp_ removes it too.
  fs::path data_;
};

std::optional<q7::test::RawResponse> get(std::uint16_t port, std::string_view path, std::string headers,
                                         bool ipv6) {
  // An IPv6 address must be bracketed in a Host header, or its colons could not be told from the
  // one before the port.
  std::string host = ipv6 ? "[::1]" : "127.0.0.1";
  // The extra headers are placed right before the closing blank line, so each must end with its
  // own CRLF; one without it would run into the blank line and leave the request head unfinished.
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers + "\r\n";
  auto bytes = raw_exchange(port, req, 30s, ipv6);
  // No bytes exchanged and an answer that cannot be parsed both reach the caller as an empty
  // optional, so tests check it before reading the status.
  if (!bytes) return std::nullopt;
  return parse_response(*bytes);
}

TEST_F(ProgramTest, HelpAndVersionDoNotTouchTheDataFolder) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The cases mix the order of the options: help is honoured both after and before --data-dir, and
  // with -V ahead of --help the version is printed.
  for (const Case& c : std::initializer_list<Case>{
           {{"--data-dir", data_.string(), "--help"},
            "q7-desktop — локальная программа Q7 Корвелы (запускает оболочка)."},
           {{"-h", "--data-dir", data_.string()},
            "q7-desktop — локальная программа Q7 Корвелы (запускает оболочка)."},
           {{"--data-dir", data_.string(), "-V", "--help"}, "q7-desktop 0.1.0 (commit "},
           {{"--version"}, "q7-desktop 0.1.0 (commit "},
       }) {
    auto p = launch(c.args);
    ASSERT_TRUE(p);
    auto exit = p->wait_exit(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ProgramExit{0, std::nullopt}));
    auto lines = p->stdout_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with(c.first_line)) << lines[0];
    // The first three cases name this folder. The plain --version case names none, so for it the
    // check in HOME below is the one that matters.
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(tmp_ / ".q7-korvela"));
  }
}

TEST_F(ProgramTest, ReadyLineCarriesSortedKeysAndTheChosenPort) {
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p && ready.is_object());
  // Taking the first line, not searching for the prefix, also requires that nothing is printed to
  // standard output before READY.
  auto line = p->stdout_lines().at(0);
  // The exact key count also shows that a healthy start carries no additional keys, such as the
  // recovered entry of a rebuilt database.
  EXPECT_TRUE(keys_in_order(line, ready, {"commit", "loopbackOwned", "ms", "pid", "port", "version"}))
      << line;
  EXPECT_TRUE(lower_hex(ready.value("commit", ""), 40)) << line;
  EXPECT_EQ(ready["loopbackOwned"], true);
  EXPECT_EQ(ready["version"], "0.1.0");
  EXPECT_TRUE(ready["ms"].is_number_unsigned()) << line;
  // Equal ids mean that the announced process is the one started here and not a child it left
  // behind, so signals sent through the Program object reach the right process.
  EXPECT_EQ(ready["pid"], p->pid());
  std::uint16_t port = port_of(ready);
  EXPECT_NE(port, 0);

  auto live = get(port, "/desktop/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, R"({"status":"UP"})");
  // Machines without IPv6 loopback skip only this part; the rest of the test still counts there.
  if (q7::test::ipv6_loopback_available()) {
    auto live6 = get(port, "/desktop/health/live", {}, true);
    ASSERT_TRUE(live6) << "the [::1] listener uses the same port";
    EXPECT_EQ(live6->status, 200);
  }
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, HealthModeAndVersionAnswer) {
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p);
  std::uint16_t port = port_of(ready);

  auto ready_route = get(port, "/desktop/health/ready");
  ASSERT_TRUE(ready_route);
  EXPECT_EQ(ready_route->status, 200);
  EXPECT_EQ(ready_route->body, R"({"status":"UP"})");
  EXPECT_EQ(ready_route->headers["content-type"], "application/json");

  auto mode = get(port, "/v1/mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->body, "\"DESKTOP\"");

  auto v1 = get(port, "/desktop/version");
  // Uptime is counted in milliseconds and the comparison below is strict, so two requests within
  // the same millisecond would fail without this pause.
  std::this_thread::sleep_for(20ms);
  auto v2 = get(port, "/desktop/version");
  ASSERT_TRUE(v1 && v2);
  auto j1 = q7::kernel::json::parse(v1->body).value_or(nullptr);
  auto j2 = q7::kernel::json::parse(v2->body).value_or(nullptr);
  EXPECT_TRUE(keys_in_order(v1->body, j1, {"commit", "dirty", "uptimeMs", "version"})) << v1->body;
  EXPECT_EQ(j1["dirty"], false);
  EXPECT_EQ(j1["version"], "0.1.0");
  // Ties the route to the READY line: both must name the same build.
  EXPECT_EQ(j1["commit"], ready["commit"]);
  EXPECT_GT(j2["uptimeMs"].get<std::int64_t>(), j1["uptimeMs"].get<std::int64_t>());

  auto slash = get(port, "/desktop/health/live/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404) << "a trailing slash is another path";
  // A known path with the wrong method has to give 405, unlike the 404 of an unknown path above.
  // The helper get sends only GET, hence the hand-written request.
  auto wrong_method = parse_response(
      raw_exchange(
          port, "POST /v1/mode HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
          .value_or(""));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
}

TEST_F(ProgramTest, PortRangeSkipsTakenPorts) {
  // Keeps its port occupied while it is in scope, so the program started below finds the first
  // port of its range taken.
  PortHolder taken;
  ASSERT_TRUE(taken.ok());
  // Leaves room above the taken port; near 65535 the ten ports looked at below would not all
  // exist.
  ASSERT_LT(taken.port(), 65000);
  q7::kernel::json::Json ready;
  // Uses launch because launch_ready adds --port=0, which asks the system for a port, while this
  // test is about the range.
  auto p = launch({"--data-dir", data_.string(), "--no-watch-stdin"},
                  {{"OSTREL_HELPER_PORT_START", std::to_string(taken.port())}});
  ASSERT_TRUE(p);
  auto line = p->wait_stdout_prefix("Q7_DESKTOP_READY ", 60s);
  ASSERT_TRUE(line) << stderr_of(*p);
  auto port = q7::kernel::json::parse(line->substr(17)).value_or(nullptr).value("port", 0);
  // With port 40000 taken, 40001 to 40009 are accepted: the start value itself is occupied and the
  // search covers ten ports counted from it.
  EXPECT_GT(port, taken.port());
  EXPECT_LT(port, taken.port() + 10);
  auto live = get(static_cast<std::uint16_t>(port), "/desktop/health/live");  // serving: the stop is armed
  ASSERT_TRUE(live);
  p->send_signal(SIGINT);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, StartFailuresPrintOneLineAndTheirExitCode) {
  PortHolder taken;
  ASSERT_TRUE(taken.ok());
  fs::create_directories(tmp_ / "dbdir" / "desktop.db");  // a folder where the database file belongs
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line_prefix;
    int code;
  };
  // Each row has one cause of failure. Nothing can be created below /dev/null because it is not a
  // folder, and that holds for root too, so the first row does not depend on who runs the tests.
  for (const Case& c : std::initializer_list<Case>{
           {"data folder", {"--data-dir", "/dev/null/q7"}, {}, "Q7_DESKTOP_FAILED нет папки данных: ", 2},
           {"port taken",
            {"--data-dir", data_.string(), "--port", std::to_string(taken.port())},
            {},
            "Q7_DESKTOP_FAILED порт: ",
            3},
           {"no port left",
            {"--data-dir", data_.string()},
            {{"OSTREL_HELPER_PORT_START", "65535"}},
            "Q7_DESKTOP_FAILED порт: нет свободного порта",
            3},
           {"database",
            {"--data-dir", (tmp_ / "dbdir").string(), "--port=0"},
            {},
            "Q7_DESKTOP_FAILED база: ",
            4},
       }) {
    auto p = launch(c.args, c.env);
    ASSERT_TRUE(p);
    auto exit = p->wait_exit(60s);
    ASSERT_TRUE(exit) << c.name;
    EXPECT_EQ(*exit, (ProgramExit{c.code, std::nullopt})) << c.name << "\n" << stderr_of(*p);
    // The process has already ended, so the short wait is only for its last output to arrive.
    auto failed = p->wait_stderr_prefix("Q7_DESKTOP_FAILED ", 1s);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_TRUE(failed->starts_with(c.line_prefix)) << *failed;
    // The shell takes READY as success, so a failed start must leave standard output empty.
    EXPECT_TRUE(p->stdout_lines().empty()) << c.name << ": no READY line";
  }
}

TEST_F(ProgramTest, DamagedAccountsDatabaseIsRebuiltAndReported) {
  fs::create_directories(data_);
  // 8192 bytes of plain text are no database of any kind. The unnamed stream is closed at the end
  // of the statement, so the content is written out before the program starts.
  std::ofstream(data_ / "desktop.db") << std::string(8192, 'x');
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p && ready.is_object());
  ASSERT_TRUE(ready.contains("recovered")) << ready.dump();
  EXPECT_EQ(ready["recovered"]["file"], "desktop.db");
  // Nothing could be read from the filler text, so the rebuilt database reports no accounts.
  EXPECT_EQ(ready["recovered"]["accounts"], 0);
  // The damaged file is moved aside and not deleted; the reported path must lead to it.
  EXPECT_TRUE(fs::exists(ready["recovered"]["movedTo"].get<std::string>()));
  EXPECT_FALSE(ready.contains("diskReadOnly"));
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, DataFolderAndAccountsDatabaseBecomePrivate) {
  fs::create_directories(data_ / "logs");
  // Set explicitly because the mode of a newly created folder depends on the umask; the test needs
  // one that is certainly too open.
  fs::permissions(data_, fs::perms(0755));
  {
    // A real database is made first, so that the program meets an existing file with an open mode.
    // The inner block closes it before the mode is changed and the program starts.
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    ASSERT_TRUE(db);
  }
  ::chmod((data_ / "desktop.db").c_str(), 0644);
  std::ofstream(data_ / "logs" / "shell.log") << "x";
  ::chmod((data_ / "logs").c_str(), 0755);
  ::chmod((data_ / "logs" / "shell.log").c_str(), 0644);
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p);
  EXPECT_EQ(program_mode_of(data_), 0700u);
  for (const char* name : {"desktop.db", "desktop.db-wal", "desktop.db-shm", "q7-desktop.lock"}) {
    // The side files exist only in some states of the database, so a missing one is skipped and
    // only those present are checked.
    if (fs::exists(data_ / name)) {
      EXPECT_EQ(program_mode_of(data_ / name), 0600u) << name;
    }
  }
  EXPECT_EQ(program_mode_of(data_ / "logs"), 0700u);
  EXPECT_EQ(program_mode_of(data_ / "logs" / "shell.log"), 0600u);
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, EndOfStandardInputStopsAWatchingProgram) {
  q7::kernel::json::Json ready;
  // Without --no-watch-stdin the program watches its standard input, so the empty argument list is
  // the point of this test.
  auto p = launch_ready({}, {{"Q7_DESKTOP_LAUNCH_SECRET", kProgramSecret}}, ready);
  ASSERT_TRUE(p);
  p->close_stdin();
  expect_clean_stop(*p);
  // Exit code 0 alone would not tell why the program ended; the log line shows that the closed
  // input was the reason.
  EXPECT_TRUE(p->wait_stderr(
      [](const std::string& l) { return l.find("оболочка закрылась — выходим") != std::string::npos; }, 1s));
}

TEST_F(ProgramTest, WithoutWatchingStandardInputItsEndChangesNothing) {
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {{"Q7_DESKTOP_LAUNCH_SECRET", kProgramSecret}}, ready);
  ASSERT_TRUE(p);
  p->close_stdin();
  // The wait is expected to time out: an exit within 700 ms would mean that the end of input still
  // counts. The request that follows shows the program is serving, not just alive.
  EXPECT_FALSE(p->wait_exit(700ms).has_value());
  auto live = get(port_of(ready), "/desktop/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, SignalsStopTheProgramCleanly) {
  // Both rounds use the same data folder, so the second start also depends on the first program
  // having let go of it.
  for (int sig : {SIGTERM, SIGINT}) {
    q7::kernel::json::Json ready;
    auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
    ASSERT_TRUE(p);
    p->send_signal(sig);
    expect_clean_stop(*p);
    p->send_signal(sig);  // a repeated signal after the end changes nothing either
  }
}

// A shell may stop the program the moment it has read the READY line: the signal is already taken in
// then and ends the program through its clean stop, never by the signal's default effect. The window is
// a few microseconds wide, so many starts are needed to land in it.
TEST_F(ProgramTest, SignalAsSoonAsReadyIsReadStopsCleanly) {
  for (int round = 0; round < 30; ++round) {
    // Uses launch because the liveness request in launch_ready would let the narrow moment after
    // READY pass before the signal is sent.
    auto p = launch({"--data-dir", data_.string(), "--port=0", "--no-watch-stdin"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_stdout_prefix("Q7_DESKTOP_READY ", 60s)) << stderr_of(*p);
    p->send_signal(SIGTERM);
    auto exit = p->wait_exit(30s);
    ASSERT_TRUE(exit.has_value()) << "round " << round << ": still running 30 s after the stop request";
    // Fatal, so the loop ends at the first bad round and its message names that round. Death by
    // the signal would show as {nullopt, SIGTERM}.
    ASSERT_EQ(*exit, (ProgramExit{0, std::nullopt})) << "round " << round << "\n" << stderr_of(*p);
  }
}

// The stop request closes both listeners at once, lets the request in progress finish and the
// program then returns through main (so the sanitizers' leak check runs: a leak would change the
// exit code).
TEST_F(ProgramTest, StopClosesBothListenersAndDrains) {
  if (!q7::test::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p);
  const std::uint16_t port = port_of(ready);
  // A request in progress: the server has its head and asks for the body, which waits.
  int busy = connect_loopback(port, false);
  ASSERT_GE(busy, 0);
  // The Expect header makes the server answer 100 when it is ready for the body, which proves that
  // the request is in progress. The announced length of 5 is the length of the "abcde" sent later.
  std::string head =
      "GET /desktop/health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error result; otherwise SIGPIPE
  // would end the whole test binary.
  ASSERT_EQ(::send(busy, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Appends one chunk to the text and returns false on a 5 s silence, an error or the peer's
  // close, so both loops below end even if the server stalls.
  auto read_some = [busy](std::string& got) {
    char buf[4096];
    pollfd pfd{busy, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(busy, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos && read_some(interim)) {
  }
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100")) << interim;

  p->send_signal(SIGTERM);
  // The signal is handled at some later moment, so a connection may still succeed at first. Up to
  // 100 tries 10 ms apart give the listener about a second, and each connection that still gets
  // through is closed at once.
  auto refused_on = [port](bool ipv6) {
    for (int i = 0; i < 100; ++i) {
      int fd = connect_loopback(port, ipv6);
      if (fd < 0) return true;
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(refused_on(false)) << "127.0.0.1 stops accepting";
  EXPECT_TRUE(refused_on(true)) << "[::1] stops accepting too";

  // Sent only after both listeners were seen to refuse, so the answer shows that a request begun
  // before the stop is completed after it.
  ASSERT_EQ(::send(busy, "abcde", 5, MSG_NOSIGNAL), 5);
  std::string got;
  // Reads until the server closes the connection; the closing itself is part of what is tested.
  while (read_some(got)) {
  }
  ::close(busy);
  auto answer = parse_response(got);
  ASSERT_TRUE(answer) << got;
  EXPECT_EQ(answer->status, 200);
  // The request did not ask for a close, so this header comes from the stopping server, telling
  // the client not to reuse the connection.
  EXPECT_EQ(answer->headers["connection"], "close");
  expect_clean_stop(*p);
  for (const auto& l : p->stderr_lines()) {
    EXPECT_EQ(l.find("LeakSanitizer"), std::string::npos) << l;
    EXPECT_EQ(l.find("не остановилась"), std::string::npos) << "the drain, not the watchdog, ended it: " << l;
  }
}

// Before the READY line a stop signal keeps its default effect: the shell must not see a program
// report READY and then end as if nothing had come.
TEST_F(ProgramTest, SignalBeforeReadyEndsTheProgramAtOnce) {
  q7::kernel::json::Json ready;
  // Holds the data folder, which keeps the second program waiting before its READY line for as
  // long as the test needs.
  auto first = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(first);
  auto second = launch({"--data-dir", data_.string(), "--port=0", "--no-watch-stdin"});
  ASSERT_TRUE(second);
  // The log line marks a moment when the second program is surely running and not yet ready; a
  // fixed sleep could miss it.
  ASSERT_TRUE(second->wait_stderr(
      [](const std::string& l) {
        return l.find("папка данных занята прежней программой") != std::string::npos;
      },
      60s));
  second->send_signal(SIGTERM);
  auto exit = second->wait_exit(30s);
  ASSERT_TRUE(exit);
  // No exit code and SIGTERM as the cause: the signal's default effect ended it, the opposite of
  // what expect_clean_stop accepts.
  EXPECT_EQ(*exit, (ProgramExit{std::nullopt, SIGTERM}));
  EXPECT_TRUE(second->stdout_lines().empty());
  first->send_signal(SIGTERM);
  expect_clean_stop(*first);
}

// The program raises its soft descriptor limit: a shell that starts it with a small one still gets
// every window's connections served.
TEST_F(ProgramTest, ManyIdleConnectionsDoNotExhaustDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too small here";
  rlimit small = saved;
  // Only the soft limit is lowered. A process may raise its soft limit up to the hard one, so the
  // program is left able to help itself.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);  // inherits the small limit
  // Restored before the check of p, because a failed assertion returns at once and would leave
  // later tests with 64 descriptors. This process also needs the old limit for its own 150
  // sockets.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p);
  const std::uint16_t port = port_of(ready);

  std::vector<int> idle;
  // There is no "Connection: close" here: HTTP/1.1 keeps the connection open by default, so each
  // one goes on holding a descriptor in the program.
  const std::string request =
      "GET /desktop/health/live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // 150 connections are more than twice the inherited limit of 64, so a program that kept that
  // limit could not hold them all.
  for (int i = 0; i < 150; ++i) {
    int fd = connect_loopback(port, false);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    // Answered, then kept open and idle.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[1024];
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "connection " << i << " got no answer";
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "connection " << i << " was closed";
  }
  // One more connection on top of the idle ones shows that the program still accepts new work.
  auto live = get(port, "/desktop/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  for (int fd : idle) ::close(fd);
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, WarnsWhenStartedWithoutALaunchSecret) {
  // Both parts must be in the same line, so a mention of the launch secret at another level does
  // not count as the warning.
  auto warned = [](const std::string& l) {
    return l.find("WARN") != std::string::npos && l.find("секрета запуска") != std::string::npos;
  };
  q7::kernel::json::Json ready;
  auto without = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->wait_stderr(warned, 30s).has_value());
  without->send_signal(SIGTERM);
  expect_clean_stop(*without);

  auto with = launch_ready({"--no-watch-stdin"}, {{"Q7_DESKTOP_LAUNCH_SECRET", kProgramSecret}}, ready);
  ASSERT_TRUE(with);
  with->send_signal(SIGTERM);
  expect_clean_stop(*with);
  // Looked for only after the program has ended, when it can write nothing more; an earlier look
  // could miss a warning that came late.
  EXPECT_FALSE(with->wait_stderr(warned, 0ms).has_value());
}

// The document router is reached through the shell's hand-off of the real program; before any account
// store is attached it answers from the placeholder, and nobody but the shell gets through.
TEST_F(ProgramTest, DocumentRoutesAnswerTheShellOnly) {
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {{"Q7_DESKTOP_LAUNCH_SECRET", kProgramSecret}}, ready);
  ASSERT_TRUE(p);
  const std::string shell = "x-q7-launch-secret: " + kProgramSecret + "\r\n";
  struct Case {
    std::string path;
    std::string headers;
    int status;
    std::string body;
  };
  // The same two paths are asked with and without the secret, so the 403 comes from the caller and
  // not from the route. A made-up session cookie helps no more than having none.
  const std::vector<Case> cases{
      {"/desktop/editors/health", shell, 200, "ok"},
      {"/desktop/editors/conflicts", shell, 200, "[]"},
      {"/desktop/editors/health", "", 403, ""},
      {"/desktop/editors/conflicts", "Cookie: accessToken=forged\r\n", 403, ""},
  };
  for (const Case& c : cases) {
    auto r = get(port_of(ready), c.path, c.headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.headers;
    EXPECT_EQ(r->body, c.body) << c.path << " " << c.headers;
  }
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

// The origin guard as one table, on both listeners, for a program with and without a launch secret.
TEST_F(ProgramTest, OriginGuardRefusesForeignHostsAndOrigins) {
  // A window session: a local session of the active account, known before the start.
  const std::string session_id = "window-session-id-1";
  {
    fs::create_directories(data_);
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    ASSERT_TRUE(db);
    q7::session::db::Account account;
    account.server_url = "http://127.0.0.1:9";
    // The account is stored first and the session is then tied to its server address. The session
    // is kept under the hash of its id, while the cookie in the table below carries the id itself.
    ASSERT_TRUE((*db)->upsert_active(account));
    (*db)->add_local_session(q7::session::hash(session_id), account.server_url);
  }

  struct Case {
    std::string name;
    std::string host;  // "{port}" is filled in; "-" sends no Host
    std::string extra;
    int with_secret;     // status when the program has a launch secret
    int without_secret;  // status when it has none
  };
  const std::string shell = "x-q7-launch-secret: " + kProgramSecret + "\r\n";
  // An Origin has to match the program's own address including the port. The value null names no
  // origin, so the secret or a known session decides: the shell's header gives 200 where a secret
  // is configured and 403 where none is, while the window session works in both runs.
  const std::vector<Case> cases{
      {"loopback host", "127.0.0.1:{port}", "", 200, 200},
      {"localhost any case", "LocalHost:{port}", "", 200, 200},
      {"ipv6 host", "[::1]:{port}", "", 200, 200},
      {"foreign host", "evil.example", "", 403, 403},
      {"other loopback address", "127.0.0.2:{port}", "", 403, 403},
      {"own origin", "localhost:{port}", "Origin: http://localhost:{port}\r\n", 200, 200},
      {"own origin ipv6", "[::1]:{port}", "Origin: http://[::1]:{port}\r\n", 200, 200},
      {"origin other port", "localhost:{port}", "Origin: http://localhost:1\r\n", 403, 403},
      {"foreign origin", "localhost:{port}", "Origin: https://evil.example\r\n", 403, 403},
      {"null from nobody", "localhost:{port}", "Origin: null\r\n", 403, 403},
      {"null from the shell", "localhost:{port}", "Origin: null\r\n" + shell, 200, 403},
      {"null with a window session", "localhost:{port}",
       "Origin: null\r\nCookie: accessToken=" + session_id + "\r\n", 200, 200},
      {"null with an unknown session", "localhost:{port}", "Origin: null\r\nCookie: accessToken=nope\r\n",
       403, 403},
  };

  // Both runs use the one data folder prepared above, so the stored session is known to each and
  // only the secret differs.
  for (bool secret : {true, false}) {
    std::map<std::string, std::string> env;
    if (secret) env["Q7_DESKTOP_LAUNCH_SECRET"] = kProgramSecret;
    q7::kernel::json::Json ready;
    auto p = launch_ready({"--no-watch-stdin"}, env, ready);
    ASSERT_TRUE(p);
    std::string port = std::to_string(port_of(ready));
    // The port is known only after the start, so the table holds "{port}" and each run fills in
    // its own.
    auto fill = [&](std::string s) { return replace_all(std::move(s), "{port}", port); };
    std::vector<bool> families{false};
    if (q7::test::ipv6_loopback_available()) families.push_back(true);
    for (bool ipv6 : families) {
      for (const Case& c : cases) {
        std::string req = "GET /desktop/health/live HTTP/1.1\r\nHost: " + fill(c.host) +
                          "\r\nConnection: close\r\n" + fill(c.extra) + "\r\n";
        auto r = parse_response(raw_exchange(port_of(ready), req, 30s, ipv6).value_or(""));
        ASSERT_TRUE(r) << c.name;
        int want = secret ? c.with_secret : c.without_secret;
        EXPECT_EQ(r->status, want) << c.name << (ipv6 ? " [::1]" : " 127.0.0.1")
                                   << (secret ? " with" : " without") << " launch secret";
        // The body says which check refused, so a 403 from some other part of the program would be
        // noticed.
        if (want == 403) {
          EXPECT_TRUE(r->body == "foreign host" || r->body == "foreign origin") << r->body;
        }
      }
      // HTTP/1.0 without Host, and an absolute-form target naming a foreign host.
      auto old = parse_response(
          raw_exchange(port_of(ready), "GET /desktop/health/live HTTP/1.0\r\n\r\n", 30s, ipv6).value_or(""));
      ASSERT_TRUE(old);
      EXPECT_EQ(old->status, 200);
      // HTTP/1.0 may leave out Host, as the request above does; here the target itself names the
      // host, and the guard has to judge that name too.
      auto absolute = parse_response(
          raw_exchange(port_of(ready), "GET http://evil.example/desktop/health/live HTTP/1.0\r\n\r\n", 30s,
                       ipv6)
              .value_or(""));
      ASSERT_TRUE(absolute);
      EXPECT_EQ(absolute->status, 403);
      EXPECT_EQ(absolute->body, "foreign host");
    }
    // The guard stands in front of the fallback too.
    auto fallback = get(port_of(ready), "/index.html", "Origin: https://evil.example\r\n");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->status, 403);
    p->send_signal(SIGTERM);
    expect_clean_stop(*p);
  }
}

TEST_F(ProgramTest, ProbeFollowsTheNode) {
  std::atomic<bool> alive{true};  // outlives the node, whose thread reads it
  q7::test::SimNode node;
  // The handler reads the flag at each request, so the test can change the node's health while the
  // program is running.
  node.on("GET", "/v1/mode", [&](const q7::test::SimRequest&) {
    return alive ? q7::test::SimResponse::json(200, "\"SERVER\"") : q7::test::SimResponse::text(500, "down");
  });
  {
    fs::create_directories(data_);
    auto db = q7::session::db::Db::open(data_ / "desktop.db");
    ASSERT_TRUE(db);
    q7::session::db::Account account;
    account.server_url = node.origin();
    ASSERT_TRUE((*db)->upsert_active(account));
  }
  // Builds a matcher for one target state. The inner lambda copies the text because it is used
  // after this call has returned.
  auto moved_to = [](std::string to) {
    return [to](const std::string& l) {
      return l.find("связь с узлом") != std::string::npos && l.ends_with("to=" + to);
    };
  };
  q7::kernel::json::Json ready;
  // A test build probes every 200 ms instead of waiting 5 s between probes of a live node.
  auto p = launch_ready({"--no-watch-stdin"}, {{"Q7_TEST_PROBE_PAUSE_MS", "200"}}, ready);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_stderr(moved_to("Online"), 60s)) << stderr_of(*p);
  // The log line already showed a finished probe, so at least one request must have been recorded.
  // Its header lets the node tell background traffic from a user's.
  auto probes = node.requests();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].header("x-ostrel-background"), "1");

  alive = false;
  // The node still answers, but with 500, and that state is Degraded; Offline is what the next
  // test sees when there is no account at all.
  ASSERT_TRUE(p->wait_stderr(moved_to("Degraded"), 60s)) << "a failing node is noticed at the next probe";
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, ProbeWithoutAnAccountGoesOfflineAtOnce) {
  q7::kernel::json::Json ready;
  auto p = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(p);
  // No account was stored, so there is no node to ask and the change has to come without any probe
  // being answered.
  EXPECT_TRUE(p->wait_stderr(
      [](const std::string& l) {
        return l.find("связь с узлом") != std::string::npos && l.ends_with("to=Offline");
      },
      60s));
  p->send_signal(SIGTERM);
  expect_clean_stop(*p);
}

TEST_F(ProgramTest, SecondInstanceWaitsForTheFirst) {
  q7::kernel::json::Json ready;
  auto first = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(first);
  auto second = launch({"--data-dir", data_.string(), "--port=0", "--no-watch-stdin"});
  ASSERT_TRUE(second);
  // Makes sure the second program has met the occupied folder before the first is stopped;
  // otherwise it might start only after the first had gone, and no waiting would be tested.
  ASSERT_TRUE(second->wait_stderr(
      [](const std::string& l) {
        return l.find("папка данных занята прежней программой") != std::string::npos;
      },
      60s));
  first->send_signal(SIGTERM);
  expect_clean_stop(*first);
  q7::kernel::json::Json second_ready;
  EXPECT_TRUE(wait_ready(*second, second_ready)) << "the second starts once the first has gone";
  second->send_signal(SIGTERM);
  expect_clean_stop(*second);
}

// A test build lets the second instance give up after one second instead of twenty.
TEST_F(ProgramTest, SecondInstanceGivesUpAfterItsWait) {
  q7::kernel::json::Json ready;
  auto first = launch_ready({"--no-watch-stdin"}, {}, ready);
  ASSERT_TRUE(first);
  // Taken before the launch, so the measured time includes the start of the process as well as its
  // wait.
  auto started = std::chrono::steady_clock::now();
  // Secrets are to be forgotten here, not served, yet the run must still wait for the data folder
  // like any other start.
  auto second = launch({"--data-dir", data_.string(), "--port=0", "--forget-secrets"},
                       {{"Q7_TEST_LOCK_GIVE_UP_AFTER_S", "0"}});
  ASSERT_TRUE(second);
  auto exit = second->wait_exit(30s);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ProgramExit{6, std::nullopt}));
  // The allowance is set to 0 and giving up needs a larger count of whole seconds, so the earliest
  // end is after 1 s.
  EXPECT_GE(waited, 1s) << "it gives up only after more whole seconds than allowed";
  auto failed = second->wait_stderr_prefix("Q7_DESKTOP_FAILED ", 0ms);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "Q7_DESKTOP_FAILED занято: прежняя программа Q7 ещё работает с этой папкой данных");
  std::size_t warnings = 0;
  // Each comparison adds 1 for a matching line and 0 otherwise, so the sum is the number of
  // announcements.
  for (const auto& l : second->stderr_lines()) warnings += l.find("папка данных занята") != std::string::npos;
  EXPECT_EQ(warnings, 1u) << "the wait is announced once";
  first->send_signal(SIGTERM);
  expect_clean_stop(*first);
}

TEST_F(ProgramTest, ForgetSecretsWithMemoryStoreErasesNothing) {
  // Uses launch because this run ends by itself and prints no READY line to wait for.
  auto p = launch({"--data-dir", data_.string(), "--port=0", "--secrets", "memory", "--forget-secrets"});
  ASSERT_TRUE(p);
  auto exit = p->wait_exit(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ProgramExit{0, std::nullopt}));
  // Compares the whole output: exactly one line, with a count of 0 because a fresh memory store
  // holds nothing to erase.
  EXPECT_EQ(p->stdout_lines(), std::vector<std::string>{"Q7_DESKTOP_SECRETS_FORGOTTEN 0"});
}

}  // namespace

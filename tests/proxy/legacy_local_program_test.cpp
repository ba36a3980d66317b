// The earlier product's serverless workspaces in the real program: the first local sign-in takes the
// earlier active workspace, the account's start imports the earlier database once (its workspaces and
// pages land in the account's store, "local-done.json" is written), and the next start imports nothing.
#include "kernel/db.h"
#include "kernel/json.h"
#include "migrate/local_db/constants.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"
#include "support/program.h"
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;

// Starts the desktop binary twice over one data folder, with a hand-made SQLite database of the
// earlier product beside it. SetUp writes that database, launch() starts the process and hands
// back its port, and sign_in_locally() posts the login of the first run. The checks then use three
// sources: the log lines on stderr, the report file and, once the process has stopped, the
// account's store itself. The second run has no sign-in and must find the account in the data
// folder. launch() has to come before the methods that use program_ or port_.
const std::string kSecret = "legacy-local-program-launch-secret-0123456789";
// The import's event: its level, target, text and fields (one workspace's page and the workspaces).
constexpr std::string_view kImportedEvent = " INFO q7_desktop::bez_servera: без сервера: данные старой Корвелы перенесены";
// The event text goes into the pattern unescaped, which works because it holds no regex
// metacharacters. The closing $ makes "missing" the last field, while the start stays open for
// whatever the logger puts before the level.
const std::regex kImported(std::string(kImportedEvent) + R"( entities=\d+ files=\d+ missing=\d+$)");

class LegacyLocalProgramTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running side by side apart, and the
  // first remove_all clears what an earlier run with the same id left.
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("q7-legacy-local-program-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    data_ = tmp_ / "data";
    q7::test::LegacyFolder folder(tmp_ / "ostrel");
    q7::test::LegacyDb db(tmp_ / "ostrel" / "local.sqlite", false);
    db.exec(q7::test::kLegacyEntitySchema);
    // The active workspace is the second row, so an answer of "w2" cannot come from simply taking
    // the first workspace. The page hangs directly under w2 through parentId.
    db.exec("INSERT INTO users(id, email, active_workspace_id) VALUES('old-user', '" +
            std::string(q7::migrate::local_db::kLegacyPlaceholderLogin) + "', 'w2');"
            "INSERT INTO workspaces(id, name) VALUES('w1', 'Старое'), ('w2', 'Активное');"
            "INSERT INTO pages(id, title, parentId, created_by) VALUES('p1', 'Страница', 'w2', 'old-user');");
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(tmp_);
  }

  // Both launches get the same data folder and legacy root, so the second meets the state the
  // first left. The info level is needed because the test counts an INFO line.
  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, data_, tmp_,
                             {{"USER", "tester"},
                              {"Q7_DESKTOP_LAUNCH_SECRET", kSecret},
                              {"Q7_LEGACY_ROOT", (tmp_ / "ostrel").string()},
                              {"Q7_BRAND_NAME", "Q7 Корвела"},
                              {"Q7_LOG", "info"}});
  }
  void stop() {
    q7::test::stop_cleanly(*program_);
  }
  // The launch secret in the header must equal the one in the program's environment. Failures are
  // recorded with EXPECT, since ASSERT cannot be used in a method that returns a value.
  json::Json sign_in_locally() {
    const std::string body = R"({"serverUrl":"local://this-computer"})";
    std::string req = "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nx-q7-launch-secret: " + kSecret +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto bytes = q7::test::raw_exchange(port_, req, 60s);
    EXPECT_TRUE(bytes.has_value());
    auto parsed = bytes ? q7::test::parse_response(*bytes) : std::nullopt;
    EXPECT_TRUE(parsed && parsed->status == 200) << (parsed ? parsed->body : "");
    return parsed ? json::parse(parsed->body).value_or(nullptr) : json::Json();
  }
  // The test reads the report right after this returns, so it counts on the import being over by
  // the time this line is logged.
  bool started_account() {
    return program_->wait_stderr([](const std::string& l) { return l.find("Диск запущен") != std::string::npos; },
                                 120s)
        .has_value();
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t logged_like(const std::regex& re) const {
    std::size_t n = 0;
    for (const auto& l : program_->stderr_lines()) n += std::regex_search(l, re) ? 1 : 0;
    return n;
  }
  // A file that is missing gives an empty string, so the test's check for a non-empty report also
  // covers a report that was never written.
  std::string report() const {
    std::ifstream in(data_ / "migration" / "local-done.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path tmp_;
  fs::path data_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(LegacyLocalProgramTest, TheEarlierServerlessDatabaseIsImportedOnce) {
  launch();
  const json::Json answer = sign_in_locally();
  EXPECT_EQ(answer["workspaceId"], "w2");  // the earlier active workspace
  ASSERT_TRUE(started_account());
  // Kept as raw text, to be compared with the report after the second start.
  const std::string first = report();
  ASSERT_FALSE(first.empty());
  const json::Json parsed = json::parse(first).value_or(nullptr);
  EXPECT_EQ(parsed["old_user_id"], "old-user");
  EXPECT_EQ(parsed["workspaces"][0]["id"], "w2");
  EXPECT_EQ(logged_like(kImported), 1u);
  // The program is stopped before its database is opened from here, so the two do not use the
  // store at once.
  stop();

  {
    q7::kernel::db::OpenOptions options;
    // Without creation a missing store fails at the ASSERT below instead of turning into a new,
    // empty database.
    options.create = false;
    options.standard_pragmas = false;
    // The serverless account's store: the one store of an account under the sync folder.
    fs::path store;
    for (const auto& e : fs::recursive_directory_iterator(data_ / "sync")) {
      if (e.path().filename() == "sync.db" && e.path().string().find("_perenos") == std::string::npos) store = e.path();
    }
    auto conn = q7::kernel::db::Connection::open(store.string(), options);
    ASSERT_TRUE(conn) << conn.error().message;
    auto pages = conn->query_one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='PAGE' AND id='p1'");
    EXPECT_EQ(pages.value_or(0), 1);
    auto spaces = conn->query_one<std::int64_t>("SELECT count(*) FROM entities WHERE entity_type='WORKSPACE'");
    EXPECT_GE(spaces.value_or(0), 2);
  }

  // No sign-in this time: the account must start from what the first run saved.
  launch();
  // The lambda that joins the log runs only when the assertion fails.
  ASSERT_TRUE(started_account()) << [this] {
    std::string all;
    for (const auto& l : program_->stderr_lines()) all += l + "\n";
    return all;
  }();
  // Searches for the bare event text rather than the pattern, so an import logged with other
  // fields would be counted too.
  EXPECT_EQ(logged(kImportedEvent), 0u);
  EXPECT_EQ(report(), first);
  stop();
}

}  // namespace

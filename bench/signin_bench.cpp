// Offline sign-in through the program beside the key derivation it cannot avoid:
//   1. POST /v1/login while the node cannot be reached, against a stored offline record (median ms
//      over the requests, the whole round trip through the real q7-desktop);
//   2. one bare check of the same password against the same verifier (PBKDF2 with the verifier's
//      parameters), median ms, in the same run.
// Goal: the first within 1.2 times the second. Printed, not asserted.
#include "bench_support.h"
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "session/db.h"
#include "session/offline_login.h"
#include "session/secrets.h"
#include "session/session_helpers.h"
#include "session/session_manager.h"
#include "support/program.h"

#include <chrono>
#include <cstdio>

namespace {

namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using namespace std::chrono_literals;

constexpr int kRounds = 15;
// Nothing listens there: every node call fails at once.
constexpr std::string_view kServer = "http://127.0.0.1:1";

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  fs::path dir = q7::bench::scratch_dir("signin-bench");
  fs::path data = dir / "data";
  fs::create_directories(data);
  const std::string verifier = q7::session::offline_login::make_verifier("bench-password");
  {
    auto db = q7::session::db::Db::open(data / "desktop.db");
    if (!db) return 1;
    auto m = q7::session::SessionManager::create(*db, std::make_shared<q7::session::secrets::MemoryStore>(),
                                                 q7::kernel::Http::lazy([] { return nullptr; }));
    q7::session::OfflineRecord r;
    r.login = "bench@example.com";
    r.user_id = "u-bench";
    r.verifier = verifier;
    r.online_at = q7::session::now();
    m->put_offline_record(kServer, r);
  }

  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", data.string(), "--port=0", "--no-watch-stdin", "--secrets", "memory"};
  setup.env = {{"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}, {"Q7_LOG", "warn"}};
  auto self = fs::canonical("/proc/self/exe").parent_path();
  auto program = q7::test::Program::start(
      q7::test::desktop_binary((self.parent_path() / "src" / "app" / "q7-desktop").string()), std::move(setup));
  if (!program) return 1;
  auto ready = program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  if (!ready) return 1;
  auto port = static_cast<std::uint16_t>(json::parse(ready->substr(17)).value_or(nullptr).value("port", 0));

  const std::string body = json::dump(
      {{"email", "bench@example.com"}, {"password", "bench-password"}, {"serverUrl", std::string(kServer)}});
  const std::string request = "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> through;
  for (int i = 0; i < kRounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto bytes = q7::test::raw_exchange(port, request, 30s);
    double ms = ms_since(t);
    auto answer = bytes ? q7::test::parse_response(*bytes) : std::nullopt;
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "offline sign-in failed: %s\n", answer ? answer->body.c_str() : "no answer");
      return 1;
    }
    through.push_back(ms);
  }
  std::vector<double> bare;
  for (int i = 0; i < kRounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    bool ok = q7::session::offline_login::check("bench-password", verifier);
    bare.push_back(ms_since(t));
    if (!ok) return 1;
  }
  double a = q7::bench::p50(through);
  double b = q7::bench::p50(bare);
  std::printf("offline sign-in through the program: median %.1f ms over %d requests\n", a, kRounds);
  std::printf("bare key derivation (same verifier): median %.1f ms over %d checks\n", b, kRounds);
  std::printf("ratio %.2f (goal: within 1.2)\n", b > 0 ? a / b : 0.0);
  program->close_stdin();
  program.reset();
  fs::remove_all(dir);
  return 0;
}

// A signed-in session manager over a temporary desktop.db, a simulated node as its server, the
// forwarding host over both, and an offline handler that records what it was asked and answers what
// the test tells it to.
#pragma once
#include "node_client/client.h"
#include "kernel/json.h"
#include "proxy/forward.h"
#include "proxy/writes.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "support/sim_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace q7::proxy::test {

namespace fs = std::filesystem;
using kernel::Headers;
using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::RequestCtx;
using kernel::Task;

// Lets a test send one request through the forwarding code and look at everything it touched.
// SetUp builds the parts in order of need: database, secrets, read client, session manager,
// sign-in, window session, host. A test makes a request, run drives it through forward and gathers
// the answer into a Got, and RecordingHandler shows which hooks were asked on the way. The host's
// callbacks look up the handlers and the docs switch at each call, so a test may change them after
// SetUp.
inline constexpr std::string_view kShellSecret = "shell-secret-shell-secret-shell-secret";

// One call of a handler hook.
struct HookCall {
  std::string hook;
  std::string method;
  std::string uri;
  // Not always the request's body: for amend_read and after_online_write it is the answer they
  // were shown. It is empty for reads and for the hooks that get their body as a stream.
  std::optional<std::string> body;
};

// The hooks that record go through note, which logs the call and looks up an answer by the hook's
// name. That answer counts for offline_read, offline_write, online_read, guard_online_write and
// online_write; the other hooks do not use it.
class RecordingHandler final : public kernel::OfflineHandler {
 public:
  // Answers per hook name; none (the default) declines.
  std::map<std::string, HttpResponse> answers;
  std::optional<std::string> amended;  // what amend_read gives
  std::function<void()> on_guard;      // runs inside guard_online_write (turn tests)
  bool may_answer_reads = true;        // what may_answer_online_read says

  // Gives a copy taken under the lock, so a test can look through it while requests on other
  // threads go on recording.
  std::vector<HookCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Hook names in the order they were called. It must not take mutex_ itself, because calls() does
  // and a std::mutex cannot be locked twice by one thread.
  std::vector<std::string> hooks() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.hook);
    return out;
  }

  Task<std::optional<HttpResponse>> offline_read(const RequestCtx&, std::string_view method, const kernel::Target& target,
                                                const Headers&) override {
    co_return note("offline_read", method, target.text(), std::nullopt);
  }
  Task<std::optional<HttpResponse>> offline_write(const RequestCtx&, std::string_view method,
                                                 const kernel::Target& target, const Headers&, std::string body) override {
    co_return note("offline_write", method, target.text(), body);
  }
  Task<kernel::AnswerOrBody> offline_upload(const RequestCtx&, std::string_view method, const kernel::Target& target,
                                            const Headers&, kernel::BodyStreamPtr body) override {
    // The result of note is dropped, so an entry in answers for "offline_upload" changes nothing.
    // The body stream is handed back unread.
    note("offline_upload", method, target.text(), std::nullopt);
    co_return body;
  }
  Task<std::optional<HttpResponse>> online_read(const RequestCtx&, std::string_view method, const kernel::Target& target,
                                               const Headers&) override {
    co_return note("online_read", method, target.text(), std::nullopt);
  }
  // Not recorded, so a test that compares hooks() will not see this question being asked.
  bool may_answer_online_read(std::string_view, const kernel::Target&) const override { return may_answer_reads; }
  std::optional<std::string> amend_read(const RequestCtx&, std::string_view method, const kernel::Target& target,
                                        std::optional<std::string_view> answer) override {
    note("amend_read", method, target.text(), answer ? std::optional<std::string>(std::string(*answer)) : std::nullopt);
    return amended;
  }
  Task<std::optional<HttpResponse>> guard_online_write(const RequestCtx&, std::string_view method,
                                                      const kernel::Target& target, std::string_view body) override {
    // Runs before note and outside the mutex, so the callback may block or call calls(). The guard
    // call shows up in the record only once the callback has returned.
    if (on_guard) on_guard();
    co_return note("guard_online_write", method, target.text(), std::string(body));
  }
  void after_online_write(const RequestCtx&, std::string_view method, const kernel::Target& target, std::string_view,
                          std::optional<std::string_view> answer) override {
    note("after_online_write", method, target.text(),
         answer ? std::optional<std::string>(std::string(*answer)) : std::nullopt);
  }
  Task<kernel::AnswerOrBody> online_write(const RequestCtx&, std::string_view method, const kernel::Target& target,
                                          const Headers&, kernel::BodyStreamPtr body) override {
    // A set answer ends the write here; otherwise the stream is passed back untouched for the
    // write to go on with.
    if (auto a = note("online_write", method, target.text(), std::nullopt)) co_return std::move(*a);
    co_return body;
  }

 private:
  std::optional<HttpResponse> note(std::string hook, std::string_view method, std::string_view uri,
                                   std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    // hook is copied and not moved, because the lookup just below still needs it.
    calls_.push_back({hook, std::string(method), std::string(uri), std::move(body)});
    auto it = answers.find(hook);
    if (it == answers.end()) return std::nullopt;
    // Built field by field so that the stored answer stays whole for the next call. Its body must
    // be a string: std::get throws for a stream.
    HttpResponse copy;
    copy.status = it->second.status;
    copy.headers = it->second.headers;
    copy.body = std::get<std::string>(it->second.body);
    return copy;
  }
  mutable std::mutex mutex_;
  std::vector<HookCall> calls_;
};

inline HttpResponse answer_of(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// An answer with its body read whole.
struct Got {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // Set when the body stream could not be read whole; body is then left empty, which alone would
  // look like an empty answer.
  bool body_broken = false;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together give each running test its own database
    // directory.
    dir_ = fs::temp_directory_path() / ("q7-proxy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = session::db::Db::open(dir_ / "desktop.db");
    ASSERT_TRUE(db);
    db_ = *db;
    secrets_ = std::make_shared<session::secrets::MemoryStore>();
    reads_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.path_as_is = true;
      s.default_headers = kernel::node_headers(false);
      return node_client::create(s);
    });
    sessions_ = session::SessionManager::create(db_, secrets_, reads_);
    sign_in("tok-1", "u1");
    // The window session is opened after the sign-in; its id becomes the accessToken cookie that
    // window requests carry.
    auto window = sessions_->open_local_session();
    ASSERT_TRUE(window);
    window_ = *window;
    host_ = make_host(std::chrono::milliseconds(60000));
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void sign_in(std::string token, std::string user) {
    // Initializers run in order, so user is read for the refresh token ("u1" gives "refresh-u1")
    // before it is moved into user_id.
    session::Tokens t{.access_token = std::move(token),
                      .refresh_token = "refresh-" + user,
                      .expires_in = 3600,
                      .user_id = std::move(user)};
    ASSERT_TRUE(sessions_->store_tokens_from(node_.origin(), "login", t, std::nullopt));
  }

  static std::optional<std::string> access_cookie(const Headers& h) {
    auto c = h.get("cookie");
    if (!c) return std::nullopt;
    std::string_view v = *c;
    auto at = v.find("accessToken=");
    if (at == std::string_view::npos) return std::nullopt;
    // 12 is the length of "accessToken=". In "a=1; accessToken=s1; b=2" the name is found at 5 and
    // the next semicolon at 19, so 19 - 5 - 12 = 2 characters, "s1", are taken. Without a later
    // semicolon the rest of the header is the value.
    return std::string(v.substr(at + 12, v.find(';', at) == std::string_view::npos ? std::string_view::npos
                                                                                : v.find(';', at) - at - 12));
  }

  // A test may build a second host with a short write timeout; it shares the sessions, the read
  // client and the handlers with host_. The timeout is part of the write client's settings, so
  // each host gets its own write client.
  std::shared_ptr<Host> make_host(std::chrono::milliseconds write_timeout) {
    auto host = std::make_shared<Host>();
    host->sessions = sessions_;
    host->net = net_;
    host->reads = reads_;
    host->writes = kernel::Http::lazy(
        [write_timeout] { return node_client::create(write_client_settings(write_timeout)); });
    host->write_timeout = write_timeout;
    // Set an hour back, so the host does not look freshly started.
    host->started = std::chrono::steady_clock::now() - std::chrono::hours(1);
    // A missing header gives an empty optional, which never equals the secret.
    host->from_shell = [](const Headers& h) { return h.get("x-q7-launch-secret") == kShellSecret; };
    host->window_session = [s = sessions_](const Headers& h) -> std::optional<std::string> {
      auto id = access_cookie(h);
      if (!id || !s->check_local_session(*id)) return std::nullopt;
      return id;
    };
    // As the program's: a session seen before is known from memory, and a GET without a body then
    // takes the proxy's short road (the first sight of a session takes every step).
    host->window_session_known = [s = sessions_](const Headers& h) -> std::optional<bool> {
      auto id = access_cookie(h);
      if (!id) return false;
      return s->check_local_session_known(*id);
    };
    // Hands out a copy of the list made under the lock, so a handler added later is seen by the
    // next call. The lambda holds the fixture by pointer, so the host must not be used after the
    // fixture is gone.
    host->offline_handlers = [this] {
      std::lock_guard lock(handlers_mutex_);
      return handlers_;
    };
    host->docs = [this](const HttpRequest&, RequestCtx&) -> Task<std::optional<HttpResponse>> {
      if (!docs_set_) co_return std::nullopt;
      co_return answer_of(200, "\"docs router\"");
    };
    return host;
  }

  std::shared_ptr<RecordingHandler> add_handler() {
    auto h = std::make_shared<RecordingHandler>();
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(h);
    return h;
  }

  std::string window_cookie() const { return "accessToken=" + window_; }

  // Adds no headers of its own: a body given here has no declared length unless the caller sets
  // one, unlike in window_request.
  HttpRequest request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
  // A request from a signed-in window; a body goes with its length declared.
  HttpRequest window_request(std::string method, std::string target, std::string body = {}) {
    Headers h{{"cookie", window_cookie()}};
    if (!body.empty()) h.add("content-length", std::to_string(body.size()));
    return request(std::move(method), std::move(target), std::move(h), std::move(body));
  }

  // Runs forward and reads the answer's body whole.
  Got run(HttpRequest r, std::shared_ptr<Host> host = nullptr) {
    if (!host) host = host_;
    return q7::test::run_sync(go(std::move(host), std::move(r)));
  }
  // The arguments are taken by value so that they live in the coroutine's frame across each
  // suspension.
  static Task<Got> go(std::shared_ptr<Host> host, HttpRequest r) {
    RequestCtx ctx;
    // The window is read from the headers before the request is moved into forward.
    ctx.window = kernel::window_from(r.headers);
    HttpResponse res = co_await forward(host, std::move(r), ctx);
    Got g;
    g.status = res.status;
    g.headers = res.headers;
    if (auto* s = std::get_if<std::string>(&res.body)) {
      g.body = *s;
    } else if (auto* st = std::get_if<kernel::BodyStreamPtr>(&res.body)) {
      // Reading is capped at 2^31 bytes, 2 GiB.
      auto all = co_await kernel::read_all(**st, 1ull << 31);
      if (all) {
        g.body = std::move(*all);
      } else {
        g.body_broken = true;
      }
    }
    co_return g;
  }

  std::optional<session::db::Cached> cached(std::string_view target) {
    sessions_->settle_answers();  // answers are written by the cache's writer job
    return db_->cache_get(node_.origin(), target);
  }

  // Declared first and so destroyed last, after the host and the session manager that talk to it.
  q7::test::SimNode node_;
  fs::path dir_;
  std::shared_ptr<session::db::Db> db_;
  std::shared_ptr<session::secrets::MemoryStore> secrets_;
  kernel::Http reads_;
  std::shared_ptr<session::SessionManager> sessions_;
  // Online from the start; a test of the roads without the node has to change the state itself.
  netstate::NetMonitor net_ = [] {
    auto n = netstate::NetMonitor::create();
    n.set(kernel::NetState::Online);
    return n;
  }();
  std::string window_;
  std::shared_ptr<Host> host_;
  bool docs_set_ = false;
  std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<kernel::OfflineHandler>> handlers_;
};

}  // namespace q7::proxy::test

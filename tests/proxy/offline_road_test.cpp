// The road without the node: who may take it, what the offline handlers are asked in which order,
// preferences remembered up to their limit, uploads handed on as streams and bodies left unread
// when nobody could take them.
#include "proxy/ui_prefs.h"
#include "road_fixture.h"

namespace q7::proxy::test {
namespace {

using q7::test::SimRequest;
using q7::test::SimResponse;

// Sends requests through the proxy while the network state is Offline, or Degraded in one test,
// and checks who is answered, from which source and how much of the body was read. SetUp stores
// one cached read, and each test puts the handlers it needs into the shared handlers_ list before
// running a request. The handlers note the hooks called on them, so the tests can compare the
// order of the questions as well as the answer. Counting streams show whether a body was touched.
class OfflineRoadTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    net_.set(kernel::NetState::Offline);
    // The row is stored under the node's origin and the path, so GET /v1/workspaces has a cached
    // answer while /v1/tasks/t1 has none. The table of answers below needs both cases.
    db_->cache_put(node_.origin(), "/v1/workspaces",
                   session::db::Cached{200, std::string("application/json"), R"([{"id":"w1"}])"});
  }
  kernel::json::Json pending() {
    auto job = [this] { return ui_prefs::pending(*host_); };
    return job();
  }
  // Passing nullopt leaves Content-Length out, as for a body of unknown size. The stream is
  // shared, so the caller can still look at its counter after the request is gone.
  HttpRequest streamed(std::string method, std::string target, std::shared_ptr<CountingStream> body,
                       std::optional<std::uint64_t> declared) {
    HttpRequest r = window_request(std::move(method), std::move(target));
    if (declared) r.headers.set("content-length", std::to_string(*declared));
    r.body = kernel::BodyStreamPtr(std::move(body));
    return r;
  }
};

TEST_F(OfflineRoadTest, AnswersAndHandlerCalls) {
  enum class Caller { Stranger, Window, Shell };
  struct Case {
    const char* name;
    Caller caller;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> answering;  // hooks of the handler that answer
    std::uint16_t status;
    std::string answer;  // the body, or empty to skip
    // The hooks expected to be called, in order, including those that declined.
    std::vector<std::string> hooks;
  };
  const std::string refusal = R"({"message":"Нет связи с сервером","offline":true})";
  // The rows fix the order of the road. A read asks offline_read first, then the cache, and only
  // the cached answer goes through amend_read. A write asks offline_upload before offline_write. A
  // caller without a window session or shell secret gets 401 before a handler is asked.
  const std::vector<Case> cases{
      {"stranger refused", Caller::Stranger, "GET", "/v1/workspaces", "", {"offline_read"}, 401,
       R"({"message":"Нет сессии окна"})", {}},
      {"read from the handler", Caller::Window, "GET", "/v1/tasks/t1", "", {"offline_read"}, 200, "\"handler\"",
       {"offline_read"}},
      {"the shell reads too", Caller::Shell, "GET", "/v1/tasks/t1", "", {"offline_read"}, 200, "\"handler\"",
       {"offline_read"}},
      {"read from the cache", Caller::Window, "GET", "/v1/workspaces", "", {}, 200, R"([{"id":"w1"}])",
       {"offline_read", "amend_read"}},
      {"HEAD is not served from the cache", Caller::Window, "HEAD", "/v1/workspaces", "", {}, 503, refusal,
       {"offline_read"}},
      {"read nobody answers", Caller::Window, "GET", "/v1/tasks/t1", "", {}, 503, refusal, {"offline_read"}},
      {"write taken", Caller::Window, "POST", "/v1/tasks", R"({"title":"a"})", {"offline_write"}, 200,
       "\"handler\"", {"offline_upload", "offline_write"}},
      {"write nobody takes", Caller::Window, "PATCH", "/v1/tasks/t1", R"({"title":"a"})", {}, 503, refusal,
       {"offline_upload", "offline_write"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a handler of its own: one left from the row before could answer first, and
    // its noted hooks would mix with the new ones.
    handlers_.clear();
    auto h = add_handler();
    // Hooks not named in the row get no answer here and so count as declining.
    for (const std::string& hook : c.answering) h->answers[hook] = answer_of(200, "\"handler\"");
    Headers headers;
    if (c.caller == Caller::Window) headers.add("cookie", window_cookie());
    if (c.caller == Caller::Shell) headers.add("x-q7-launch-secret", std::string(kShellSecret));
    if (!c.body.empty()) headers.add("content-length", std::to_string(c.body.size()));
    Got got = run(request(c.method, c.target, headers, c.body));
    EXPECT_EQ(got.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer);
    }
    EXPECT_EQ(h->hooks(), c.hooks);
    // offline_write must get the whole body, in the row where it declines as well as in the one
    // where it answers.
    for (const HookCall& call : h->calls()) {
      if (call.hook == "offline_write") {
        EXPECT_EQ(call.body, c.body);
      }
    }
  }
  // Checked once after the loop, so it holds for all the rows together: offline, nothing was sent
  // to the node.
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(OfflineRoadTest, DegradedWritesTakeTheOfflineRoadWhenAHandlerCanQueue) {
  net_.set(kernel::NetState::Degraded);
  node_.on("*", "/v1/tasks", [](const SimRequest&) { return SimResponse::json(200, "\"node\""); });
  // With no handler to queue the write, a Degraded network still sends it to the node.
  Got without_handler = run(window_request("POST", "/v1/tasks", "{}"));
  EXPECT_EQ(without_handler.body, "\"node\"");
  auto h = add_handler();
  h->answers["offline_write"] = answer_of(201, "\"queued\"");
  // The node's answer above told the monitor it is back.
  net_.set(kernel::NetState::Degraded);
  EXPECT_EQ(run(window_request("POST", "/v1/tasks", "{}")).body, "\"queued\"");
  // The handler that took the write does not draw reads away: the GET still goes to the node.
  EXPECT_EQ(run(window_request("GET", "/v1/tasks")).body, "\"node\"");
}

TEST_F(OfflineRoadTest, PreferencePutIsRememberedUpToItsLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool remembered;
  };
  // The quotes count towards the size: 65534 letters plus 2 make 65536 bytes, the largest body
  // remembered. The next value is 69998 plus 2, or 70000 bytes.
  const std::string at_limit = "\"" + std::string(65534, 'a') + "\"";
  const std::string over = "\"" + std::string(69998, 'a') + "\"";
  const std::vector<Case> cases{
      {"small", "5", true},
      {"exactly the limit", at_limit, true},
      {"70000 bytes", over, false},
      {"not JSON", "dark", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, otherwise "theme" would still be there for the rows that
    // expect it not to be remembered.
    db_->delete_setting(*ui_prefs::pending_key(*host_));
    Got got = run(window_request("PUT", "/v1/ui-prefs/theme", c.body));
    // The window gets the same 200 and empty object whether or not the value was remembered, so
    // only the stored settings tell the rows apart.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    EXPECT_EQ(pending().contains("theme"), c.remembered);
  }
}

// With no handlers the refusal is already certain, so the 1000 declared bytes must stay in the
// stream.
TEST_F(OfflineRoadTest, WriteWithoutHandlersLeavesTheBodyUnread) {
  auto body = std::make_shared<CountingStream>(1000);
  Got got = run(streamed("DELETE", "/v1/tasks/t1", body, 1000));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(body->read.load(), 0u);
}

TEST_F(OfflineRoadTest, UploadReachesTheHandlerAsAStreamBeforeAnythingReadsIt) {
  auto declining = add_handler();
  auto taker = std::make_shared<UploadTaker>();
  {
    std::lock_guard lock(handlers_mutex_);
    // Added by hand because the taker is a type of its own, and placed second so that the
    // declining handler is asked first.
    handlers_.push_back(taker);
  }
  auto body = std::make_shared<CountingStream>(3 * 1024 * 1024 + 5);
  Got got = run(streamed("POST", "/v1/attachments/upload", body, 3 * 1024 * 1024 + 5));
  EXPECT_EQ(got.status, 201);
  // The taker answers with a byte count, here 3145733, which shows that the whole stream was there
  // for it to read.
  EXPECT_EQ(got.body, std::to_string(3 * 1024 * 1024 + 5));
  // The same stream object must arrive, not a copy or a buffer made on the way.
  EXPECT_EQ(taker->seen.get(), body.get());
  EXPECT_EQ(taker->read_before.load(), 0u);
  // Once the second handler has taken the upload, the first is not asked again through
  // offline_write.
  EXPECT_EQ(declining->hooks(), std::vector<std::string>{"offline_upload"});
}

TEST_F(OfflineRoadTest, UploadNobodyTakesEndsInTheOfflineAnswer) {
  auto h = add_handler();
  // A declared 600 MiB upload is never read: it could only be refused.
  auto huge = std::make_shared<CountingStream>(600ull * 1024 * 1024);
  Got got = run(streamed("POST", "/v1/attachments/upload", huge, 600ull * 1024 * 1024));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(huge->read.load(), 0u);
  // Unlike the small POST in the table of answers, this write never gets to offline_write.
  EXPECT_EQ(h->hooks(), std::vector<std::string>{"offline_upload"});

  // Without a declared length it is read only as far as the limit (made small here).
  auto host = make_host(std::chrono::milliseconds(60000));
  // Only this host gets the small limit. It works with the same handlers, which is why the handler
  // has noted offline_upload twice at the end.
  host->offline_body_limit = 256 * 1024;
  auto chunked = std::make_shared<CountingStream>(4ull * 1024 * 1024);
  Got over = run(streamed("POST", "/v1/attachments/upload", chunked, std::nullopt), host);
  EXPECT_EQ(over.status, 503);
  // Reading may run past the limit by up to 64 KiB: at most 327680 bytes here, far less than the 4
  // MiB on offer.
  EXPECT_LE(chunked->read.load(), 256u * 1024 + 64 * 1024);
  EXPECT_EQ(h->hooks(), (std::vector<std::string>{"offline_upload", "offline_upload"}));
}

}  // namespace
}  // namespace q7::proxy::test

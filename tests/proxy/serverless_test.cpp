// Serverless mode answers every call itself: the caller check, the body limit for every method,
// event streams, the mode's own answers, the offline handler (its "not here" refusals turned into
// not-found answers), the fixed answers and the placeholder for everything else.
#include "proxy/serverless_road.h"
#include "road_fixture.h"

namespace q7::proxy::test {
namespace {

// The mode's own answers are replaced by a stub that knows a single path, so these tests look at
// the order of the steps on the road and not at the local model.
class ServerlessTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_TRUE(sessions_->sign_in_local().has_value());
    auto window = sessions_->open_local_session();
    ASSERT_TRUE(window);
    window_ = *window;
    host_->handler_wait_nap = std::chrono::milliseconds(1);
    host_->serverless.own = [](std::string method, kernel::Target target,
                               std::string) -> Task<std::optional<std::string>> {
      // Any other method or path returns nullopt, which hands the request on to the offline
      // handler and the steps after it.
      if (method == "GET" && target.text() == "/v1/own") co_return R"({"own":true})";
      co_return std::nullopt;
    };
  }
};

TEST_F(ServerlessTest, AnswersInOrder) {
  struct Case {
    const char* name;
    bool window;
    std::string method;
    std::string target;
    std::optional<HttpResponse> handler;  // what the handler answers, if anything
    std::uint16_t status;
    std::string body;
    std::optional<std::string> source;  // "x-ostrel-data-source"
  };
  const std::string not_here = R"({"local":true,"message":"Недоступно без сервера"})";
  // Several rows give the handler an answer that must not be used, which proves the order: the
  // event stream still ends with 204 and the own answer still wins. A handler's 503 becomes 404
  // only when its JSON says "offline" is true, with a default text if the message is no string.
  // Other 503 answers pass through unchanged, while the 2 MiB one falls through to the
  // placeholder.
  const std::vector<Case> cases{
      {"stranger", false, "GET", "/v1/own", std::nullopt, 401, R"({"message":"Нет входа"})", std::nullopt},
      {"event stream", true, "GET", "/v1/notifications/stream", answer_of(200, "1"), 204, "", std::nullopt},
      {"event stream HEAD goes on", true, "HEAD", "/v1/notifications/stream", std::nullopt, 501, not_here,
       std::nullopt},
      {"own answer", true, "GET", "/v1/own", answer_of(200, "1"), 200, R"({"own":true})", "local"},
      {"handler answers", true, "GET", "/v1/tasks/t1", answer_of(200, "\"t1\""), 200, "\"t1\"", std::nullopt},
      {"handler not here", true, "GET", "/v1/tasks/t1", answer_of(503, R"({"message":"нет задачи","offline":true})"),
       404, R"({"code":"NOT_FOUND","local":true,"message":"нет задачи"})", std::nullopt},
      {"handler not here, message no text", true, "GET", "/v1/tasks/t1",
       answer_of(503, R"({"message":5,"offline":true})"), 404,
       R"({"code":"NOT_FOUND","local":true,"message":"Не найдено"})", std::nullopt},
      {"handler 503 not offline", true, "GET", "/v1/tasks/t1", answer_of(503, R"({"offline":false})"), 503,
       R"({"offline":false})", std::nullopt},
      {"handler 503 not JSON", true, "GET", "/v1/tasks/t1", answer_of(503, "busy"), 503, "busy", std::nullopt},
      {"handler 503 of 2 MiB", true, "GET", "/v1/tasks/t1",
       answer_of(503, R"({"offline":true,"pad":")" + std::string(2 * 1024 * 1024, 'p') + "\"}"), 501, not_here,
       std::nullopt},
      {"fixed empty answer", true, "GET", "/v1/cards", std::nullopt, 200, "[]", std::nullopt},
      {"nothing answers", true, "GET", "/v1/unknown", std::nullopt, 501, not_here, std::nullopt},
  };
  auto h = add_handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is shared by all rows, so an answer left from the row before would otherwise
    // leak into rows that expect none.
    h->answers.clear();
    if (c.handler) {
      // The response is rebuilt from its status and text. A row with a streamed body would make
      // std::get throw, so table answers must hold plain text.
      h->answers["offline_read"] = answer_of(c.handler->status, std::get<std::string>(c.handler->body));
    }
    HttpRequest r = c.window ? window_request(c.method, c.target) : request(c.method, c.target);
    Got got = run(std::move(r));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    auto source = got.header("x-ostrel-data-source");
    // The header view is copied into a string for the comparison, and an absent header stays
    // nullopt instead of becoming empty text.
    EXPECT_EQ(source ? std::optional<std::string>(std::string(*source)) : std::nullopt, c.source);
  }
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(ServerlessTest, WritesGoToTheHandlerWithTheirBody) {
  auto h = add_handler();
  h->answers["offline_write"] = answer_of(201, R"({"id":"t9"})");
  Got got = run(window_request("POST", "/v1/tasks", R"({"title":"a"})"));
  EXPECT_EQ(got.status, 201);
  // Exactly one call is recorded, so a write does not try the read hook first.
  ASSERT_EQ(h->calls().size(), 1u);
  EXPECT_EQ(h->calls()[0].hook, "offline_write");
  EXPECT_EQ(h->calls()[0].body, R"({"title":"a"})");
}

TEST_F(ServerlessTest, BodyOverTheLimitIsRefusedEvenForAGet) {
  // The stream is one byte over the limit, and the stub would answer this very path. Getting 413
  // shows that the body is checked before the mode's own answers, whatever the method.
  auto body = std::make_shared<CountingStream>(kServerlessBodyLimit + 1);
  HttpRequest r = window_request("GET", "/v1/own");
  r.body = kernel::BodyStreamPtr(body);
  Got got = run(std::move(r));
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, "body");

  // The counterpart: a GET with a small body is not refused for having one.
  auto fits = std::make_shared<CountingStream>(1024);
  HttpRequest ok = window_request("GET", "/v1/own");
  ok.body = kernel::BodyStreamPtr(fits);
  EXPECT_EQ(run(std::move(ok)).status, 200);
}

TEST_F(ServerlessTest, WaitsForTheAccountsHandlerAtAnyTime) {
  auto h = std::make_shared<RecordingHandler>();
  h->answers["offline_read"] = answer_of(200, "\"late\"");
  int asked = 0;
  // The first three calls return no handlers and the fourth returns one. A road that gave up on
  // the first empty list would answer with the placeholder, so the "late" body shows that it keeps
  // asking. The lambda refers to locals of this test, so the host must not call it after the test
  // body ends.
  host_->offline_handlers = [&]() -> Handlers {
    if (++asked < 4) return {};
    return {h};
  };
  Got got = run(window_request("GET", "/v1/tasks/t1"));
  EXPECT_EQ(got.body, "\"late\"");
  EXPECT_GE(asked, 4);
}

}  // namespace
}  // namespace q7::proxy::test

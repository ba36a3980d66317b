// The sync control routes over a real account store: the wake-ups, the status and its phases, the
// queue, the conflicts list, retry, discard and resolve with every body the reader accepts or refuses.
#include "disk_fixture.h"
#include "support/async.h"
#include "kernel/coro_sync.h"
#include "sync/api/control.h"
#include "sync/engine/status.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <tuple>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// The reply reduced to what the tests compare. The text is parsed anew at each json() call and
// returned by value; a text that does not parse becomes the JSON string "<not json>", so an empty
// parse result is not dereferenced.
struct Answer {
  int status = 0;
  std::string text;
  Json json() const {
    auto parsed = kernel::json::parse(text);
    return parsed ? *parsed : Json("<not json>");
  }
};

// The router holds a shared kick_ and a subscription to status_, so a test works it from both
// ends: it sets status_ before a request and asks woken() after it.
class SyncControl : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The page lies in the folder and the folder in the workspace. The conflicts test reads the
    // folder's name back as the page's location.
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w", 1),
                      entity("PAGE", "p1", Json{{"title", "План"}}, "f", "w", 3)});
    set_role_tx("w", "EDITOR");
    set_user("u1");
    router_.emplace(api::control_router(api::SyncHandle{disk(), kick_, status_.subscribe()}));
  }

  // No body and an empty body are different requests. std::nullopt sends neither header; "" still
  // sends a content-length of 0 and, unless content_type is empty, a content type. The retry route
  // takes the first as every failed operation and refuses an empty JSON body with 400.
  Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
              std::string content_type = "application/json") {
    kernel::IncomingRequest request;
    request.http.method = std::move(method);
    request.http.target = std::move(target);
    if (body) {
      if (!content_type.empty()) request.http.headers.add("content-type", content_type);
      request.http.headers.add("content-length", std::to_string(body->size()));
      request.http.body = kernel::stream_from_bytes(*body);
    } else {
      request.http.body = std::string();
    }
    // The handler is a coroutine and has run to its end before the response is read. A body that
    // is not held as text shows up as "<not bytes>".
    HttpResponse res = q7::test::run_sync(router_->handle(std::move(request)));
    const auto* text = std::get_if<std::string>(&res.body);
    return Answer{res.status, text ? *text : "<not bytes>"};
  }

  // Queues an update of the page and leaves it failed.
  std::int64_t failed_op(std::string_view title) {
    // The title also makes the operation's id, "a" giving "op-a", so calls with different titles
    // queue under different ids. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    store::Change change;
    change.entity_type = "PAGE";
    change.entity_id = "p1";
    change.data = Json{{"title", std::string(title)}};
    change.op_id = std::string("op-") + std::string(title);
    auto queued = store().queue().enqueue(change);
    EXPECT_TRUE(queued.has_value());
    EXPECT_TRUE(store().queue().mark_failed(queued->seq, "refused").has_value());
    return queued->seq;
  }
  // Parks a new edit of the page in conflict with the node's copy.
  std::int64_t conflict() {
    store::Change change;
    change.entity_type = "PAGE";
    change.entity_id = "p1";
    change.data = Json{{"title", "Мой план"}};
    auto queued = store().queue().enqueue(change);
    EXPECT_TRUE(queued.has_value());
    // The lookup answers in two layers: value() opens the result and *op the optional inside it.
    // The 4 and the node's title passed below come back in the conflicts list as serverVersion and
    // serverDisplayName.
    auto op = store().queue().op(queued->seq).value();
    auto id = store().conflicts().record_conflict(*op, 4, Json{{"title", "План узла"}}, std::nullopt,
                                      store::ConflictKind::BothEdited);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  // Whether a wake-up is kept for the engine (taking it): the kept permit completes the wait at once.
  bool woken() {
    using namespace boost::asio::experimental::awaitable_operators;
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // closure is a named local that outlives the run.
    auto race = [k = kick_]() -> kernel::Task<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(0));
      // The index of the result names the side that finished first, 0 being the notification. The
      // zero timer bounds the wait, so with no permit kept the answer is false instead of a hang.
      auto first = co_await (k->notified() || timer.async_wait(boost::asio::use_awaitable));
      co_return first.index() == 0;
    };
    return q7::test::run_sync(race());
  }

  std::shared_ptr<kernel::Notify> kick_ = std::make_shared<kernel::Notify>();
  // Declared before router_, so it is destroyed after the router that subscribed to it.
  kernel::Watch<engine::Status> status_{engine::Status{}};
  // Optional because it can be built only once the disk is open, and because a test that reopens
  // the disk has to build it again.
  std::optional<kernel::Router> router_;
};

// Query, body and content type do not matter to these routes: "?x=1" with a text/plain body still
// gets 202. Nothing takes the permit between the five calls, so they leave a single one and the
// second woken() is false.
TEST_F(SyncControl, TheFiveWakeUpsAnswerTheStatusAndCountAsOne) {
  engine::Status busy;
  busy.online = true;
  busy.pending = 2;
  status_.set(busy);
  for (auto [method, path] : {std::pair{"GET", "/desktop/sync/init"}, {"GET", "/desktop/sync/fast-sync"},
                              {"GET", "/desktop/sync/deep-sync"}, {"POST", "/desktop/sync/workspace"},
                              {"POST", "/local/manualSync"}}) {
    auto a = call(method, std::string(path) + "?x=1", "ignored", "text/plain");
    EXPECT_EQ(a.status, 202) << path;
    EXPECT_EQ(a.json()["accepted"], true);
    EXPECT_EQ(a.json()["status"], engine::to_json(status_.get())) << path;
  }
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
  EXPECT_EQ(call("GET", "/desktop/sync/elsewhere").status, 404);
}

// The rows show the precedence. local_only gives LOCAL whatever else holds; otherwise a stored
// cursor gives BOOTSTRAP_DONE; without a cursor, online chooses between BOOTSTRAP_RUNNING and
// NO_SYNC_STATE.
TEST_F(SyncControl, StatusPhases) {
  const struct {
    bool local, online, cursor;
    std::string phase;
  } cases[] = {
      {true, false, false, "LOCAL"},         {true, true, true, "LOCAL"},
      {false, false, false, "NO_SYNC_STATE"}, {false, true, false, "BOOTSTRAP_RUNNING"},
      {false, false, true, "BOOTSTRAP_DONE"},
  };
  for (const auto& c : cases) {
    // The cursor is a row in the store and outlives a round: the second case writes it and the
    // third expects none.
    exec("DELETE FROM meta WHERE key='cursor'");
    if (c.cursor) {
      ASSERT_TRUE(store().set_meta("cursor", "42").has_value());
    }
    engine::Status now;
    now.online = c.online;
    now.local_only = c.local;
    status_.set(now);
    auto a = call("GET", "/desktop/sync/status");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["phase"], c.phase) << c.local << c.online << c.cursor;
    EXPECT_EQ(a.json()["readOnly"], false);
    EXPECT_TRUE(a.json()["recovered"].is_null());
    EXPECT_EQ(a.json()["status"]["local_only"], c.local);
  }
  EXPECT_FALSE(woken());
}

// The status says how the disk is when it is asked, whatever the engine's last cycle saw: room that
// came back shows at once, room that went too.
TEST_F(SyncControl, TheStatusMeasuresTheDiskWhenAsked) {
  // The disk's callback and the test share this counter, so the free space can change between
  // requests without another reopen.
  auto free = std::make_shared<std::atomic<std::uint64_t>>(0);
  reopen(blobs::BlobOptions{.free_space = [free](const fs::path&) { return std::optional<std::uint64_t>(free->load()); }});
  // The router from SetUp was built on the handle taken before the reopen, so it is replaced by
  // one over the current disk.
  router_.emplace(api::control_router(api::SyncHandle{disk(), kick_, status_.subscribe()}));
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // The limit is 1 GiB, 1073741824 bytes: exactly that much is not low, one byte less is. In the
  // first and third cases the engine's flag says the opposite of the expected answer, which shows
  // that the measurement wins.
  for (auto [engine_saw, now, low] : {std::tuple{true, gib, false}, std::tuple{true, gib - 1, true},
                                       std::tuple{false, gib - 1, true}, std::tuple{false, 5 * gib, false}}) {
    engine::Status seen;
    seen.low_disk = engine_saw;
    status_.set(seen);
    free->store(now);
    auto a = call("GET", "/desktop/sync/status");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json()["status"]["low_disk"], low) << engine_saw << " " << now;
  }
}

TEST_F(SyncControl, QueueListsEveryUnsentOperation) {
  EXPECT_EQ(call("GET", "/desktop/sync/queue").json(), (Json{{"ops", Json::array()}}));
  const auto seq = failed_op("Новый");
  auto a = call("GET", "/desktop/sync/queue");
  ASSERT_EQ(a.status, 200);
  // A copy, since json() returns a temporary and a reference into it would dangle. The name
  // expected below is the title from the queued change, not the page's stored "План".
  const Json entry = a.json()["ops"][0];
  EXPECT_EQ(entry["seq"], seq);
  EXPECT_EQ(entry["state"], "failed");
  EXPECT_EQ(entry["operation"], "UPDATE");
  EXPECT_EQ(entry["entityType"], "PAGE");
  EXPECT_EQ(entry["entityId"], "p1");
  EXPECT_EQ(entry["lastError"], "refused");
  EXPECT_EQ(entry["name"], "Новый");
  EXPECT_TRUE(entry["createdAt"].is_number_integer());
  EXPECT_EQ(entry["attempts"], 0);
}

// The cases share one queue, so their order counts. The refusals change nothing; then s1 is
// retried, and the discard with a null seq finds only s2 still failed and answers 1. A one-element
// array is read as the seq, while a bare number or two elements give 422.
TEST_F(SyncControl, RetryAndDiscardReadTheirOptionalBody) {
  struct Case {
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string answer;  // JSON answer, or the start of a plain-text rejection
  };
  const auto s1 = failed_op("a");
  const auto s2 = failed_op("b");
  const Case cases[] = {
      {"/desktop/sync/queue/retry", "x", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"/desktop/sync/queue/retry", "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/desktop/sync/queue/retry", R"({"seq":"7"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/desktop/sync/queue/retry", R"({"seq":1,"seq":2})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `seq`"},
      {"/desktop/sync/queue/retry", "[1,2]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/desktop/sync/queue/retry", std::to_string(s1 + 100), "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/desktop/sync/queue/discard", "{\"seq\":" + std::to_string(s1 + 100) + "}", "application/vnd.x+json", 200,
       R"({"discarded":0})"},
      {"/desktop/sync/queue/retry", "[" + std::to_string(s1) + "]", "application/json", 200, R"({"retried":1})"},
      {"/desktop/sync/queue/discard", R"({"seq":null,"other":1})", "application/json", 200, R"({"discarded":1})"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.value_or("");
    if (c.status == 200) {
      EXPECT_EQ(a.text, c.answer);
      // A request that was accepted wakes the engine even when it matched nothing, as the discard
      // of s1 + 100 with its 0 shows.
      EXPECT_TRUE(woken());
    } else {
      EXPECT_TRUE(a.text.starts_with(c.answer)) << a.text;
      EXPECT_FALSE(woken());
    }
  }
  // The discard of every failed operation gave up the page's edits, the retried one with them.
  EXPECT_TRUE(store().queue().ops({store::OpState::Failed}).value().empty());
  // The discarded operation can still be read by its seq; what changed is its state.
  EXPECT_NE(store().queue().op(s2).value()->state, store::OpState::Failed);

  // No body and no Content-Type: every failed operation.
  failed_op("c");
  failed_op("d");
  auto all = call("POST", "/desktop/sync/queue/retry");
  EXPECT_EQ(all.text, R"({"retried":2})");
  // "{}" reads as every failed operation too. The call before it left none failed, hence 0.
  EXPECT_EQ(call("POST", "/desktop/sync/queue/retry", "{}").text, R"({"retried":0})");
}

TEST_F(SyncControl, ConflictsAreListedAndResolved) {
  const auto id = conflict();
  auto listed = call("GET", "/desktop/sync/conflicts");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json()["conflicts"].size(), 1u);
  const Json entry = listed.json()["conflicts"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["kind"], "both_edited");
  EXPECT_EQ(entry["entityId"], "p1");
  EXPECT_EQ(entry["serverVersion"], 4);
  EXPECT_EQ(entry["displayName"], "Мой план");
  EXPECT_EQ(entry["serverDisplayName"], "План узла");
  EXPECT_TRUE(entry["localFile"].is_null());
  EXPECT_EQ(entry["choices"], (Json{"keep_both", "keep_mine", "keep_server"}));
  EXPECT_TRUE(entry.contains("kindText"));
  EXPECT_EQ(entry["location"], "Папка");

  const std::string path = "/desktop/sync/conflicts/" + std::to_string(id) + "/resolve";
  const struct {
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string text;
  } refused[] = {
      {path, std::nullopt, "", 415, "Expected request with `Content-Type: application/json`"},
      {path, "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {path, "{}", "application/json", 422, "Failed to deserialize the JSON body into the target type: missing field"},
      {"/desktop/sync/conflicts/abc/resolve", R"({"choice":"mine"})", "application/json", 400,
       R"({"error":"нет id конфликта"})"},
      {path, R"({"choice":"theirs"})", "application/json", 400,
       R"({"error":"choice: keep_both | keep_mine | keep_server"})"},
      {"/desktop/sync/conflicts/999/resolve", R"(["mine"])", "application/json", 404, ""},
  };
  // A refusal must leave the conflict open and the engine asleep: the same conflict is resolved
  // further down.
  for (const auto& r : refused) {
    auto a = call("POST", r.path, r.body, r.content_type);
    EXPECT_EQ(a.status, r.status) << r.path << " " << r.body.value_or("");
    EXPECT_TRUE(a.text.starts_with(r.text)) << a.text;
    EXPECT_FALSE(woken());
  }
  // The table's empty prefix matches any text, so the 404 message is checked here. That it is
  // reached shows that the array form and the short "mine" pass the reader.
  EXPECT_EQ(call("POST", "/desktop/sync/conflicts/999/resolve", R"(["mine"])").json()["message"],
            "не найдено: конфликт 999");

  // "both" is taken like "keep_both" and makes a copy, whose id is returned.
  auto resolved = call("POST", path, R"({"choice":"both"})");
  ASSERT_EQ(resolved.status, 200) << resolved.text;
  EXPECT_EQ(resolved.json()["resolved"], true);
  EXPECT_TRUE(resolved.json()["copyId"].is_string());
  EXPECT_TRUE(woken());
  // Resolving the same conflict again, even with another choice, reports it resolved with null
  // ids.
  EXPECT_EQ(call("POST", path, R"({"choice":"keep_mine"})").text,
            R"({"copyId":null,"copyName":null,"opId":null,"resolved":true})");
  EXPECT_EQ(call("GET", "/desktop/sync/conflicts").json()["conflicts"], Json::array());
}

}  // namespace
}  // namespace q7::sync::test

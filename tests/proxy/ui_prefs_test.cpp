// Preferences written without the node: what the cached preferences and the pending record hold,
// the flush that delivers them once the node answers again, and the lock that keeps concurrent
// offline writes from losing one another.
#include "proxy/ui_prefs.h"
#include "road_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace q7::proxy::test {
namespace {

using q7::test::SimRequest;
using q7::test::SimResponse;

namespace json = kernel::json;

// Works with two records of one write: the cached preferences the window reads back, and the
// pending record in the settings table that a flush sends to the node. Tests switch the connection
// state by hand and go through the same entry point as the window.
class UiPrefsTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // The answer is a 404 on purpose: any answer shows that the node is there, and that is enough
    // to start a flush.
    node_.on("GET", "/v1/anything", [](const SimRequest&) { return SimResponse::json(404, "{}"); });
  }
  // Needs a signed-in user with an id; without one there is no key to dereference.
  std::string key() { return *ui_prefs::pending_key(*host_); }
  json::Json pending() { return ui_prefs::pending(*host_); }
  json::Json cached_prefs() {
    auto c = cached("/v1/ui-prefs");
    // JSON null stands for "nothing cached", which differs from a cached empty object.
    if (!c) return nullptr;
    return *json::parse(c->body);
  }
  // The window is told 200 with an empty object although the node never saw the write. The state
  // stays Offline afterwards.
  void put_offline(std::string raw_key, std::string body) {
    net_.set(kernel::NetState::Offline);
    Got got = run(window_request("PUT", "/v1/ui-prefs/" + raw_key, std::move(body)));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
  }
  // Any answer of the node starts a flush; it runs to its end before `run` returns.
  void node_answers() {
    net_.set(kernel::NetState::Online);
    run(window_request("GET", "/v1/anything"));
  }
  std::size_t puts_seen() {
    std::size_t n = 0;
    for (const auto& r : node_.requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }
};

// The cache uses the decoded key because that is what the window looks up, while the pending
// record keeps the raw one so that the flush can put it back into the URL unchanged. The second
// write must merge with the first in both places.
TEST_F(UiPrefsTest, OfflinePutLandsDecodedInTheCacheAndRawInPending) {
  put_offline("a%20b", "5");
  EXPECT_EQ(cached_prefs(), json::Json({{"a b", 5}}));
  EXPECT_EQ(pending(), json::Json({{"a%20b", 5}}));
  EXPECT_EQ(cached("/v1/ui-prefs")->content_type, "application/json");

  put_offline("theme", R"("dark")");
  EXPECT_EQ(cached_prefs(), json::Json({{"a b", 5}, {"theme", "dark"}}));
  EXPECT_EQ(*db_->setting(key()), R"({"a%20b":5,"theme":"dark"})");
}

// Keys are decoded like form data: a plus is a space, an ampersand ends the key, and a lone
// percent sign stays as it is. A byte that is not valid UTF-8 (%FF) becomes U+FFFD, whose bytes
// are EF BF BD.
TEST_F(UiPrefsTest, DecodedKeys) {
  struct Case {
    const char* raw;
    const char* decoded;
  };
  const std::vector<Case> cases{
      {"a%20b", "a b"}, {"a+b", "a b"}, {"a&b", "a"}, {"%D1%8F", "я"}, {"%FF", "\xEF\xBF\xBD"}, {"50%", "50%"}};
  for (const Case& c : cases) EXPECT_EQ(ui_prefs::decoded_key(c.raw), c.decoded) << c.raw;
}

TEST_F(UiPrefsTest, FlushSendsPendingValuesWhenTheNodeAnswersAgain) {
  q7::test::SimPrefs prefs(node_);
  put_offline("a%20b", "5");
  put_offline("theme", R"({"dark":true})");
  EXPECT_EQ(node_.request_count(), 0u);
  node_answers();
  EXPECT_EQ(prefs.values(), (std::map<std::string, std::string>{{"a%20b", "5"}, {"theme", R"({"dark":true})"}}));
  EXPECT_FALSE(db_->setting(key()).has_value()) << "an empty record deletes its row";
  for (const auto& r : node_.requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    }
  }
  // Nothing pending any more: later answers send nothing.
  node_answers();
  // Still the two PUTs of the first flush, counted over the whole test.
  EXPECT_EQ(puts_seen(), 2u);
}

TEST_F(UiPrefsTest, FlushStopsAtTheFirstRefusal) {
  q7::test::SimPrefs prefs(node_);
  prefs.fail_with(500);
  put_offline("a", "1");
  put_offline("b", "2");
  node_answers();
  // Two values are pending but only one PUT is seen: the first refusal ends the flush, and both
  // values stay for the next answer.
  EXPECT_EQ(puts_seen(), 1u);
  EXPECT_EQ(pending(), json::Json({{"a", 1}, {"b", 2}}));

  prefs.fail_with(0);
  node_answers();
  EXPECT_EQ(pending(), json::Json::object());
  EXPECT_EQ(prefs.values().size(), 2u);
}

TEST_F(UiPrefsTest, AValueChangedDuringItsFlushStaysPending) {
  put_offline("k", "1");
  const std::string k = key();
  // While the node takes the old value, the window writes a new one.
  node_.on("PUT", "/v1/ui-prefs/{key}", [this, k](const SimRequest&) {
    // The flush has sent 1 and the record now says 2. It may drop the key only if the stored value
    // is still the one it sent, or the newer write would be lost.
    db_->set_setting(k, R"({"k":2})");
    return SimResponse::json(200, "{}");
  });
  node_answers();
  EXPECT_EQ(pending(), json::Json({{"k", 2}}));
}

TEST_F(UiPrefsTest, OnlinePutTakenByTheNodeIsNoLongerPending) {
  q7::test::SimPrefs prefs(node_);
  put_offline("k", "1");
  put_offline("other", "1");
  net_.set(kernel::NetState::Online);
  prefs.fail_with(500);
  // The 500 is an answer too, so the node counts as present, but the value was not taken and must
  // stay pending.
  EXPECT_EQ(run(window_request("PUT", "/v1/ui-prefs/k", "3")).status, 500);
  EXPECT_TRUE(pending().contains("k")) << "a refused PUT forgets nothing";
  prefs.fail_with(0);
  // The record still holds the old 1 for k. If this PUT did not clear it, the flush started by the
  // same answer would write 1 over the 3 just stored.
  EXPECT_EQ(run(window_request("PUT", "/v1/ui-prefs/k", "3")).status, 200);
  EXPECT_EQ(prefs.values().at("k"), "3");
  EXPECT_EQ(prefs.values().at("other"), "1") << "the node's answer flushed the rest";
  EXPECT_EQ(pending(), json::Json::object());
}

// Each write reads, changes and stores the same JSON record. The ten coroutines share one
// io_context and can interleave wherever they suspend, so without the lock a later store could
// wipe out an earlier key.
TEST_F(UiPrefsTest, TenConcurrentOfflinePutsAreAllKept) {
  net_.set(kernel::NetState::Offline);
  boost::asio::io_context io;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    // Counts a write only if it neither threw nor was refused, so a lost task shows up here as
    // well as in the records.
    boost::asio::co_spawn(io, go(host_, window_request("PUT", "/v1/ui-prefs/k" + std::to_string(i), std::to_string(i))),
                          [&](std::exception_ptr e, Got got) { ok += !e && got.status == 200; });
  }
  io.run();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(pending().size(), 10u);
  EXPECT_EQ(cached_prefs().size(), 10u);
}

TEST_F(UiPrefsTest, FlushSendsOnlyWithTheFlushedServersOwnToken) {
  q7::test::SimNode other;
  q7::test::SimPrefs other_prefs(other);
  // A pending key is the prefix, the server's origin and the user id after a "#", so the record
  // itself names the server it belongs to.
  const std::string other_key = std::string(kPrefsPendingPrefix) + other.origin() + "#u1";
  db_->set_setting(other_key, R"({"k":1})");
  // The signed-in server is `node_`: its token must not go to `other`.
  q7::test::run_sync(ui_prefs::flush_to(host_, other.origin(), other_key));
  // Not even an unauthorized request may go out, and the record must stay for when that server is
  // signed in again.
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(*db_->setting(other_key), R"({"k":1})");
}

TEST_F(UiPrefsTest, WithoutAUserIdOnlyTheCachedPreferencesChange) {
  db_->clear_user_id(node_.origin());
  // The session has to be reloaded to notice that the id is gone from the database.
  sessions_->reload_active();
  put_offline("k", "1");
  EXPECT_EQ(cached_prefs(), json::Json({{"k", 1}}));
  EXPECT_FALSE(ui_prefs::pending_key(*host_).has_value());
  // Looks for the bare prefix, so a record stored under any origin or user would be found.
  EXPECT_FALSE(db_->has_setting_prefix(kPrefsPendingPrefix));
}

}  // namespace
}  // namespace q7::proxy::test

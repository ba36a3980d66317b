// The account's sync service: start and stop, the online flag, the hooks as the proxy calls them, and
// window uploads through the streaming multipart reader.
#include "kernel/bearer.h"
#include "kernel/digest.h"
#include "service_fixture.h"
#include "sync/api/window_upload.h"
#include "sync/api/after_write.h"

#include <openssl/evp.h>

namespace q7::sync::test {
namespace {

namespace json = kernel::json;
using kernel::Headers;
using kernel::HttpResponse;

// A signed-in account of the serverless address: an account id and no node.
class LocalSession final : public kernel::Session {
 public:
  std::optional<boost::urls::url> node_url() const override { return std::nullopt; }
  kernel::Task<std::optional<kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return "local-user"; }
};

// An answer's body is a variant, and a file answer holds no text. The marker lets a failure
// message print for such an answer instead of throwing on the wrong alternative.
std::string service_body_of(const HttpResponse& r) {
  auto* s = std::get_if<std::string>(&r.body);
  return s ? *s : std::string("<not bytes>");
}

// --- Start and stop ----------------------------------------------------------------------------------

TEST_F(ServiceFixture, TwoAccountsStartAndStopInTurnLeavingNoTask) {
  net_.set(kernel::NetState::Offline);  // the engine stands still without asking the node
  // Taken after the fixture has opened its Disk and before any service exists, so coming back to
  // this number shows that the stopped service left nothing running.
  const std::size_t before = kernel::live_tasks();

  auto server = start_server();
  EXPECT_EQ(server.task_count(), 3u);  // online flag, engine, daily clean-up
  ASSERT_NE(server.remote(), nullptr);
  // Store reads come back in two layers: the outer one says whether the read worked, the inner one
  // whether the key is there. Hence the double check here and the double dereference below.
  const auto device = store().meta("device_id");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ(server.remote()->device_id(), **device);
  // This test doesn't call seed_workspace(), which elsewhere writes the same key, so the value
  // isn't left over from seeding.
  EXPECT_EQ(**store().meta("user_id"), "u1");
  EXPECT_FALSE(*store().local_only());
  // The fixture keeps its own handle of the service in started_ and stops it again in its
  // destructor, so stop() has to bear being repeated.
  server.stop();
  server.stop();  // the second call finds nothing left
  EXPECT_EQ(server.task_count(), 0u);
  // task_count() is zero as soon as stop() returns, while the runtime's own count is polled.
  // wait_until records the failure itself, so its result can be dropped here.
  wait_until([&] { return kernel::live_tasks() == before; });

  // A second folder under the same temporary directory gives this account its own store, so the
  // metadata checked below can't come from the first account.
  Disk local_disk = open_disk("local");
  auto local = start(local_disk, std::make_shared<LocalSession>(), std::nullopt);
  EXPECT_EQ(local.task_count(), 1u);  // the clean-up only
  EXPECT_EQ(local.remote(), nullptr);
  EXPECT_TRUE(local.status().get().local_only);
  EXPECT_TRUE(*local_disk.store()->local_only());
  // One dereference opens the read result and leaves the inner optional, so this checks that the
  // key is absent, not that the read failed.
  EXPECT_FALSE(*local_disk.store()->meta("device_id"));
  EXPECT_EQ(**local_disk.store()->meta("node_url"), "local");
  local.stop();
  wait_until([&] { return kernel::live_tasks() == before; });
}

// start_server() passes the simulated node's origin as the server, which differs from the address
// stored beforehand. The stored one has to survive the start.
TEST_F(ServiceFixture, KeptNodeUrlIsNotRewritten) {
  net_.set(kernel::NetState::Offline);
  ASSERT_TRUE(store().set_meta("node_url", "https://elsewhere.example").has_value());
  start_server().stop();
  EXPECT_EQ(**store().meta("node_url"), "https://elsewhere.example");
}

// The test clock records the waits asked of it. A further wait of the engine therefore means that
// the earlier one ended and the engine went round again, which is how a wake-up is seen without
// real time passing.
TEST_F(ServiceFixture, OnlineFollowerEndsAnEngineWaitOnEveryNetworkChange) {
  auto clock = std::make_shared<TestClock>();
  service::ServiceOptions options;
  options.clock = clock;
  // The returned handle is dropped on purpose: the copy in started_ is the one the fixture stops
  // at the end.
  start_server(options);
  // Cycle waits of the engine only (the clean-up asks for one day).
  auto engine_waits = [&] {
    std::size_t n = 0;
    for (const auto& w : clock->waits()) n += w.d != service::kCleanupEvery ? 1 : 0;
    return n;
  };
  // The engine must already be in a wait before the network changes, otherwise its very first wait
  // could be mistaken for a wake-up.
  wait_until([&] { return engine_waits() >= 1; });
  bool day_asked = false;
  for (const auto& w : clock->waits()) day_asked = day_asked || w.d == service::kCleanupEvery;
  EXPECT_TRUE(day_asked) << "the first clean-up waits a day";
  // Degraded still counts as online: the flag keeps its value and the engine still wakes.
  for (auto state : {kernel::NetState::Degraded, kernel::NetState::Online, kernel::NetState::Offline}) {
    // The count is read before the state is set. Read afterwards, it might already include the new
    // wait, and the check below would then run until the hang guard.
    const std::size_t seen = engine_waits();
    // The watch begins as Online, so the sequence Degraded, Online, Offline is a real change of
    // value at each step.
    net_.set(state);
    EXPECT_TRUE(wait_until([&] { return engine_waits() > seen; })) << kernel::net_state_name(state);
  }
}

// --- Hooks -------------------------------------------------------------------------------------------

struct HookCase {
  // Shown by SCOPED_TRACE, so a failure inside the shared loop names the row it belongs to.
  std::string name;
  std::string hook;  // offline_read, offline_write, online_read, guard
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
  int status;  // 0: declined
  // A fragment the body text must contain. Empty skips the check, which the attachment row needs
  // because its answer is a file and not text.
  std::string answer_has;
};

// The rows share one store and one service and run in order, so the final check of the queue
// depends on the order of the table as well as on its content.
TEST_F(ServiceFixture, HooksAnswerOrDeclineAsTheProxyAsks) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  // A big attachment whose content is stored locally, and a page with an unsent edit.
  const std::string big(1000, 'x');
  // The stored content is 1000 bytes, while the attachment's data below claims 60 MiB. The claimed
  // size makes it a large attachment, and the length checked at the end is that of the stored
  // copy.
  auto blob = disk_->blobs().put_bytes(big);
  ASSERT_TRUE(blob);
  put_all(store(), {entity("ATTACHMENT", "a1",
                           Json{{"id", "a1"}, {"fileSize", 60 * 1024 * 1024}, {"name", "big.bin"},
                                {"contentType", "application/x-big"}},
                           "w", "w", 5),
                    entity("PAGE", "p2", Json{{"id", "p2"}, {"title", "Busy"}}, "w", "w", 1),
                    entity("WORKSPACE", "closed", Json{{"name", "C"}}),
                    entity("PAGE", "pc", Json{{"id", "pc"}, {"title", "Closed"}}, "closed", "closed", 1)});
  // The lambda names its return type because it returns from two places. A failed role change
  // returns early, so the content row isn't attempted after it.
  ASSERT_TRUE(store().with_tx([&](store::Tx& tx) -> store::Result<void> {
    if (auto ok = store().entities().set_role_tx(tx, "closed", "VIEWER"); !ok) return ok;
    // The "5" is the same number the attachment's entity was given above, which ties this content
    // to that state of the attachment.
    return store().caches().put_content_tx(tx, "a1", "5", blob->sha256, static_cast<std::int64_t>(big.size()), false);
  }));
  // The node's last full answer for p1, which an offline detail read gives back.
  ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}, {"title", "Old"}}));
  // This edit is what the guard row for p2 runs into: with an unsent change already queued, a
  // later online write of the page has to queue behind it.
  store::Change edit{store::Operation::Update, "PAGE", "p2", Json{{"title", "Mine"}}, 1};
  ASSERT_TRUE(disk_->change(edit));
  auto service = start_server();

  const std::vector<HookCase> cases = {
      {"read answered", "offline_read", "GET", "/v1/pages/p1", {}, "", 200, "\"title\":\"Old\""},
      {"read not handled", "offline_read", "GET", "/v1/widgets/p1", {}, "", 0, ""},
      {"write queued", "offline_write", "PUT", "/v1/pages/p1", {}, R"({"title":"New"})", 200, "\"title\":\"New\""},
      {"write refused", "offline_write", "PUT", "/v1/pages/pc", {}, R"({"title":"No"})", 403, "ERR403"},
      {"large attachment from its local copy", "online_read", "GET", "/v1/attachments/a1/content?download=true", {},
       "", 200, ""},
      {"a range goes to the node", "online_read", "GET", "/v1/attachments/a1/content", {{"range", "bytes=0-9"}}, "",
       0, ""},
      {"other parameters go to the node", "online_read", "GET", "/v1/attachments/a1/content?x=1", {}, "", 0, ""},
      {"online write behind an unsent edit is queued", "guard", "PUT", "/v1/pages/p2", {}, R"({"title":"Later"})",
       200, "\"title\":\"Later\""},
      {"online write the window saw lets go", "guard", "PUT", "/v1/folders/f1", {}, R"({"name":"N"})", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the window name "win-1", as if one window had made all the requests.
    kernel::RequestCtx rq{std::string("win-1")};
    // Stays empty if no hook name below matches. A misspelt hook would then look like a declined
    // request, so a row expecting 0 needs its hook name spelled exactly.
    std::optional<HttpResponse> answer;
    if (c.hook == "offline_read") answer = on_rt(service.offline_read(rq, c.method, kernel::Target(c.uri), c.headers));
    if (c.hook == "offline_write") answer = on_rt(service.offline_write(rq, c.method, kernel::Target(c.uri), c.headers, c.body));
    if (c.hook == "online_read") answer = on_rt(service.online_read(rq, c.method, kernel::Target(c.uri), c.headers));
    if (c.hook == "guard") answer = on_rt(service.guard_online_write(rq, c.method, kernel::Target(c.uri), c.body));
    // An empty optional is how a hook declines. There is no response to look at, so the row ends
    // here.
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << service_body_of(*answer);
    if (!c.answer_has.empty()) {
      EXPECT_NE(service_body_of(*answer).find(c.answer_has), std::string::npos) << service_body_of(*answer);
    }
  }

  // The writes that were taken are queued; the refused one left nothing.
  std::vector<std::string> kinds;
  // Each operation becomes text such as "p1 HTTP", so one comparison covers which entities were
  // queued, the kind of operation and their order.
  for (const auto& op : queued_ops()) kinds.push_back(op.entity_id + " " + std::string(op.operation.text()));
  // "p2 UPDATE" is the edit made before the service started, "p1 HTTP" comes from the offline
  // write row and "p2 HTTP" from the guard row. The refused write of pc is absent.
  EXPECT_EQ(kinds, (std::vector<std::string>{"p2 UPDATE", "p1 HTTP", "p2 HTTP"}));
  // The local copy is served as a file with its own name and type.
  auto file = on_rt(service.online_read({}, "GET", kernel::Target("/v1/attachments/a1"), {}));
  ASSERT_TRUE(file);
  // A null pointer here means the answer carried some other kind of body, such as plain bytes.
  auto* fb = std::get_if<kernel::FileBody>(&file->body);
  ASSERT_NE(fb, nullptr);
  // The blob store finds content by its SHA-256, so the answer must point at the stored blob
  // itself and not at a copy.
  EXPECT_EQ(fb->path, disk_->blobs().path(blob->sha256));
  EXPECT_EQ(fb->length, big.size());
  EXPECT_EQ(file->headers.get("content-type"), "application/x-big");
}

TEST_F(ServiceFixture, OnlineWriteIsGuardedAgainstTheNodeAndFollowedByADetailReRead) {
  // The engine stands still, so only the hooks read the node: its pull would take the node's title.
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  // The node's page is one step ahead of the seeded one, 4 against 3, and its updatedAt is 100
  // seconds later.
  sim_.put_at("PAGE", "p1", Json{{"id", "p1"}, {"title", "Node edit"}, {"updatedAt", 1'700'000'100'000}}, 4);
  auto service = start_server();
  kernel::RequestCtx rq{std::string("win-1")};
  // The window saw "Old"; the node has moved on to "Node edit": the write is queued, not sent.
  ASSERT_TRUE(store().caches().put_served(rq.window, "PAGE", "p1", Json{{"id", "p1"}, {"title", "Old"}}));
  // The guard compares what this window was served with what the node holds now, so the same
  // window name has to be used for both calls.
  auto guarded = on_rt(service.guard_online_write(rq, "PUT", kernel::Target("/v1/pages/p1"), R"({"title":"Mine"})"));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 200);
  // Asserted rather than expected, because the next line indexes the first element.
  ASSERT_EQ(queued_ops().size(), 1u);
  EXPECT_EQ(queued_ops()[0].operation, store::Operation::Http);

  // A task written online: the cached detail takes the write at once, then the node's detail.
  sim_.put_at("PROJECTTASK", "t1", Json{{"id", "t1"}, {"title", "From node"}, {"extra", 1}}, 3);
  // This cached detail has no "extra" key, and neither have the request and the answer below. Once
  // the key shows up in the cache, it can only have come from reading the node again.
  ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "t1", 2, Json{{"id", "t1"}, {"title", "Task"}}));
  // Called directly and not through on_rt: the hook returns without waiting for the re-read, which
  // is why the cache is polled below.
  service.after_online_write(rq, "PUT", kernel::Target("/v1/project/task/t1"), R"({"title":"Sent","updatedAt":5})",
                             R"({"id":"t1","title":"Sent"})");
  EXPECT_TRUE(wait_until([&] {
    auto d = store().caches().detail("PROJECTTASK", "t1");
    return d && *d && json::find(**d, "extra");
  }));
  auto t1 = store().entities().entity("PROJECTTASK", "t1");
  // The stored entity keeps the title of the write, although the node's detail says "From node":
  // the re-read replaces the cached detail and not this row.
  EXPECT_EQ(json::get_str((*t1)->data, "title"), "Sent");
  EXPECT_EQ(json::find((*t1)->data, "updatedAt"), nullptr) << "meta fields stay out of the data";
}

// The detail re-read after an online write is kept whatever text the detail was stored as: the
// node's own text (its spacing, its order of keys, a value that is not an object, which the write
// does not re-write first) is compared as it is stored, never as this program would write it.
TEST_F(ServiceFixture, TheDetailReadAgainAfterAnOnlineWriteIsKeptWhateverTextWasStored) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  auto service = start_server();
  kernel::RequestCtx rq{std::string("win-1")};
  // Set once for the three rounds. Each round first overwrites the cached detail with a text
  // lacking "extra", so the key found at the end of a round is from that round's own re-read.
  sim_.put_at("PROJECTTASK", "t1", Json{{"id", "t1"}, {"title", "From node"}, {"extra", 1}}, 3);
  for (std::string_view stored : {std::string_view(R"({"title": "Task", "id": "t1"})"), std::string_view("null\n"),
                                  std::string_view(R"([ "t1" ])")}) {
    SCOPED_TRACE(stored);
    // Stored through the text call, which takes the spelling as given. Storing a built document
    // would write it out afresh and lose the spacing this test is about.
    ASSERT_TRUE(store().with_tx(
        [&](store::Tx& tx) { return store().caches().put_detail_text_tx(tx, "PROJECTTASK", "t1", 2, stored); }));
    service.after_online_write(rq, "PUT", kernel::Target("/v1/project/task/t1"), R"({"title":"Sent"})",
                               R"({"id":"t1","title":"Sent"})");
    EXPECT_TRUE(wait_until([&] {
      auto d = store().caches().detail("PROJECTTASK", "t1");
      // The object check comes before the key lookup because, while polling, the cache may still
      // hold the null or the array stored above.
      return d && *d && (*d)->is_object() && json::find(**d, "extra");
    }));
  }
}

// The background re-read after an online write, run to its end.
kernel::Task<bool> reread_done(std::shared_ptr<store::Store> store, std::shared_ptr<node::HttpRemote> remote,
                               after_write::AfterWrite after) {
  // The parameters are taken by value and moved on, so the coroutine owns the store, the remote
  // and the write's record for as long as it is suspended.
  co_await after_write::reread(std::move(store), std::move(remote), std::move(after));
  co_return true;
}

// The copies an online write updates and the detail read again after it are written as texts, never
// built as documents: each is the bytes dump() writes of the document the write would have made, for
// details, answers and served answers spelled as a node may spell them (spaces, keys out of order at
// any depth, floats, escapes, a repeated key).
TEST_F(ServiceFixture, TheCopiesAfterAnOnlineWriteAreDumpsBytes) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  auto service = start_server();
  kernel::RequestCtx rq{std::string("win-1")};
  sim_.put_at("PROJECTTASK", "t1", Json{{"id", "t1"}, {"title", "From node"}, {"weight", 2.5}}, 3);
  sim_.put_at("PAGE", "p1", Json{{"id", "p1"}, {"title", "Page"}, {"weight", 2.5}}, 3);
  sim_.pad_details(2000);  // the node's "blocks" after its other keys: out of byte order
  // Dereferences the parse result unchecked, so it must be given valid JSON.
  const auto parsed = [](std::string_view text) { return *json::parse(text); };
  const struct {
    std::string name;
    std::string method;
    std::string type;
    std::string id;
    std::string target;
    std::string request;
    std::string answer;
    // True for a write to the page's draftContent path, whose fields are merged into the detail by
    // rules of their own below.
    bool draft = false;
  } cases[] = {
      {"task", "PUT", "PROJECTTASK", "t1", "/v1/project/task/t1", R"({"title":"Sent \/","n":2.50,"id":"t1"})",
       R"( {"id":"t1","title":"Sent","w":{"b":1,"a":1.0},"title":"Sent!"} )"},
      {"answer of another id", "PUT", "PROJECTTASK", "t1", "/v1/project/task/t1", R"({"title":"Sent"})",
       R"({"id":"t2","title":"Other"})"},
      {"draft", "PATCH", "PAGE", "p1", "/v1/pages/p1/draftContent", R"({"draftContent":"<p>\/</p>","draftPlain":"d"})",
       R"({"id":"p1","updatedAt":5.0})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Spaces, an escaped slash, keys out of order, a number written 0.50 and the key x given
    // twice: copying this text through unchanged would not produce the bytes expected below.
    const std::string stored =
        R"({"title": "Task", "id": ")" + c.id + R"(", "x": [1.0, "\/"], "z": {"b": 1, "a": 2}, "x": 0.50})";
    const std::string served = R"({"title":"Old","n":1.50,"b":{"z":1,"a":2},"id":")" + c.id + R"("})";
    // The detail and the served answer are put back to their raw spelling for each case, so the
    // second task case doesn't start from the first one's result.
    ASSERT_TRUE(store().with_tx(
        [&](store::Tx& tx) { return store().caches().put_detail_text_tx(tx, c.type, c.id, 2, stored); }));
    ASSERT_TRUE(store().caches().put_served_text(rq.window, c.type, c.id, served));
    auto target = kernel::Target(c.target);
    // Calls the step beneath the service's hook, so the updated copies can be examined before the
    // test runs the re-read itself.
    auto after = after_write::after_online_write(store(), rq, c.method, target, c.request, c.answer);
    ASSERT_TRUE(after);

    Json req = parsed(c.request);
    // The expected documents are built the slow way, by parsing, merging and dumping. The
    // request's id isn't merged: the entity keeps the id it was stored with.
    req.erase("id");
    Json detail = parsed(stored);
    Json answer = parsed(c.answer);
    // An answer is merged only if it carries the id that was written. In the second case it says
    // "t2", so its title "Other" must not reach t1, which keeps "Sent" from the request.
    const bool answer_counts = json::get_str(answer, "id") == std::optional<std::string_view>(c.id);
    if (c.draft) {
      // The answer goes in before the draft fields are set, so it can't override what the window
      // has just written.
      if (answer_counts) detail.update(answer);
      // One draft text fills two keys: draftContent goes to content and draftContent, and
      // draftPlain to plainText and draftPlain.
      detail["content"] = req["draftContent"];
      detail["draftContent"] = req["draftContent"];
      detail["hasDraft"] = true;
      detail["plainText"] = req["draftPlain"];
      detail["draftPlain"] = req["draftPlain"];
    } else {
      // The request is merged first and the answer over it. In the first case n comes from the
      // request, while the title ends up as the answer's.
      detail.update(req);
      if (answer_counts) detail.update(answer);
    }
    EXPECT_EQ(store().caches().detail_stored(c.type, c.id).value(), std::optional<std::string>(json::dump(detail)));
    // The copy kept for the window takes the request's fields but not the node's answer, plus a
    // mark that the change was the window's own.
    Json own = parsed(served);
    own.update(req);
    own["__q7OwnWrite"] = true;
    auto served_now = store().caches().served_answer(rq.window, c.type, c.id);
    ASSERT_TRUE(served_now && *served_now);
    EXPECT_EQ(**served_now, json::dump(own));
    // The snapshot is the hash of the detail text as the write left it. The re-read can compare it
    // with the text stored later and see whether anything else has written in between.
    EXPECT_EQ(after->snapshot, std::optional<std::string>(kernel::sha256_hex(json::dump(detail))));

    // The node's detail read again, its text rewritten in dump()'s bytes.
    EXPECT_TRUE(on_rt(reread_done(disk_->store(), service.remote(), *after)));
    const auto node_text = sim_.detail_answer(c.type, c.id);
    ASSERT_TRUE(node_text);
    // Guards the check that follows: if the node's text were already in dump()'s form, storing it
    // unchanged would pass as well.
    EXPECT_NE(*node_text, json::dump(parsed(*node_text)));
    EXPECT_EQ(store().caches().detail_stored(c.type, c.id).value(),
              std::optional<std::string>(json::dump(parsed(*node_text))));
    // Stored again since: the re-read leaves the newer text alone.
    ASSERT_TRUE(store().caches().put_detail(c.type, c.id, 2, Json{{"id", "x"}}));
    // Runs again with the same record, whose snapshot no longer matches the stored text, so the
    // node's detail must not replace it.
    EXPECT_TRUE(on_rt(reread_done(disk_->store(), service.remote(), *after)));
    EXPECT_EQ(store().caches().detail_stored(c.type, c.id).value(), std::optional<std::string>(R"({"id":"x"})"));
  }
}

// The network stays Online here. The refusal comes from the user's role, so the answer must be
// that refusal and not a message about being offline.
TEST_F(ServiceFixture, AGuardedWriteThatQueuedNothingAnswersItsOwnErrorNotRetryLater) {
  seed_workspace();
  // An unsent recorded write of a page in a workspace where the user may only read: the next write of
  // it is queued behind it, and queueing it is refused.
  put_all(store(), {entity("WORKSPACE", "closed", Json{{"name", "C"}}),
                    entity("PAGE", "pc", Json{{"id", "pc"}, {"title", "Closed"}}, "closed", "closed", 1)});
  ASSERT_TRUE(store().with_tx([&](store::Tx& tx) { return store().entities().set_role_tx(tx, "closed", "VIEWER"); }));
  store::Change earlier{store::Operation::Http, "PAGE", "pc",
                        Json{{"method", "PUT"}, {"path", "/v1/pages/pc"}, {"body", Json::object()}}};
  // Goes straight to the queue, which accepts the operation although the user is only a VIEWER.
  // The guarded write below is then the one to meet the role check.
  ASSERT_TRUE(store().queue().enqueue(earlier));
  auto service = start_server();
  // Compared as a difference and not with a fixed number, since the earlier write is itself in the
  // queue.
  const auto before = queued_ops().size();
  auto answer = on_rt(service.guard_online_write({std::string("win-1")}, "PUT", kernel::Target("/v1/pages/pc"),
                                                 R"({"title":"Later"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403) << service_body_of(*answer);
  EXPECT_EQ(service_body_of(*answer).find("OFFLINE_NOT_CACHED"), std::string::npos) << service_body_of(*answer);
  EXPECT_EQ(queued_ops().size(), before);
}

// --- Window uploads ----------------------------------------------------------------------------------

Headers form_headers(std::string_view boundary, std::size_t length) {
  Headers h;
  h.set("content-type", fmt::format("multipart/form-data; boundary={}", boundary));
  // The length covers the whole request body, with delimiters and part headers, and so is larger
  // than the file it carries.
  h.set("content-length", std::to_string(length));
  return h;
}

// The delimiter B is written into these helpers, so they fit only headers made with boundary "B".
std::string parent_field() {
  return "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw\r\n";
}

// A part ends with a line break and no closing delimiter, so parts can be strung together. The
// caller adds "--B--", or leaves it off to make a body that breaks off.
std::string file_part(std::string_view name, std::string_view bytes) {
  return fmt::format("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
                     "Content-Type: text/plain\r\n\r\n{}\r\n",
                     name, bytes);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limits are crossed narrowly: a text field one byte over kTextFieldLimit, 257 text parts plus
// the file where 256 parts are allowed, and a part name of 17408 bytes where the headers may take
// 16384.
TEST_F(ServiceFixture, BadMultipartUploadsAreRefusedClearlyAndQueueNothing) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  auto service = start_server();
  const std::string parent = "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw\r\n";
  struct Case {
    std::string name;
    // Empty keeps the header made by form_headers(). A value here replaces it, as in the row
    // without a boundary.
    std::string content_type;
    std::string body;
    bool with_length;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no boundary", "multipart/form-data", parent + file_part("a.txt", "hi") + "--B--\r\n", true, 400,
       "multipart: в Content-Type нет границы частей"},
      {"no closing delimiter", "", parent + file_part("a.txt", "hi"), true, 400,
       "тело загрузки оборвалось: файл не закончен: нет закрывающей границы"},
      {"no delimiter at all", "", "just text", true, 400,
       "тело загрузки оборвалось: нет ни одной границы частей"},
      {"file cut off", "",
       parent + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc", true, 400,
       "тело загрузки оборвалось: файл не закончен: нет закрывающей границы"},
      {"huge text field", "",
       "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
           std::string(api::kTextFieldLimit + 1, 'n') + "\r\n" + file_part("a.txt", "hi") + "--B--\r\n",
       true, 400, "поле note: поле длиннее 1048576 байт"},
      {"missing file part", "", parent + "--B--\r\n", true, 400, "нет файла"},
      {"too many parts", "", repeated(parent, 257) + file_part("a.txt", "hi") + "--B--\r\n", true, 400,
       "multipart: больше 256 частей"},
      {"part head too long", "",
       "--B\r\nContent-Disposition: form-data; name=\"" + std::string(17 * 1024, 'h') + "\"\r\n\r\nx\r\n" +
           file_part("a.txt", "hi") + "--B--\r\n",
       true, 400, "multipart: заголовки части длиннее 16384 байт"},
      {"no length", "", parent + file_part("a.txt", "hi") + "--B--\r\n", false, 400,
       "multipart: загрузка без длины (Content-Length) не принимается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = form_headers("B", c.body.size());
    if (!c.content_type.empty()) h.set("content-type", c.content_type);
    if (!c.with_length) h.remove("content-length");
    auto answer = on_rt(service.offline_upload({}, "POST", kernel::Target("/v1/attachments"), h, kernel::stream_from_bytes(c.body, 7)));
    // The answer holds either a response or the request's body handed back. A null pointer would
    // mean the upload was declined, not refused.
    auto* r = std::get_if<HttpResponse>(&answer);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.status);
    auto body = json::parse(service_body_of(*r));
    ASSERT_TRUE(body);
    EXPECT_EQ(json::get_str(*body, "code"), "ERR_NOT_MULTIPART");
    EXPECT_EQ(json::get_str(*body, "message"), c.message);
    // Checked inside the loop, so the row whose upload got queued is the one named in the failure.
    EXPECT_TRUE(queued_ops().empty());
  }
  // Not a form upload at all: the body goes back untouched.
  Headers mixed = form_headers("B", 3);
  mixed.set("content-type", "multipart/mixed; boundary=B");
  auto declined = on_rt(service.offline_upload({}, "POST", kernel::Target("/v1/attachments"), mixed, kernel::stream_from_bytes("abc")));
  // Getting the stream back, and not an error, leaves the caller free to handle the request some
  // other way.
  EXPECT_TRUE(std::holds_alternative<kernel::BodyStreamPtr>(declined));
}

TEST_F(ServiceFixture, TwoFilePartsKeepTheFirstAndTextFieldsFollowTheirCharset) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  // The bytes CF F0 E8 are three Cyrillic letters in windows-1251 and aren't valid UTF-8, so the
  // expected "При" can only come from converting by the part's own charset.
  const std::string body = parent_field() +
                           "--B\r\nContent-Disposition: form-data; name=\"c\"\r\nContent-Type: text/plain; "
                           "charset=windows-1251\r\n\r\n\xcf\xf0\xe8\r\n" +
                           file_part("first.txt", "one") + file_part("second.txt", "two") + "--B--\r\n";
  // receive() is given a reference to a temporary stream. That holds because on_rt waits for the
  // task, and the temporary lives until the end of this full expression.
  auto got = on_rt(window_upload::receive(*kernel::stream_from_bytes(body, 5), form_headers("B", body.size()),
                                          disk_->blobs()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file_name, "first.txt");
  // Both files are three bytes long, so the size alone wouldn't tell them apart; the file name
  // above does.
  EXPECT_EQ(got->blob.size, 3u);
  EXPECT_EQ(got->fields, (window_upload::Pairs{{"parentId", "w"}, {"c", "При"}}));
}

// A body of `size` bytes made as it is read, with its SHA-256 computed on the way.
class GeneratedUpload final : public kernel::BodyStream {
 public:
  GeneratedUpload(std::uint64_t size, std::string head, std::string tail)
      : size_(size), head_(std::move(head)), tail_(std::move(tail)) {
    // The digest covers the generated file bytes but neither head nor tail, so it can be compared
    // with the hash of the stored file.
    EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
  }
  // Hands out the head, then the file in chunks, then the tail, and finally an empty optional for
  // the end. The whole body is never in memory at once.
  kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    // std::exchange leaves the head empty, so the next call moves on to the file bytes. The tail
    // is handled the same way.
    if (!head_.empty()) co_return std::optional<std::string>(std::exchange(head_, {}));
    if (sent_ < size_) {
      // Chunks are 64 KiB, with the last one cut to what remains. At 200 MiB that makes 3200 full
      // chunks.
      std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, size_ - sent_)), '\0');
      // A byte depends on its position in the file and not on its chunk. The pattern repeats every
      // 251 bytes, which doesn't divide 64 KiB: the first chunk starts with 0 and the second with
      // 22, so swapped or repeated chunks change the hash.
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((sent_ + i) * 31 % 251);
      sent_ += chunk.size();
      EVP_DigestUpdate(sha_.get(), chunk.data(), chunk.size());
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (!tail_.empty()) co_return std::optional<std::string>(std::exchange(tail_, {}));
    co_return std::optional<std::string>();
  }
  // Finishes the digest, so call it once and after the body has been read to its end. Called
  // earlier, it would give the hash of just the bytes handed out so far.
  std::string hex() {
    unsigned char d[32];
    EVP_DigestFinal_ex(sha_.get(), d, nullptr);
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
  }

 private:
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  std::string head_;
  std::string tail_;
  // Created by its initializer before the constructor's body runs, which is where the digest is
  // started. The deleter frees the context with the object.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

TEST_F(ServiceFixture, A200MiBUploadStreamsIntoTheBlobStoreIsQueuedAndSentWhenTheNodeReturns) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  // The node needs the parent workspace as well, since the attachment is sent there once the
  // network is back.
  sim_.put_at("WORKSPACE", "w", Json{{"name", "W"}}, 1);
  auto service = start_server();
  const std::uint64_t size = 200ull << 20;
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw\r\n"
                           "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  // The leading line break belongs to the delimiter and not to the file, so it must not be counted
  // in the stored size or the hash.
  const std::string tail = "\r\n--B--\r\n";
  // The test keeps a share of the stream so that it can ask for the hash after the service has
  // read it through.
  auto upload = std::make_shared<GeneratedUpload>(size, head, tail);
  auto answer = on_rt(service.offline_upload({}, "POST", kernel::Target("/v1/attachments"),
                                             form_headers("B", head.size() + size + tail.size()), upload));
  auto* r = std::get_if<HttpResponse>(&answer);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->status, 200) << service_body_of(*r);
  auto answered = json::parse(service_body_of(*r));
  ASSERT_TRUE(answered) << service_body_of(*r);
  EXPECT_EQ(json::get_i64(*answered, "fileSize"), static_cast<std::int64_t>(size))
      << "the stored file's size, not the request's length with its multipart framing";
  // Safe to finish the digest here, because the upload has been answered and its body consumed.
  const std::string sha = upload->hex();
  EXPECT_TRUE(disk_->blobs().has(sha));
  auto ops = queued_ops();
  ASSERT_FALSE(ops.empty());
  bool created = false;
  // Looks for the attachment's creation anywhere in the queue, without fixing how many operations
  // an upload makes or in what order.
  for (const auto& op : ops) {
    created = created || (op.entity_type == "ATTACHMENT" && op.operation == store::Operation::Create);
  }
  EXPECT_TRUE(created);
  auto content = store().entities().child_blobs("w");
  ASSERT_TRUE(content);
  ASSERT_EQ(content->size(), 1u);
  // The workspace's one child blob must be the uploaded content, which shows that the new
  // attachment is linked to it and not just stored beside it.
  EXPECT_EQ((*content)[0].blob, sha);

  // Back online, the engine sends the attachment and its content; nothing stays unsent.
  net_.set(kernel::NetState::Online);
  // Failed and Conflict count as unsent too, so an operation that ended badly keeps the wait below
  // from succeeding instead of passing as sent.
  const std::vector<store::OpState> unsent{store::OpState::Pending, store::OpState::Inflight,
                                           store::OpState::Failed, store::OpState::Conflict};
  ASSERT_TRUE(wait_until([&] {
    auto left = store().queue().ops(unsent);
    return left && left->empty();
  }));
  std::optional<std::string> sent;
  // Finds the attachment by type, so the test doesn't depend on the id under which the node keeps
  // it.
  for (const auto& e : sim_.entities()) {
    if (e.type == "ATTACHMENT") sent = sim_.content(e.id);
  }
  ASSERT_TRUE(sent.has_value()) << "the node holds the attachment's content";
  EXPECT_EQ(sent->size(), size);
  // The hash was computed while the bytes were being generated, so this one comparison covers the
  // multipart reader, the blob store and the sending to the node.
  EXPECT_EQ(q7::kernel::sha256_hex(*sent), sha);
}

}  // namespace
}  // namespace q7::sync::test

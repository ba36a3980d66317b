// Pushes, recorded interface writes and content uploads against the simulated node.
#include "kernel/digest.h"
#include "node_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace q7::sync::test {
namespace {

using q7::test::SimResponse;
using q7::test::SimScript;

// The recorded request travels in `data` as `path`, `method` and `body`, while the entity stays
// PAGE p1 even when a test's path names another page. Tests that vary the request change `data`
// and nothing else.
store::Op write_op(Json data) {
  store::Op o = make_op(store::Operation::Http, "PAGE", "p1", std::move(data));
  return o;
}

// A batch that failed as a whole becomes a list of one, its error, so a caller can compare it with
// a literal list or take `front()` without first asking which of the two it got.
std::vector<std::string> outcomes_of(const std::expected<std::vector<PushOutcome>, Error>& r) {
  if (!r) return {describe(r.error())};
  std::vector<std::string> out;
  for (const auto& o : *r) out.push_back(describe(o));
  return out;
}

// The path is matched by prefix, so "/v1/attachments/a1/replace" also covers ".../replace/upload".
// It is the method that separates a whole upload (POST) from a chunk (PUT), a status request (GET)
// and a dropped session (DELETE).
std::size_t count_requests(const q7::test::SimNode& node, std::string_view method, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : node.requests()) {
    if (r.method == method && r.path.starts_with(prefix)) ++n;
  }
  return n;
}

// --- Batches -------------------------------------------------------------------------------------

using NodePush = NodeFixture;

// The versions follow from the bases: p1 stands at 7 and is edited from base 7, so it becomes 8,
// while n1 is new and starts at 1. The second operation spells its type "page" in lower case, and
// still has to reach the stored PAGE.
TEST_F(NodePush, BatchIsAppliedWithVersionsAndCursor) {
  sim_.put_at("PAGE", "p1", Json{{"title", "old"}, {"keep", 1}}, 7);
  remote_->set_feed_cursor(42);
  std::vector<store::Op> ops = {
      make_op(store::Operation::Create, "PAGE", "n1", Json{{"title", "new"}}),
      make_op(store::Operation::Update, "page", "p1", Json{{"title", "edited"}}, 7),
  };
  auto r = run(remote_->push_batch(ops));
  EXPECT_EQ(outcomes_of(r), (std::vector<std::string>{"Done 1", "Done 8"}));

  auto req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/sync/push");
  EXPECT_EQ(req.query_value("deviceId"), std::string(kDevice));
  // The limit is 1 although two operations are sent, so it doesn't follow the size of the batch.
  // The cursor is the one handed to `set_feed_cursor` above.
  EXPECT_EQ(req.query_value("limit"), "1");
  EXPECT_EQ(req.query_value("cursorSeq"), "42");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kToken));

  auto p1 = sim_.entity("PAGE", "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->version, 8);
  EXPECT_EQ(p1->data["title"], "edited");
  // An update merges into the stored data: `keep` was not part of the edit and must survive it.
  EXPECT_EQ(p1->data["keep"], 1);
  auto n1 = sim_.entity("PAGE", "n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->version, 1);

  auto records = sim_.pushed();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["entityType"], "page");
  // The record carries the version the edit leads to, base 7 plus one, and not the base itself.
  EXPECT_EQ(records[1]["version"], 8);
  EXPECT_EQ(records[1]["clientOpId"], ops[1].op_id);
  // `data` goes as a string holding JSON, not as a nested object. The id and the type are added to
  // what the operation held, and the type is in upper case here although the record's own
  // `entityType` keeps the spelling of the operation.
  EXPECT_EQ(records[1]["data"], R"({"id":"p1","title":"edited","type":"PAGE"})");
}

TEST_F(NodePush, MixedBatchFailsWholeThenEachOpGetsItsOwnOutcome) {
  sim_.put_at("PAGE", "p1", Json{{"title", "t"}}, 5);
  std::vector<store::Op> ops = {
      make_op(store::Operation::Create, "PAGE", "n2", Json{{"title", "fresh"}}),
      make_op(store::Operation::Update, "PAGE", "p1", Json{{"title", "stale"}}, 3),
      make_op(store::Operation::Update, "PAGE", "gone", Json{{"title", "x"}}, 1),
      make_op(store::Operation::Delete, "PAGE", "p1", Json::object(), 5),
  };
  // The node refuses the batch as a whole (its first failure's status) and keeps none of it.
  EXPECT_EQ(outcomes_of(run(remote_->push_batch(ops))), (std::vector<std::string>{"Server 409"}));
  // The create was valid and stood first in the batch, so its absence shows that the node undid or
  // never began the whole batch.
  EXPECT_FALSE(sim_.entity("PAGE", "n2"));

  std::vector<std::string> alone;
  // The same operations go again one by one with their old ids, which the refused batch must not
  // have used up. The order matters for p1: the stale update from base 3 fails and leaves version
  // 5, so the delete from base 5 still fits and gives 6.
  for (const auto& op : ops) alone.push_back(describe(run(remote_->send_op(op, {}, std::nullopt))));
  EXPECT_EQ(alone, (std::vector<std::string>{"Done 1", "Conflict", "NotFound", "Done 6"}));
  EXPECT_TRUE(sim_.entity("PAGE", "p1")->deleted);
  EXPECT_EQ(sim_.entity("PAGE", "n2")->data["title"], "fresh");
}

TEST_F(NodePush, ARepeatedOperationIsNotAppliedTwice) {
  sim_.put_at("PAGE", "p1", Json::object(), 1);
  store::Op op = make_op(store::Operation::Update, "PAGE", "p1", Json{{"n", 1}}, 1);
  // The first answer is lost on the way back: the node applied the operation.
  sim_.break_next("POST", "/v1/sync/push", /*after_route=*/true);
  EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), "Offline");
  EXPECT_EQ(sim_.entity("PAGE", "p1")->version, 2);
  // The operation's base is still 1 while the entity is at 2, so an ordinary update would now be a
  // conflict. "Done 2" is possible because the node knows the operation id and repeats its first
  // answer.
  EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), "Done 2");
  EXPECT_EQ(sim_.entity("PAGE", "p1")->version, 2);
}

// The same status means different things by batch size. For one operation a refusal is that
// operation's outcome; for several it can't be pinned on one of them, so the batch ends with an
// error and the caller has to send them singly. Waiting, server and sign-in statuses are errors in
// both.
TEST_F(NodePush, StatusesOfOneOperationAndOfSeveral) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::string one;      // a batch of one
    std::string several;  // a batch of three
  };
  // A 429 without a header waits 5000 ms, and a `Retry-After` of 3 seconds becomes 3000 ms. In the
  // 201 row the body "nope" names no version, so the result is worked out from the operation: it
  // has no base, which gives version 1.
  const std::vector<Case> cases = {
      {400, std::nullopt, "Rejected", "Server 400"},
      {413, std::nullopt, "Rejected", "Server 413"},
      {422, std::nullopt, "Rejected", "Server 422"},
      {403, std::nullopt, "Forbidden", "Server 403"},
      {404, std::nullopt, "NotFound", "Server 404"},
      {409, std::nullopt, "Conflict", "Server 409"},
      {429, std::nullopt, "RetryAfter 5000", "RetryAfter 5000"},
      {429, "3", "RetryAfter 3000", "RetryAfter 3000"},
      {500, std::nullopt, "Server 500", "Server 500"},
      {401, std::nullopt, "Server 401", "Server 401"},
      {201, std::nullopt, "Done 1", "Done 1"},
  };
  const store::Op op = make_op(store::Operation::Create, "PAGE", "x");
  for (const auto& c : cases) {
    SimResponse resp = SimResponse::text(c.status, "nope");
    if (c.retry_after) resp.headers.add("Retry-After", *c.retry_after);
    // The scripted answer serves two requests: the single send and the batch of three that follows
    // it.
    node_.script(SimScript{"POST", "/v1/sync/push", resp, 2});
    EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), c.one) << c.status;
    auto three = outcomes_of(run(remote_->push_batch({op, op, op})));
    // An error leaves one entry and a success one per operation, so the first entry is what both
    // kinds of row can be compared by.
    EXPECT_EQ(three.front(), c.several) << c.status;
  }
}

TEST_F(NodePush, RefusalsCarryTheStatusText) {
  sim_.put("PAGE", "secret", Json::object());
  sim_.deny("secret");
  auto r = run(remote_->send_op(make_op(store::Operation::Update, "PAGE", "secret", Json{{"a", 1}}, 1), {},
                                std::nullopt));
  // A refusal by the node is a value of the result, not its error; the error side is for sends
  // that settled nothing about the operation.
  ASSERT_TRUE(r.has_value());
  auto* forbidden = r->get<PushOutcome::Forbidden>();
  ASSERT_NE(forbidden, nullptr);
  // The text reads "the server answered 403: " and goes on with the node's own body; the brace
  // shows that the JSON of the answer was kept.
  EXPECT_TRUE(forbidden->message.starts_with("сервер ответил 403: {")) << forbidden->message;
}

TEST_F(NodePush, ImportedOperationsReportTheirOwnDevice) {
  store::Op op = make_op(store::Operation::Create, "PAGE", "legacy");
  // The operation's own device id takes the place of the remote's `kDevice`, both in the query and
  // in the pushed record.
  op.device_id = "old-device";
  ASSERT_TRUE(run(remote_->push_batch({op})).has_value());
  EXPECT_EQ(last().query_value("deviceId"), "old-device");
  EXPECT_EQ(sim_.pushed().back()["deviceId"], "old-device");
}

// --- Recorded interface writes ---------------------------------------------------------------

using NodePushRecorded = NodeFixture;

TEST_F(NodePushRecorded, WriteGoesAsPatchWithItsIdempotencyKey) {
  sim_.put_at("PAGE", "p1", Json{{"title", "old"}}, 3);
  // No method is given, so this also covers the default, which the writes below show to be PATCH.
  store::Op op = write_op(Json{{"path", "/v1/pages/p1"}, {"body", Json{{"title", "new"}}}});
  // Done with the version the node gave the page, which later edits build on.
  EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), "Done 4");
  // A second send of the same operation (its answer was lost) is not applied again, and its replayed
  // answer names the same version.
  EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), "Done 4");

  // The simulated node lists both sends and marks the second as replayed, so the proof that it was
  // applied once is the page's version: 3 became 4 and stayed there.
  auto writes = sim_.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].method, "PATCH");
  EXPECT_EQ(writes[0].target, "/v1/pages/p1");
  EXPECT_EQ(writes[0].idempotency_key, op.op_id);
  EXPECT_EQ(writes[0].body, R"({"title":"new"})");
  EXPECT_TRUE(writes[1].replayed);
  EXPECT_EQ(sim_.entity("PAGE", "p1")->version, 4);
  EXPECT_EQ(last().header("content-type"), "application/json");
  EXPECT_EQ(last().header("x-device-id"), kDevice);
}

TEST_F(NodePushRecorded, MethodBodyAndPathAreChecked) {
  sim_.put("PAGE", "p1", Json::object());
  // A null `body` means no body at all: the node must see an empty one and not the text "null".
  // The deletion names no version, hence a plain "Done".
  auto del = run(remote_->send_op(
      write_op(Json{{"method", "DELETE"}, {"path", "/v1/pages/p1"}, {"body", nullptr}}), {}, std::nullopt));
  EXPECT_EQ(describe(del), "Done");
  EXPECT_EQ(sim_.writes().back().method, "DELETE");
  EXPECT_EQ(sim_.writes().back().body, "");

  // Taken after the deletion has gone out, so that the comparison at the end covers the refused
  // writes alone and shows that none of them reached the node.
  const std::size_t before = node_.request_count();
  // In turn: no path, a path that is not a string, data that is not an object, and a method with a
  // space in it, which can't be an HTTP token.
  const std::vector<Json> refused = {
      Json{{"body", 1}},
      Json{{"path", 7}},
      Json::array(),
      Json{{"path", "/v1/pages/p1"}, {"method", "PA TCH"}},
  };
  for (const auto& data : refused) {
    auto r = run(remote_->send_op(write_op(data), {}, std::nullopt));
    ASSERT_FALSE(r.has_value()) << data.dump();
    EXPECT_TRUE(r.error().is<error::BadRequest>()) << data.dump();
  }
  auto no_path = run(remote_->send_op(write_op(Json::object()), {}, std::nullopt));
  EXPECT_EQ(no_path.error().message(), "неверный запрос: нет пути");
  // The path is acceptable here, so the check that answers is the one for the method. An empty
  // method is refused, unlike a missing one, which falls back to PATCH.
  auto bad_method = run(remote_->send_op(write_op(Json{{"path", "/x"}, {"method", ""}}), {}, std::nullopt));
  EXPECT_EQ(bad_method.error().message(), "неверный запрос: метод");
  EXPECT_EQ(node_.request_count(), before);
}

TEST_F(NodePushRecorded, PathsThatLeaveTheNodeAreRefusedBeforeSending) {
  const std::vector<std::string> paths = {
      "@evil.example/steal", "//evil.example/steal", ":9/x", "evil", "", "/\\evil.example/x",
  };
  for (const auto& path : paths) {
    auto r = run(remote_->send_op(write_op(Json{{"path", path}, {"method", "POST"}}), {}, std::nullopt));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().is<error::BadRequest>()) << path;
    // The message must speak of the node ("узла"). That keeps these refusals apart from a missing
    // path: the empty string in the list is a path that was given and does not stay on the node,
    // not "нет пути".
    EXPECT_NE(r.error().message().find("узла"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(node_.request_count(), 0u);
  // A path that stays on the node, however odd, goes.
  auto odd = run(remote_->send_op(write_op(Json{{"path", "/v1/pages/x@evil.example"}, {"method", "GET"}}), {},
                                  std::nullopt));
  // After the leading slash an `@` is an ordinary path character and can no longer change the
  // host. The test asks for an outcome of whatever kind, then checks that the path arrived
  // unaltered.
  EXPECT_TRUE(odd.has_value());
  EXPECT_EQ(last().path, "/v1/pages/x@evil.example");
}

// Final answers become outcomes: 410 counts as gone like 404, 412 as a conflict like 409, and
// other refusals such as 418 as rejected. 401, 408, 302 and the 5xx statuses stay errors, since
// they don't say that the write itself was refused. "Done" has no version because these bodies
// name none.
TEST_F(NodePushRecorded, StatusesMapToOutcomes) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {200, "Done"},       {204, "Done"},       {403, "Forbidden"},  {404, "NotFound"},
      {410, "NotFound"},   {409, "Conflict"},   {412, "Conflict"},   {429, "RetryAfter 5000"},
      {400, "Rejected"},   {422, "Rejected"},   {418, "Rejected"},   {401, "Server 401"},
      {408, "Server 408"}, {302, "Server 302"}, {500, "Server 500"}, {503, "Server 503"},
  };
  const store::Op op = write_op(Json{{"path", "/v1/pages/p9"}, {"method", "PUT"}, {"body", Json{{"a", 1}}}});
  for (const auto& [status, expected] : cases) {
    // A 204 answer may not carry content, so that row gets an empty body.
    sim_.fail_next("PUT", "/v1/pages/p9", status, status == 204 ? "" : "x");
    EXPECT_EQ(describe(run(remote_->send_op(op, {}, std::nullopt))), expected) << status;
  }
}

// --- Content uploads -------------------------------------------------------------------------

class NodeUpload : public NodeFixture {
 protected:
  // A file of `size` pattern bytes under the test's temp dir.
  std::filesystem::path file_of(std::uint64_t size) {
    // The process id keeps test processes running side by side apart, and the counter keeps apart
    // the files of one test.
    auto path =
        std::filesystem::path(::testing::TempDir()) / fmt::format("q7-upload-{}-{}", ::getpid(), files_++);
    // The stream closes when the function returns, so the content is fully written before a caller
    // hands the path to an upload.
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = q7::test::pattern_bytes(0, static_cast<std::size_t>(size));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    made_.push_back(path);
    return path;
  }
  ~NodeUpload() override {
    for (const auto& p : made_) std::filesystem::remove(p);
  }

  // `size` has to equal the one given to `file_of`: both build the same pattern bytes, so the hash
  // here matches the file. For another size the hash would belong to other content.
  store::Op content_op(std::string id, std::uint64_t size, std::optional<std::int64_t> base) {
    store::Op op = make_op(store::Operation::Content, "ATTACHMENT", std::move(id),
                           Json{{"fileName", "отчёт.pdf"}}, base);
    op.blob = kernel::sha256_hex(q7::test::pattern_bytes(0, static_cast<std::size_t>(size)));
    return op;
  }

  // Small limits: files above 1000 bytes go in chunks of 400.
  std::shared_ptr<node::HttpRemote> chunked_ = make_remote(node::RemoteLimits{64, 1000, 400});
  // The resume states an upload reported, in order, as JSON text. The callback gets a view, so it
  // stores a copy that outlives the call.
  std::vector<std::string> transfers_;
  node::TransferFn keep_transfer_ = [this](std::string_view t) { transfers_.emplace_back(t); };

 private:
  int files_ = 0;
  std::vector<std::filesystem::path> made_;
};

// 1000 bytes is exactly the limit of `chunked_`, and the limit itself still goes whole. A whole
// upload has no point to resume from, so no transfer state is reported.
TEST_F(NodeUpload, SmallContentGoesWholeAsMultipart) {
  sim_.put_at("ATTACHMENT", "a1", Json{{"fileName", "old.pdf"}}, 2);
  auto r = run(chunked_->send_op(content_op("a1", 1000, 2), keep_transfer_, file_of(1000)));
  EXPECT_EQ(describe(r), "Done 3");
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1000));
  EXPECT_EQ(sim_.replaced_names(), (std::vector<std::string>{"отчёт.pdf"}));
  auto req = last();
  EXPECT_EQ(req.path, "/v1/attachments/a1/replace");
  EXPECT_EQ(req.query_value("expectedVersion"), "2");
  EXPECT_EQ(req.query_value("deviceId"), std::string(kDevice));
  EXPECT_TRUE(req.header("content-type")->starts_with("multipart/form-data; boundary="));
  EXPECT_TRUE(transfers_.empty());
}

// A whole replacement sent again under its operation's key is the same bytes, its multipart
// boundary included: a node that fingerprints a keyed request sees the payload it saw. Another
// operation's replacement of the same file is not the same request.
TEST_F(NodeUpload, AResendUnderItsKeyIsTheSameBytes) {
  sim_.put_at("ATTACHMENT", "a1", Json{{"fileName", "old.pdf"}}, 2);
  const auto path = file_of(100);
  const store::Op op = content_op("a1", 100, 2);
  // Equal to `op` in entity, content and base, but `make_op` gives it a fresh operation id; that
  // is the one difference the last two checks rest on.
  const store::Op other = content_op("a1", 100, 2);
  std::vector<q7::test::SimRequest> sent;
  for (const store::Op* o : {&op, &op, &other}) {
    (void)run(chunked_->send_op(*o, {}, path));
    sent.push_back(last());
  }
  ASSERT_EQ(sent[0].path, "/v1/attachments/a1/replace");
  ASSERT_NE(sent[0].body.find(q7::test::pattern_bytes(0, 100)), std::string::npos);
  EXPECT_EQ(sent[1].header("idempotency-key"), sent[0].header("idempotency-key"));
  // The content type names the multipart boundary, so equal headers mean the boundary was repeated
  // too. A random boundary would change both this header and the body on a resend.
  EXPECT_EQ(sent[1].header("content-type"), sent[0].header("content-type"));
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_NE(sent[2].header("content-type"), sent[0].header("content-type"));
  EXPECT_NE(sent[2].body, sent[0].body);
}

TEST_F(NodeUpload, WholeUploadStatuses) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 5);
  // The node holds version 5 and the edit was made from 4. Unlike the conflict of a pushed
  // operation, this one brings the node's version along.
  auto stale = run(chunked_->send_op(content_op("a1", 10, 4), {}, file_of(10)));
  EXPECT_EQ(describe(stale), "Conflict 5");

  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  // The version comes from the answer if it can be read: 11 from the JSON, and 9 from plain text
  // in the 412 row. A 200 that can't be read counts as the base plus one, 5 + 1 = 6, and a 409
  // without a number is a conflict without a version. A 429 is a plain server error on this route,
  // with no waiting time.
  const std::vector<Case> cases = {
      {200, R"({"data":{"version":11}})", "Done 11"},
      {200, "not json", "Done 6"},
      {400, "", "Rejected"},
      {413, "", "Rejected"},
      {403, "", "Forbidden"},
      {404, "", "NotFound"},
      {412, "server version 9", "Conflict 9"},
      {409, "{}", "Conflict"},
      {507, "", "Rejected"},
      {429, "", "Server 429"},
      {500, "", "Server 500"},
  };
  const auto path = file_of(10);
  for (const auto& c : cases) {
    sim_.fail_next("POST", "/v1/attachments/a1/replace", c.status, c.body);
    auto r = run(chunked_->send_op(content_op("a1", 10, 5), {}, path));
    EXPECT_EQ(describe(r), c.expected) << c.status;
    // A full storage is a refusal despite its 5xx status, and has a message of its own saying that
    // the server has run out of space.
    if (c.status == 507) {
      EXPECT_EQ(r->get<PushOutcome::Rejected>()->message, "на сервере закончилось место в хранилище");
    }
  }
}

// No path at all is a bad request, while a path that can't be opened is an I/O error. Both are
// found before anything is sent.
TEST_F(NodeUpload, WithoutAFileNothingIsSent) {
  auto none = run(chunked_->send_op(content_op("a1", 10, 1), {}, std::nullopt));
  EXPECT_EQ(none.error().message(), "неверный запрос: нет файла");
  auto missing =
      run(chunked_->send_op(content_op("a1", 10, 1), {}, std::filesystem::path("/nonexistent/q7/x")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<error::Io>());
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(NodeUpload, LargeContentGoesInResumableChunks) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  store::Op op = content_op("a1", 1001, 2);
  auto r = run(chunked_->send_op(op, keep_transfer_, file_of(1001)));
  EXPECT_EQ(describe(r), "Done 3");
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1001));

  std::vector<std::string> ranges;
  for (const auto& req : node_.requests()) {
    if (req.method == "PUT") ranges.emplace_back(req.header("content-range").value_or(""));
  }
  // Range ends are inclusive: 1001 bytes in chunks of 400 give 400 + 400 + 201, the last one
  // ending at byte 1000.
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"bytes 0-399/1001", "bytes 400-799/1001", "bytes 800-1000/1001"}));
  // A state is reported after a chunk that leaves more to send, with the offset of the next byte.
  // Three chunks therefore give two states, and the last one finishes the upload instead.
  EXPECT_EQ(transfers_, (std::vector<std::string>{
                            fmt::format(R"({{"offset":400,"sha256":"{}","total":1001}})", *op.blob),
                            fmt::format(R"({{"offset":800,"sha256":"{}","total":1001}})", *op.blob)}));
  auto put = last();
  EXPECT_EQ(put.path, "/v1/attachments/a1/replace/upload");
  EXPECT_EQ(put.query_value("sha256"), *op.blob);
  EXPECT_EQ(put.query_value("expectedVersion"), "2");
  EXPECT_EQ(put.header("content-type"), "application/octet-stream");
}

TEST_F(NodeUpload, TheLimitItselfStillGoesWhole) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 1);
  const std::uint64_t limit = node::kWholeUploadLimit;
  ASSERT_EQ(describe(run(remote_->send_op(content_op("a1", limit, 1), {}, file_of(limit)))), "Done 2");
  EXPECT_EQ(count_requests(node_, "POST", "/v1/attachments/a1/replace"), 1u);
  // One byte more switches to chunks. The base is 2 because the first upload raised the version;
  // two PUTs show that the default chunk is smaller than the file but holds at least half of it.
  ASSERT_EQ(describe(run(remote_->send_op(content_op("a1", limit + 1, 2), {}, file_of(limit + 1)))),
            "Done 3");
  EXPECT_EQ(count_requests(node_, "PUT", "/v1/attachments/a1/replace/upload"), 2u);
  EXPECT_EQ(sim_.content("a1")->size(), limit + 1);
}

TEST_F(NodeUpload, BrokenUploadResumesWhereTheNodeStands) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  const auto path = file_of(1001);
  store::Op op = content_op("a1", 1001, 2);
  // The first chunk reaches the node but its answer is lost.
  sim_.break_next("PUT", "/v1/attachments/a1/replace/upload", /*after_route=*/true);
  EXPECT_EQ(describe(run(chunked_->send_op(op, keep_transfer_, path))), "Offline");
  EXPECT_EQ(sim_.upload_received("a1", *op.blob), 400u);
  // The chunks gathered so far stay apart from the attachment; its content changes when the last
  // one is in.
  EXPECT_FALSE(sim_.content("a1"));

  // Clears the request log but not the upload the node holds, so the ranges below are those of the
  // second send alone. It starts at 400 although the client never saw the first chunk's answer:
  // the position is the node's to tell.
  node_.clear();
  EXPECT_EQ(describe(run(chunked_->send_op(op, keep_transfer_, path))), "Done 3");
  std::vector<std::string> ranges;
  for (const auto& req : node_.requests()) {
    if (req.method == "PUT") ranges.emplace_back(req.header("content-range").value_or(""));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 400-799/1001", "bytes 800-1000/1001"}));
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1001));
}

TEST_F(NodeUpload, ChunkLostBeforeTheNodeIsSentAgain) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  const auto path = file_of(1001);
  store::Op op = content_op("a1", 1001, 2);
  // Without `after_route` the request is cut off before the node handles it, so nothing was
  // received and the second send begins at 0.
  sim_.break_next("PUT", "/v1/attachments/a1/replace/upload");
  EXPECT_EQ(describe(run(chunked_->send_op(op, keep_transfer_, path))), "Offline");
  EXPECT_EQ(sim_.upload_received("a1", *op.blob), 0u);
  EXPECT_EQ(describe(run(chunked_->send_op(op, keep_transfer_, path))), "Done 3");
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1001));
}

TEST_F(NodeUpload, NodeCorrectsTheOffset) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  const auto path = file_of(1001);
  store::Op op = content_op("a1", 1001, 2);
  // The node claims more than it holds once; the client follows, the node corrects it back to 0.
  SimResponse ahead = SimResponse::text(409, "offset");
  ahead.headers.add("upload-offset", "600");
  node_.script(SimScript{"PUT", "/v1/attachments/a1/replace/upload", ahead});
  EXPECT_EQ(describe(run(chunked_->send_op(op, {}, path))), "Done 3");
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1001));

  // Without a readable offset a 409 ends the upload; so does the sixth correction.
  SimResponse blind = SimResponse::text(409, "no offset");
  node_.script(SimScript{"PUT", "/v1/attachments/a1/replace/upload", blind});
  // This is "Rejected" and not "Conflict": on a chunk, a 409 is about the offset and not about the
  // version.
  EXPECT_EQ(describe(run(chunked_->send_op(content_op("a1", 1001, 3), {}, path))), "Rejected");
  SimResponse again = SimResponse::text(409, "again");
  again.headers.add("upload-offset", "0");
  node_.clear();
  // Five corrections are followed and the sixth ends the upload, which makes six PUTs. Without
  // such a bound, a node that keeps answering with the same offset would hold the client in a
  // loop.
  node_.script(SimScript{"PUT", "/v1/attachments/a1/replace/upload", again, 6});
  EXPECT_EQ(describe(run(chunked_->send_op(content_op("a1", 1001, 3), {}, path))), "Rejected");
  EXPECT_EQ(count_requests(node_, "PUT", "/v1/attachments"), 6u);
}

TEST_F(NodeUpload, OffsetAtTheEndWithoutCompletionEndsTheUpload) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  // The node claims to have the whole file, 1001 of 1001 bytes, yet leaves the upload open. There
  // is no byte left to send that could complete it, so the client gives up and names the offset in
  // its message.
  node_.script(SimScript{"PUT", "/v1/attachments/a1/replace/upload",
                         SimResponse::json(200, R"({"state":"OPEN","nextOffset":1001})")});
  auto r = run(chunked_->send_op(content_op("a1", 1001, 2), keep_transfer_, file_of(1001)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->is<PushOutcome::Rejected>());
  EXPECT_NE(r->get<PushOutcome::Rejected>()->message.find("1001"), std::string::npos);
  EXPECT_EQ(count_requests(node_, "PUT", "/v1/attachments"), 1u);  // no empty range was sent
}

TEST_F(NodeUpload, StaleSessionAtTheEndStartsOver) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  // Here the full offset comes from the status request, before this send has sent a byte. That is
  // taken as a leftover session: it is deleted and the upload starts again from 0, where the same
  // offset after a chunk would end it.
  node_.script(SimScript{"GET", "/v1/attachments/a1/replace/upload",
                         SimResponse::json(200, R"({"nextOffset":1001})")});
  EXPECT_EQ(describe(run(chunked_->send_op(content_op("a1", 1001, 2), {}, file_of(1001)))), "Done 3");
  EXPECT_EQ(count_requests(node_, "DELETE", "/v1/attachments/a1/replace/upload"), 1u);
  for (const auto& req : node_.requests()) {
    if (req.method == "DELETE") {
      EXPECT_FALSE(req.query_value("expectedVersion").has_value());
    }
  }
  EXPECT_EQ(sim_.content("a1"), q7::test::pattern_bytes(0, 1001));
}

TEST_F(NodeUpload, NodeWithoutChunksGetsWholeFilesFromThenOn) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  sim_.set_chunked_replace(false);
  const auto path = file_of(1001);
  EXPECT_EQ(describe(run(chunked_->send_op(content_op("a1", 1001, 2), {}, path))), "Done 3");
  // The remote remembers that this node has no chunked upload. The second file therefore goes
  // straight to the whole upload, without asking for a status first.
  EXPECT_TRUE(chunked_->no_chunked_replace());
  node_.clear();
  EXPECT_EQ(describe(run(chunked_->send_op(content_op("a1", 1001, 3), {}, path))), "Done 4");
  EXPECT_EQ(count_requests(node_, "GET", "/v1/attachments"), 0u);
  EXPECT_EQ(count_requests(node_, "POST", "/v1/attachments/a1/replace"), 1u);
}

TEST_F(NodeUpload, StatusRequestOutcomes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
    bool fell_back;
  };
  // A 404 that names the attachment as missing is an outcome and not a sign that chunks are
  // unsupported; the 405 is such a sign and leads to a whole upload. A 200 whose body is not JSON
  // is reported as a 502. Unlike on the whole upload, a 429 gives a waiting time here.
  const std::vector<Case> cases = {
      {404, R"({"code":"ERR_ATTACHMENT_NOT_FOUND"})", "NotFound", false},
      {403, "", "Forbidden", false},
      {412, R"({"currentVersion":12})", "Conflict 12", false},
      {429, "", "RetryAfter 5000", false},
      {500, "", "Server 500", false},
      {200, "<html>", "Server 502", false},
      {405, "", "Done 3", true},
  };
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  const auto path = file_of(1001);
  for (const auto& c : cases) {
    // The fallback is remembered per remote, so each case needs a new one to start without it. The
    // 405 row is the one that really uploads and moves the attachment from version 2 to 3.
    auto fresh = make_remote(node::RemoteLimits{64, 1000, 400});
    sim_.fail_next("GET", "/v1/attachments/a1/replace/upload", c.status, c.body);
    EXPECT_EQ(describe(run(fresh->send_op(content_op("a1", 1001, 2), {}, path))), c.expected) << c.status;
    EXPECT_EQ(fresh->no_chunked_replace(), c.fell_back) << c.status;
  }
}

TEST_F(NodeUpload, WithoutAFullHashTheFileGoesWhole) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  store::Op op = content_op("a1", 1001, 2);
  // The chunked upload is identified by the content's hash, and "abc" is too short to be a
  // SHA-256. The file goes whole, and the flag stays unset because this says nothing about what
  // the node can do.
  op.blob = "abc";
  EXPECT_EQ(describe(run(chunked_->send_op(op, {}, file_of(1001)))), "Done 3");
  EXPECT_EQ(count_requests(node_, "GET", "/v1/attachments"), 0u);
  EXPECT_FALSE(chunked_->no_chunked_replace());

  // The hash may also come from the operation's data.
  store::Op from_data = content_op("a1", 1001, 3);
  // Copied out of `blob` before the reset below, which would leave nothing to copy. The three PUTs
  // at the end show that the hash was found in the data and the upload went in chunks.
  from_data.data = Json{{"sha256", *from_data.blob}};
  from_data.blob.reset();
  EXPECT_EQ(describe(run(chunked_->send_op(from_data, {}, file_of(1001)))), "Done 4");
  EXPECT_EQ(count_requests(node_, "PUT", "/v1/attachments"), 3u);
}

TEST_F(NodeUpload, ContentThatDoesNotMatchItsHashIsRefused) {
  sim_.put_at("ATTACHMENT", "a1", Json::object(), 2);
  store::Op op = content_op("a1", 1001, 2);
  // A well-formed hash of other bytes, so the upload takes the chunked way and is not sent whole
  // as with "abc". The mismatch has to end it without touching the stored content.
  op.blob = kernel::sha256_hex("something else");
  EXPECT_EQ(describe(run(chunked_->send_op(op, {}, file_of(1001)))), "Rejected");
  EXPECT_FALSE(sim_.content("a1"));
}

}  // namespace
}  // namespace q7::sync::test

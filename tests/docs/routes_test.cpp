// The document router as the program serves it: unknown paths and methods, the extractors' refusals,
// the conflict list and resolution with every action word, and the health answer. Also the helpers
// the routes share: the server a request names, whose editor session it is, a session's list entry.
#include "docs/content_store.h"
#include "docs/docs.h"

#include "docs_fixture.h"
#include "support/async.h"
#include "sync/store_fixture.h"

#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

using kernel::HttpRequest;
using kernel::HttpResponse;
using kernel::json::Json;
using q7::test::run_sync;
using sync::test::TempDir;

constexpr std::string_view kRoutesAtt = "0a0b0c0d-0000-4000-8000-000000000001";

// A content store that answers what the test sets and records the resolutions asked for.
class FakeStore final : public content_store::ContentStore {
 public:
  // What conflicts() returns, in this order, as long as list_failed is empty.
  std::vector<content_store::Conflict> listed;
  // Set: the list could not be read.
  std::optional<content_store::ContentError> list_failed;
  // While this is unset, resolve_conflict answers that the conflict is gone.
  std::optional<content_store::ResolveResult> answer;
  // The id and action of each resolution, in order of arrival. An empty list proves that a request
  // was turned away before it reached the store.
  std::vector<std::pair<std::string, content_store::ConflictAction>> asked;

  // The lookups all say that nothing is known, and saving and creating fail. The routes tested
  // here need only the two conflict calls below.
  std::optional<std::filesystem::path> content_path(std::string_view) override { return std::nullopt; }
  std::optional<std::string> file_name(std::string_view) override { return std::nullopt; }
  std::optional<Json> details(std::string_view) override { return std::nullopt; }
  std::optional<bool> on_server(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> content_version(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> entity_version(std::string_view) override { return std::nullopt; }
  kernel::Task<content_store::SaveResult> save_content(std::string, std::filesystem::path,
                                                       std::optional<std::int64_t>) override {
    co_return std::unexpected(std::string("no"));
  }
  kernel::Task<content_store::CreateResult> create_file(std::string, std::string, std::string,
                                                        std::filesystem::path) override {
    co_return std::unexpected(content_store::ContentError::failed("no"));
  }
  kernel::Task<content_store::ConflictsResult> conflicts() override {
    // The failure wins over the list, so a test can set both and check that no entry slips into
    // the error answer.
    if (list_failed) co_return std::unexpected(*list_failed);
    co_return listed;
  }
  kernel::Task<content_store::ResolveResult> resolve_conflict(std::string id,
                                                              content_store::ConflictAction action) override {
    // Recorded before the answer is chosen, so attempts that end in an error are counted too.
    asked.emplace_back(std::move(id), action);
    co_return answer.value_or(std::unexpected(content_store::ContentError::gone()));
  }
};

// Calls the router directly, with no socket in between. The session, network state and store are
// declared before router_, so they exist when the constructor builds it and are destroyed after
// it.
class DocsRoutes : public ::testing::Test {
 protected:
  DocsRoutes() {
    session_->sign_in("https://node.example", "u1");
    // Built in the body, hence the optional: the account has to be signed in first.
    router_.emplace(router(test_ctx(dir_.path(), session_, net_), store_));
  }

  HttpResponse call(std::string method, std::string target) {
    kernel::IncomingRequest req{HttpRequest{std::move(method), std::move(target), {}, std::string()}, std::nullopt};
    return run_sync(router_->handle(std::move(req)));
  }
  // std::get throws if the body is not held as a string, so a streamed or file answer fails the
  // test instead of comparing as empty.
  static std::string body(const HttpResponse& r) { return std::get<std::string>(r.body); }

  TempDir dir_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  kernel::Watch<kernel::NetState> net_{kernel::NetState::Online};
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::optional<kernel::Router> router_;
};

TEST_F(DocsRoutes, UnknownPathsAndMethodsAnswerEmpty) {
  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
  };
  // A trailing slash makes a different path, so it is unknown and gives 404. A known path with the
  // wrong method gives 405. Neither answer explains itself in the body.
  const std::vector<Case> cases = {
      {"GET", "/desktop/editors/nothing", 404},
      {"GET", "/desktop/editors/conflicts/", 404},
      {"GET", "/v1/me/", 404},
      {"PUT", "/desktop/editors/conflicts", 405},
      {"GET", "/desktop/editors/" + std::string(kRoutesAtt) + "/conflict/resolve?action=copy", 405},
  };
  for (const Case& c : cases) {
    HttpResponse r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body(r), "") << c.target;
  }
  HttpResponse health = call("GET", "/desktop/editors/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(body(health), "ok");
  EXPECT_EQ(health.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST_F(DocsRoutes, ExtractorsRefuseBeforeTheHandler) {
  const std::string base = "/desktop/editors/";
  // One target for each refusal: an id that is no UUID, no query at all, a query without the
  // action, and the action given twice. These answer in plain text, while an unknown action word
  // gets a JSON error from the handler.
  for (std::string target : {base + "not-a-uuid/conflict/resolve?action=copy",
                             base + std::string(kRoutesAtt) + "/conflict/resolve",
                             base + std::string(kRoutesAtt) + "/conflict/resolve?other=1",
                             base + std::string(kRoutesAtt) + "/conflict/resolve?action=copy&action=copy"}) {
    HttpResponse r = call("POST", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8") << target;
  }
  EXPECT_TRUE(store_->asked.empty());
}

TEST_F(DocsRoutes, ActionWords) {
  using A = content_store::ConflictAction;
  // Both fields of this answer are empty, which the route must write as explicit nulls and not
  // leave out.
  store_->answer = content_store::Resolved{};
  struct Case {
    std::string word;
    std::optional<A> action;
  };
  // Case is ignored, but '-' and '_' are not interchangeable: "keep_mine" is accepted and
  // "keep-mine" is not, while "keep-local" and "keep_local" both are. An empty word is still a
  // present parameter, so it passes the extractor and is refused as a bad action.
  const std::vector<Case> cases = {
      {"mine", A::Overwrite},      {"OverWrite", A::Overwrite},  {"keep_mine", A::Overwrite},
      {"keep-local", A::Overwrite}, {"KEEP_LOCAL", A::Overwrite}, {"replace_server", A::Overwrite},
      {"copy", A::Copy},            {"keep_copy", A::Copy},       {"keep-both", A::Copy},
      {"keep_both", A::Copy},       {"Save-Copy", A::Copy},       {"server", A::Server},
      {"theirs", A::Server},        {"use_server", A::Server},    {"keep_server", A::Server},
      {"keep-server", A::Server},   {"discard_local", A::Server}, {"keep-mine", std::nullopt},
      {"", std::nullopt},           {"both", std::nullopt},
  };
  // The id in upper case reads as the same UUID.
  std::string upper_id(kRoutesAtt);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Case& c : cases) {
    // Cleared for each word, so that the size checked below counts this request alone.
    store_->asked.clear();
    HttpResponse r = call("POST", "/desktop/editors/" + upper_id + "/conflict/resolve?action=" + c.word);
    if (c.action) {
      EXPECT_EQ(r.status, 200) << c.word;
      EXPECT_EQ(body(r), R"({"copyAttachmentId":null,"copyName":null})") << c.word;
      ASSERT_EQ(store_->asked.size(), 1u) << c.word;
      // The id was sent in upper case and must reach the store in lower case, the form it is
      // compared with.
      EXPECT_EQ(store_->asked[0].first, kRoutesAtt);
      EXPECT_EQ(store_->asked[0].second, *c.action) << c.word;
    } else {
      EXPECT_EQ(r.status, 400) << c.word;
      EXPECT_EQ(body(r), R"({"error":"BAD_ACTION"})") << c.word;
      EXPECT_TRUE(store_->asked.empty()) << c.word;
    }
  }
}

TEST_F(DocsRoutes, ResolutionOutcomes) {
  const std::string target = "/desktop/editors/" + std::string(kRoutesAtt) + "/conflict/resolve?action=copy";
  store_->answer = content_store::Resolved{"0a0b0c0d-0000-4000-8000-0000000000cc", "a (копия).docx"};
  HttpResponse made = call("POST", target);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(body(made),
            R"({"copyAttachmentId":"0a0b0c0d-0000-4000-8000-0000000000cc","copyName":"a (копия).docx"})");
  EXPECT_EQ(made.headers.get("content-type"), "application/json");

  // Gone and failed get separate statuses, 404 and 409, so a caller can tell a conflict that no
  // longer waits from one that could not be resolved.
  store_->answer = std::unexpected(content_store::ContentError::gone());
  HttpResponse gone = call("POST", target);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body(gone), R"({"error":"CONFLICT_GONE"})");

  // The store's own message stays inside: the body holds just the error code.
  store_->answer = std::unexpected(content_store::ContentError::failed("база: disk I/O error"));
  HttpResponse failed = call("POST", target);
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(body(failed), R"({"error":"RESOLVE_FAILED"})");
}

TEST_F(DocsRoutes, ConflictListKeepsTheStoresOrderAndKeyOrder) {
  // The id ending in 2 comes first, so any sorting by the route would show. The second entry has
  // no version and no size, which must appear as null.
  store_->listed = {
      content_store::Conflict{"0a0b0c0d-0000-4000-8000-000000000002", "b.docx", 4, 10,
                              "1970-01-01T00:00:00Z"},
      content_store::Conflict{"0a0b0c0d-0000-4000-8000-000000000001", "a.docx", std::nullopt, std::nullopt,
                              ""},
  };
  HttpResponse r = call("GET", "/desktop/editors/conflicts");
  EXPECT_EQ(r.status, 200);
  // Compared as text and not as parsed JSON, because the order of the keys is part of the check.
  // It is not alphabetical.
  EXPECT_EQ(body(r),
            R"([{"attachmentId":"0a0b0c0d-0000-4000-8000-000000000002","displayName":"b.docx","serverVersion":4,)"
            R"("localCopySize":10,"detectedAt":"1970-01-01T00:00:00Z"},)"
            R"({"attachmentId":"0a0b0c0d-0000-4000-8000-000000000001","displayName":"a.docx","serverVersion":null,)"
            R"("localCopySize":null,"detectedAt":""}])");
}

// A list the store could not read is an error, never an empty list that says no conflict waits.
TEST_F(DocsRoutes, AConflictListThatCannotBeReadAnswersAnError) {
  // The list has an entry as well, so the test would notice if the route sent it along in spite of
  // the error.
  store_->listed = {
      content_store::Conflict{std::string(kRoutesAtt), "a.docx", 4, 10, "1970-01-01T00:00:00Z"}};
  store_->list_failed = content_store::ContentError::failed("база: disk I/O error");
  HttpResponse r = call("GET", "/desktop/editors/conflicts");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body(r), R"({"error":"CONFLICTS_UNAVAILABLE"})");
}

// With the placeholder store the routes still work: there are no conflicts to list, and a
// resolution finds its conflict gone. The network is offline, which must not matter to either.
TEST(DocsRouter, ThePlaceholderAnswersEmptyListAndGone) {
  TempDir dir;
  auto session = std::make_shared<FakeSession>();
  kernel::Watch<kernel::NetState> net{kernel::NetState::Offline};
  kernel::Router r = router(test_ctx(dir.path(), session, net), std::make_shared<content_store::NoQueue>());
  auto list = run_sync(r.handle(kernel::IncomingRequest{{"GET", "/desktop/editors/conflicts", {}, std::string()}, {}}));
  EXPECT_EQ(std::get<std::string>(list.body), "[]");
  auto resolve = run_sync(r.handle(kernel::IncomingRequest{
      {"POST", "/desktop/editors/" + std::string(kRoutesAtt) + "/conflict/resolve?action=server", {}, std::string()}, {}}));
  EXPECT_EQ(resolve.status, 404);
  EXPECT_EQ(std::get<std::string>(resolve.body), R"({"error":"CONFLICT_GONE"})");
  // Building the router made no folder and wrote no file.
  EXPECT_TRUE(entries(dir.path()).empty());
}

class DocsHelpers : public ::testing::Test {
 protected:
  // Each call builds new documents on the same session object, so a later sign-in or sign-out is
  // seen by documents that already exist.
  std::shared_ptr<Docs> docs() {
    return make_docs(test_ctx(dir_.path(), session_, net_), std::make_shared<content_store::NoQueue>());
  }
  TempDir dir_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  kernel::Watch<kernel::NetState> net_{kernel::NetState::Degraded};
};

TEST_F(DocsHelpers, TheServerARequestNamesIsOnlyEverTheProgramsOwn) {
  session_->sign_in("https://node.example/", "u1");
  auto d = docs();
  // The session was given a trailing slash. It is removed here, so the scope below does not hold
  // "/#u1".
  EXPECT_EQ(d->program.server_url(), "https://node.example");
  EXPECT_EQ(d->program.account_scope(), "https://node.example#u1");
  // The fixture's network state is Degraded, and that still counts as online.
  EXPECT_TRUE(d->program.online());
  EXPECT_EQ(d->program.data_dir(), dir_.path() / "docs");
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> want;
  };
  // Spaces and trailing slashes are trimmed before the comparison. The host matches in any case
  // and comes back as the request wrote it, while a scheme in capitals does not match. Whatever
  // does not match falls back to the program's own server instead of failing.
  const std::vector<Case> cases = {
      {" https://node.example/// ", "https://node.example"},
      {"https://NODE.example", "https://NODE.example"},
      {"https://other.example", "https://node.example"},
      {"HTTPS://node.example", "https://node.example"},
      {"ftp://node.example", "https://node.example"},
      {"", "https://node.example"},
      {std::nullopt, "https://node.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(server_of(d->program, c.query), c.want) << c.query.value_or("(none)");
  session_->sign_out();
  EXPECT_EQ(server_of(d->program, std::nullopt), std::nullopt);
  // Signed out there is no own server to match, so even a valid address gives nothing.
  EXPECT_EQ(server_of(d->program, std::string("https://node.example")), std::nullopt);
  EXPECT_EQ(d->program.account_scope(), std::nullopt);
}

TEST_F(DocsHelpers, WhoseEditorSessionItIs) {
  auto d = docs();
  // Names neither a server nor an account. The other two add one of these each, to show what a
  // session can be judged by.
  EditorSession legacy;
  legacy.attachment_id = std::string(kRoutesAtt);
  EditorSession with_server = legacy;
  with_server.server_url = "https://node.example";
  EditorSession with_account = legacy;
  with_account.account = "https://node.example#u1";

  // Nobody signed in: nothing is known to be this account's, nor another's.
  EXPECT_TRUE(belongs_here(*d, legacy));
  EXPECT_FALSE(belongs_here(*d, with_server));
  EXPECT_FALSE(belongs_here(*d, with_account));
  for (const auto* s : {&legacy, &with_server, &with_account}) EXPECT_FALSE(is_foreign(*d, *s));
  session_->sign_in("https://node.example", "u1");
  EXPECT_TRUE(belongs_here(*d, with_server));
  EXPECT_TRUE(belongs_here(*d, with_account));
  for (const auto* s : {&legacy, &with_server, &with_account}) EXPECT_FALSE(is_foreign(*d, *s));
  session_->sign_in("https://node.example", "u2");
  // The same server with another user: a session that names only the server still belongs here,
  // since nothing in it tells the users apart. The one that names the account is foreign.
  EXPECT_TRUE(belongs_here(*d, with_server));
  EXPECT_FALSE(belongs_here(*d, with_account));
  EXPECT_TRUE(is_foreign(*d, with_account));
  // On another server the server address alone is enough to make the session foreign, even though
  // the user id is u1 again.
  session_->sign_in("https://other.example", "u1");
  EXPECT_TRUE(is_foreign(*d, with_server));
}

TEST_F(DocsHelpers, ASessionsListEntry) {
  EditorSession s;
  s.attachment_id = std::string(kRoutesAtt);
  s.path = dir_ / "a.docx";
  s.opened_at = "2024-01-01T00:00:00Z";
  // The edited file has to be on disk for this entry, which reports it as unsaved.
  write_file(s.path, "x");
  // The path goes into the expected text as it is, so the temporary folder must have no characters
  // that JSON would escape. A missing server is written as null.
  EXPECT_EQ(kernel::json::dump(session_entry(s)),
            R"({"attachmentId":")" + std::string(kRoutesAtt) + R"(","openedAt":"2024-01-01T00:00:00Z","path":")" +
                s.path.string() + R"(","serverUrl":null,"unsaved":true})");
}

}  // namespace
}  // namespace q7::docs::test

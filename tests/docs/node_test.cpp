// The documents' node client against the simulated node: JSON answers cached per account and served
// whenever the node cannot answer well, content downloads bounded by the stall limit only, and the
// small readers (scope folders, the version header, the stall limit, attachment details).
#include "docs/node.h"

#include "docs/content_store.h"
#include "docs/docs.h"
#include "docs_fixture.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_docs.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/store_fixture.h"

#include <gtest/gtest.h>

#include "kernel/digest.h"

#include <cstdlib>
#include <set>

namespace q7::docs::test {
namespace {

using kernel::json::Json;
using node::Node;
using q7::test::run_sync;
using q7::test::SimNode;
using q7::test::SimRequest;
using q7::test::SimResponse;
using sync::test::TempDir;

constexpr std::string_view kAtt = "0a0b0c0d-0000-4000-8000-000000000001";

// Ties the token to the origin of this simulated node. The client compares that origin with the
// address it calls before it sends the token.
kernel::Bearer bearer_for(const SimNode& node, std::string token) {
  return kernel::Bearer{boost::urls::url(*boost::urls::parse_uri(node.origin() + "/")), std::move(token)};
}

// Sets an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string, because the setenv call that follows may invalidate the
  // pointer getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that was not set before is removed again, not left empty: the readers could tell an
  // empty value from an absent one.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object. The tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Fixture for the JSON side of the client. The order of the members matters: the simulated
// services are built on sim_, and node_ takes its cache folder from dir_, so both must come first.
class NodeJson : public ::testing::Test {
 protected:
  NodeJson() : node_(dir_ / "cache", test_http()) {}

  // Runs one request to its end and returns the answer, fresh or cached. The token is made for
  // sim_ whatever server is passed. An empty server stands for a caller with no node, and an empty
  // scope for one with no account.
  std::optional<Json> ask(std::optional<std::string> server, bool online, std::optional<std::string> scope,
                          std::string path, std::string key) {
    std::optional<kernel::Bearer> bearer = bearer_for(sim_, "tok");
    return run_sync(node_.json(std::move(server), std::move(bearer), online, std::move(scope), std::move(path),
                               std::move(key)));
  }

  TempDir dir_;
  SimNode sim_;
  q7::test::SimDocs docs_{sim_};
  q7::test::SimAuth auth_{sim_};
  q7::test::SimSync sync_{sim_};
  Node node_;
};

TEST_F(NodeJson, AGoodAnswerIsKeptPerScopeAndServedWhenTheNodeCannotAnswer) {
  const std::string scope = sim_.origin() + "#u1";
  // The keys go in out of order on purpose: the file checked below holds them sorted, with no
  // spaces.
  docs_.set_capabilities(Json{{"zeta", 1}, {"alpha", true}});
  auto fresh = ask(sim_.origin(), true, scope, "/v1/capabilities", "capabilities");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (Json{{"alpha", true}, {"zeta", 1}}));
  // The folder comes from the scope and the file from the key, each passed through cache_name. The
  // request path plays no part in it.
  const fs::path file = node_.cache_path(scope, "capabilities");
  EXPECT_EQ(file, dir_ / "cache" / node::cache_name(scope) / (node::cache_name("capabilities") + ".json"));
  EXPECT_EQ(read_file(file), R"({"alpha":true,"zeta":1})");
  // The token went along, with the background headers.
  auto seen = sim_.requests().back();
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("x-ostrel-background"), "1");
  EXPECT_EQ(seen.header("x-ostrel-client"), "desktop");

  // Every failure falls back to the kept answer; the file stays as it was.
  struct Failure {
    std::string name;
    std::function<void()> arrange;
    bool online = true;
    bool server = true;
  };
  const std::vector<Failure> failures = {
      {"offline", [] {}, false, true},
      {"no server", [] {}, true, false},
      {"500", [&] { sim_.answer_status(500, "{}"); }},
      {"401", [&] { sim_.answer_status(401, "{}"); }},
      {"304", [&] { sim_.answer_status(304); }},
      {"not JSON", [&] { sim_.answer_status(200, "<html>"); }},
      {"broken answer", [&] { sim_.close_mid_answer(); }},
      {"refused", [&] { sim_.refuse_connections(); }},
  };
  for (const Failure& f : failures) {
    // Each round starts from a working node and an empty request list. Otherwise the failure of
    // the round before would still be in force, and the count of zero below would include older
    // requests.
    sim_.reset();
    sim_.clear();
    f.arrange();
    auto answer = ask(f.server ? std::optional<std::string>(sim_.origin()) : std::nullopt, f.online, scope,
                      "/v1/capabilities", "capabilities");
    ASSERT_TRUE(answer.has_value()) << f.name;
    EXPECT_EQ(*answer, (Json{{"alpha", true}, {"zeta", 1}})) << f.name;
    EXPECT_EQ(read_file(file), R"({"alpha":true,"zeta":1})") << f.name;
    // Offline or without a server the client must go straight to the cache, without even trying
    // the node.
    if (!f.online || !f.server) {
      EXPECT_EQ(sim_.request_count(), 0u) << f.name;
    }
  }
  sim_.reset();

  // Another account's scope never sees it; nor does a signed-out caller.
  sim_.refuse_connections();
  // The node refuses connections, so only the cache could answer. The key is the same, but scope
  // "#u2" has its own folder with nothing in it, and the call without a scope looks outside the
  // scope folders.
  EXPECT_FALSE(ask(sim_.origin(), true, sim_.origin() + "#u2", "/v1/capabilities", "capabilities").has_value());
  EXPECT_FALSE(ask(std::nullopt, true, std::nullopt, "/v1/capabilities", "capabilities").has_value());
}

TEST_F(NodeJson, SignedOutReadsTheFileOfTheKeyInTheCacheFolderOnly) {
  // Without a scope the file lies directly in the cache folder, not in a folder of an account.
  write_file(dir_ / "cache" / (node::cache_name("me") + ".json"), R"({"id":"signed-out"})");
  write_file(dir_ / "cache" / (node::cache_name("bad") + ".json"), "{not json");
  auto me = ask(std::nullopt, true, std::nullopt, "/v1/me", "me");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(*me, (Json{{"id", "signed-out"}}));
  // The key alone picks the file, so the path "/v1/x" does not matter here. A cached file that
  // does not parse counts as no answer, and it is left as it was, neither deleted nor rewritten.
  EXPECT_FALSE(ask(std::nullopt, false, std::nullopt, "/v1/x", "bad").has_value());
  EXPECT_EQ(read_file(dir_ / "cache" / (node::cache_name("bad") + ".json")), "{not json");
  EXPECT_EQ(sim_.request_count(), 0u);
}

TEST_F(NodeJson, AFailedCacheWriteStillAnswers) {
  // The cache folder cannot be made: a file stands where it should be.
  write_file(dir_ / "cache", "in the way");
  // This test signs in through the simulator and uses the token it gets, instead of the fixed one
  // in ask(), because the profile asked for belongs to that user.
  auto tokens = auth_.sign_in("u1");
  auth_.set_profile("u1", Json{{"id", "u1"}, {"name", "Ann"}});
  std::optional<kernel::Bearer> bearer = bearer_for(sim_, tokens.access_token);
  auto me = run_sync(node_.json(sim_.origin(), bearer, true, sim_.origin() + "#u1", "/v1/me", "me"));
  // Keeping the answer is a side effect only: when the write fails, the fresh answer still goes to
  // the caller.
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->value("name", ""), "Ann");
}

TEST_F(NodeJson, DetailsAndTreesOfTheNode) {
  // The version is not set here. The simulator supplies it, so the test only checks that one came
  // through.
  sync_.put("ATTACHMENT", std::string(kAtt), Json{{"fileName", "a.docx"}, {"contentType", "x/y"}});
  auto details = ask(sim_.origin(), true, std::nullopt, "/v1/attachments/" + std::string(kAtt) + "/details",
                     "meta-" + std::string(kAtt));
  ASSERT_TRUE(details.has_value());
  auto meta = node::meta_from_json(*details);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->file_name, "a.docx");
  EXPECT_EQ(meta->content_type, "x/y");
  EXPECT_TRUE(meta->version.has_value());

  docs_.set_tree("item-1", Json{{"children", Json::array()}});
  auto tree = ask(sim_.origin(), true, std::nullopt, "/v1/items/tree/item-1", "tree-item-1");
  ASSERT_TRUE(tree.has_value());
  // No tree was set for this item and nothing is cached under its key, so there is nothing to fall
  // back to.
  EXPECT_FALSE(ask(sim_.origin(), true, std::nullopt, "/v1/items/tree/other", "tree-other").has_value());
}

TEST(NodeReaders, ScopeFolderNames) {
  // Letters, digits, '.', '-' and '_' stay, and every other character here becomes one '_': "://"
  // turns into three of them, and ':', '/' and '#' into one each.
  EXPECT_EQ(node::scope_dir("https://node.example:8443/x#user-1.2"), "https___node.example_8443_x_user-1.2");
  // Eight characters give eight underscores, though they take 15 bytes in UTF-8: the replacement
  // works by character, not by byte.
  EXPECT_EQ(node::scope_dir("сервер#ю"), "________");
  EXPECT_EQ(node::scope_dir(""), "");
}

// A cache name is a readable part of at most 64 bytes, a '-' and the 64 hex digits of the SHA-256
// of the whole text. Replacing characters or cutting the readable part can make two texts look
// alike, but the digest is taken before either happens and keeps them apart.
TEST(NodeReaders, CacheNamesOfDifferentKeysAndScopesNeverMeet) {
  // Each group held texts that once shared one file or folder.
  const std::vector<std::vector<std::string>> groups = {
      {"tree-x?y", "tree-x/y", "tree-x:y", "tree-x", "tree-x_y"},
      {"tree-con", "tree-nul", "tree-...", "tree-CON", "tree-"},
      {"tree-i?" + std::string(300, 'q') + "&page=1", "tree-i?" + std::string(300, 'q') + "&page=2"},
      {"https://node.example:8443#u1", "https://node.example/8443#u1", "https://node.example_8443#u1"},
  };
  // Names from all groups go into one set, so a clash between groups shows up too. The set then
  // has to be as large as the count of texts.
  std::set<std::string> all;
  std::size_t count = 0;
  for (const auto& group : groups) {
    for (const std::string& text : group) {
      const std::string name = node::cache_name(text);
      ++count;
      all.insert(name);
      EXPECT_LE(name.size(), 64u + 1u + 64u) << text;
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._"),
                std::string::npos)
          << text;
      // The digest covers the text exactly as given. In the group with 300 letters 'q' the texts
      // differ only in their last character, far beyond the readable part, so only the digest can
      // tell them apart.
      EXPECT_EQ(name.substr(name.size() - 64), kernel::sha256_hex(text)) << text;
      EXPECT_EQ(node::cache_name(text), name) << "stable: " << text;
    }
  }
  EXPECT_EQ(all.size(), count) << "no two texts share a name";
  EXPECT_TRUE(node::cache_name("meta-0a0b").starts_with("meta-0a0b-")) << "the readable part comes first";

  // Two scopes that once met get two folders, so one account's answer is never served to the other.
  TempDir dir;
  // remember_json and cached_json work on the folder alone, so this client needs no simulated
  // node.
  node::Node n(dir.path(), test_http());
  const std::optional<std::string> a = "https://node.example:8443#u1";
  const std::optional<std::string> b = "https://node.example/8443#u1";
  n.remember_json(a, "me", Json{{"id", "a"}});
  EXPECT_FALSE(n.cached_json(b, "me").has_value());
  EXPECT_NE(n.cache_path(a, "tree-x?y"), n.cache_path(a, "tree-x/y"));
}

TEST(NodeReaders, VersionHeader) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> version;
  };
  // The whole value must be one signed 64-bit number with an optional sign. One above INT64_MAX
  // gives no version instead of wrapping round, and so does a trailing space or letter. A lone '+'
  // is not taken as zero.
  const std::vector<Case> cases = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"7 ", std::nullopt},
      {"7a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"\xd0\xb1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The view points into the string of the row, which outlives the call.
    EXPECT_EQ(node::version_header(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.version)
        << c.value.value_or("(absent)");
  }
}

TEST(NodeReaders, StallLimit) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds limit;
  };
  // A value that is not a plain number, is negative or overflows falls back to 20000 ms. Zero is a
  // valid number and is kept as zero, not replaced by the default. Spaces and units are not
  // accepted.
  const std::vector<Case> cases = {
      {"250", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"0", milliseconds(0)},
      {"-250", milliseconds(20000)},
      {"", milliseconds(20000)},
      {"abc", milliseconds(20000)},
      {" 250", milliseconds(20000)},
      {"250ms", milliseconds(20000)},
      {"+", milliseconds(20000)},
      {"99999999999999999999", milliseconds(20000)},
      {std::nullopt, milliseconds(20000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node::stall_limit_of(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.limit)
        << c.value.value_or("(unset)");
  }
  // stall_limit() takes its text from the environment and follows the same rules, so the sign is
  // accepted here too.
  EnvVar env("Q7_READ_TIMEOUT_MS", "+250");
  EXPECT_EQ(node::stall_limit(), milliseconds(250));
}

TEST(NodeReaders, AttachmentMetaFromObjectAndArray) {
  // Unknown members such as "other" are skipped, and fields that are missing stay empty.
  auto from_object = node::meta_from_text(R"({"fileName":"a.docx","version":5,"other":[1]})");
  ASSERT_TRUE(from_object.has_value());
  EXPECT_EQ(*from_object, (node::AttachmentMeta{"a.docx", std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt}));
  // In the array form the position decides the field, in the order the struct declares them: the
  // fourth value, 3, is the version. A short array leaves the remaining fields empty.
  auto from_array = node::meta_from_text(R"(["f", null, "n", 3])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, (node::AttachmentMeta{"f", std::nullopt, "n", 3, std::nullopt, std::nullopt}));
  // A null member reads like a missing one and does not spoil the rest.
  auto nulls = node::meta_from_text(R"({"fileName":null,"fileSize":12})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->file_size, 12u);
  // Each of these fails the whole text, not just one field: a version given as a string or a
  // fraction, a negative size, a repeated key, a seventh array element where the struct has six
  // fields, and a text that is neither object nor array.
  for (std::string_view bad : {R"({"version":"5"})", R"({"fileSize":-1})", R"({"version":1.5})",
                               R"({"name":"a","name":"b"})", R"(["a","b","c",1,"t",2,"surplus"])", R"("text")"}) {
    EXPECT_FALSE(node::meta_from_text(bad).has_value()) << bad;
  }
}

// Fixture for content downloads. Unlike the JSON calls, a download has no cached answer to fall
// back on, so the failures reach the caller as an outcome.
class NodeContent : public ::testing::Test {
 protected:
  NodeContent() : node_(dir_ / "cache", test_http()) {}
  node::ContentOutcome fetch(std::string id) {
    std::optional<kernel::Bearer> bearer = bearer_for(sim_, "tok");
    return run_sync(node_.content(sim_.origin(), bearer, std::move(id)));
  }

  TempDir dir_;
  SimNode sim_;
  q7::test::SimSync sync_{sim_};
  Node node_;
};

TEST_F(NodeContent, OutcomesByStatus) {
  const std::string id(kAtt);
  // The simulator picks the version and returns it, and the download must report that same number
  // next to the bytes.
  const std::int64_t version = sync_.set_content(id, "file bytes");
  auto fetched = fetch(id);
  ASSERT_TRUE(std::holds_alternative<node::Fetched>(fetched));
  const auto& f = std::get<node::Fetched>(fetched);
  EXPECT_EQ(f.bytes, "file bytes");
  EXPECT_EQ(f.version, version);
  EXPECT_EQ(f.content_type, "application/octet-stream");
  EXPECT_EQ(sim_.requests().back().header("authorization"), "Bearer tok");

  // An id the node does not know and an id whose attachment was removed are separate outcomes. The
  // removal must come after the successful fetch above, since it uses the same id.
  EXPECT_TRUE(std::holds_alternative<node::NotFound>(fetch("0a0b0c0d-0000-4000-8000-0000000000ff")));
  sync_.remove("ATTACHMENT", id);
  EXPECT_TRUE(std::holds_alternative<node::Gone>(fetch(id)));
  // Refused credentials and a server error are all plain failures. They must not look like
  // NotFound or Gone, which say something about the attachment itself.
  for (std::uint16_t status : {401, 403, 500}) {
    sim_.answer_status(status, "{}");
    EXPECT_TRUE(std::holds_alternative<node::Failed>(fetch(id))) << status;
  }
  // Lifts the fixed status of the last round, so that the refused connection is what the fetch
  // meets.
  sim_.reset();
  sim_.refuse_connections();
  EXPECT_TRUE(std::holds_alternative<node::Failed>(fetch(id)));
}

// A slow but steady body is no stall: pieces every 400 ms for about 5 s pass a 2 s limit; one pause of
// 4 s does not. The limit is wide so that a loaded machine's scheduling gaps are not taken for stalls.
TEST_F(NodeContent, OnlyAStallEndsADownload) {
  EnvVar env("Q7_READ_TIMEOUT_MS", "2000");
  SimNode slow;
  slow.on("GET", "/v1/attachments/{id}/content", [](const SimRequest& r) {
    SimResponse res;
    res.headers.add("X-Ostrel-Attachment-Version", "+9");
    const bool stall = r.params.at("id").ends_with("2");
    // The counter is shared because the source lambda may be copied, and its copies must count
    // down together. Each request gets a counter of its own.
    auto left = std::make_shared<int>(stall ? 3 : 12);
    // An empty result ends the body. With 12 pieces of 10 bytes the steady download comes to 120
    // bytes.
    res.source = [left]() -> std::optional<std::string> {
      if ((*left)-- <= 0) return std::nullopt;
      return std::string(10, 'x');
    };
    // 12 pauses of 400 ms make 4.8 s, more than twice the 2 s limit, so a limit on the total time
    // would fail the steady download. A single pause of 4 s is over the limit by itself.
    res.chunk_pause = std::chrono::milliseconds(stall ? 4000 : 400);
    return res;
  });
  auto from_slow = [&](std::string id) {
    return run_sync(node_.content(slow.origin(), std::nullopt, std::move(id)));
  };
  auto trickle = from_slow("0a0b0c0d-0000-4000-8000-000000000001");
  ASSERT_TRUE(std::holds_alternative<node::Fetched>(trickle));
  EXPECT_EQ(std::get<node::Fetched>(trickle).bytes.size(), 120u);
  // The header holds "+9", so this also covers the sign in a real answer.
  EXPECT_EQ(std::get<node::Fetched>(trickle).version, 9);
  EXPECT_TRUE(std::holds_alternative<node::Failed>(from_slow("0a0b0c0d-0000-4000-8000-000000000002")));

  // A head that does not come within the limit.
  slow.delay(std::chrono::milliseconds(4000));
  EXPECT_TRUE(std::holds_alternative<node::Failed>(from_slow("0a0b0c0d-0000-4000-8000-000000000001")));
}

// The token goes only to the node it belongs to.
TEST_F(NodeContent, TheTokenStaysWithItsNode) {
  // The bearer belongs to sim_ while the download goes to the other node. The fetch still
  // succeeds, only without the authorization header.
  SimNode other;
  q7::test::SimSync other_sync(other);
  other_sync.set_content(std::string(kAtt), "x");
  std::optional<kernel::Bearer> bearer = bearer_for(sim_, "tok");
  auto got = run_sync(node_.content(other.origin(), bearer, std::string(kAtt)));
  EXPECT_TRUE(std::holds_alternative<node::Fetched>(got));
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization").has_value());
  // The comparison is by origin: a trailing slash and the case of the scheme make no difference,
  // so both spellings get the token.
  EXPECT_EQ(node::token_for(bearer, sim_.origin() + "/"), "tok");
  EXPECT_EQ(node::token_for(bearer, "HTTP://127.0.0.1:" + std::to_string(sim_.port())), "tok");
}

// A request that names another node in "serverUrl" still talks to the signed-in account's node: the
// other node never sees a request, let alone the token.
TEST(DocsFaults, AServerUrlOfAnotherNodeGetsNoRequest) {
  TempDir dir;
  SimNode own;
  SimNode stranger;
  q7::test::SimSync own_sync(own);
  q7::test::SimSync stranger_sync(stranger);
  // Both nodes hold the same id with different bytes, so the content received shows which node
  // answered.
  own_sync.set_content(std::string(kAtt), "own bytes");
  stranger_sync.set_content(std::string(kAtt), "stranger bytes");
  auto session = std::make_shared<FakeSession>();
  session->sign_in(own.origin(), "u1", "secret-token");
  kernel::Watch<kernel::NetState> net{kernel::NetState::Online};
  auto docs = make_docs(test_ctx(dir.path(), session, net), std::make_shared<content_store::NoQueue>());

  // The other address comes plain, with a slash, and with a path inside spaces. Each must resolve
  // to the node of the signed-in account.
  for (std::string named : {stranger.origin(), stranger.origin() + "/", "  " + stranger.url("/v1") + "  "}) {
    std::optional<std::string> server = server_of(docs->program, named);
    ASSERT_EQ(server, own.origin()) << named;
    auto bearer = run_sync(docs->program.bearer());
    auto got = run_sync(docs->node.content(*server, bearer, std::string(kAtt)));
    ASSERT_TRUE(std::holds_alternative<node::Fetched>(got));
    EXPECT_EQ(std::get<node::Fetched>(got).bytes, "own bytes");
  }
  auto details = run_sync(node_json(*docs, "/v1/attachments/" + std::string(kAtt) + "/details", "meta-x"));
  EXPECT_TRUE(details.has_value());
  EXPECT_EQ(stranger.request_count(), 0u);
  // Three downloads from the loop and one request for the details. The exact count shows that each
  // went to the own node and that none was repeated or served from a cache.
  ASSERT_EQ(own.request_count(), 4u);
  for (const auto& r : own.requests()) EXPECT_EQ(r.header("authorization"), "Bearer secret-token");
}

}  // namespace
}  // namespace q7::docs::test

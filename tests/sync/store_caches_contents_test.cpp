// Contents and their download markers, referenced blobs, roles with the role walk, and meta keys.
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q7::sync::test {
namespace {

using store::ContentRow;

// Fixture for the contents, role and meta tests: both helpers write through a transaction of their
// own. An ASSERT inside a helper ends only that helper, so after a failed write the test is marked
// failed but goes on running.
class Contents : public StoreTest {
 protected:
  // Stores the row under exactly the id given, without following idmap. A version of nullopt is
  // stored as no version, and a second put under the same id replaces the row.
  void put(std::string_view id, std::optional<std::string_view> version, std::string_view blob,
           std::int64_t size, bool local) {
    auto ok = store_->with_tx(
        [&](store::Tx& tx) { return store_->caches().put_content_tx(tx, id, version, blob, size, local); });
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  // Unlike the store's method of the same name, this one is not given a transaction but opens one
  // itself.
  void set_role_tx(std::string_view ws, std::string_view role) {
    auto ok = store_->with_tx([&](store::Tx& tx) { return store_->entities().set_role_tx(tx, ws, role); });
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }

};

TEST_F(Contents, PutReadAndTouch) {
  put("local-a", "3", "hash-1", 10, false);
  // From here on local-b stands for srv-b. The puts below fill a row under each of the two ids, so
  // the read has to choose between them.
  exec("INSERT INTO idmap(local_id,server_id) VALUES('local-b','srv-b')");
  put("srv-b", std::nullopt, "hash-2", 20, true);
  put("local-b", "9", "hash-9", 90, false);  // written under the local id itself

  auto a = store_->caches().content("local-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (ContentRow{"local-a", "3", "hash-1", 10, false}));
  // The mapped server id wins: asking for local-b gives the srv-b row with hash-2, not hash-9
  // stored under local-b itself.
  auto b = store_->caches().content("local-b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (ContentRow{"srv-b", std::nullopt, "hash-2", 20, true}));
  EXPECT_FALSE(store_->caches().content("missing").value());
  // Counts stored rows without regard to idmap: local-a, srv-b and the local-b row that the lookup
  // above passes over.
  EXPECT_EQ(store_->caches().file_copies().value(), 3);

  // Sets both access times far back, so a touch shows as a value above 1 and an untouched row
  // stays at exactly 1. Touching an id without a row is a success, not an error.
  exec("UPDATE contents SET last_access_at=1");
  ASSERT_TRUE(store_->caches().touch_content("srv-b").has_value());
  ASSERT_TRUE(store_->caches().touch_content("missing").has_value());
  EXPECT_GT(one<std::int64_t>("SELECT last_access_at FROM contents WHERE attachment_id='srv-b'"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT last_access_at FROM contents WHERE attachment_id='local-a'"), 1);

  put("local-a", "4", "hash-4", 40, true);
  EXPECT_EQ(*store_->caches().content("local-a"), (ContentRow{"local-a", "4", "hash-4", 40, true}));
}

TEST_F(Contents, WhatStillNeedsADownload) {
  // The 7 is the entity's version, which is compared with the version key of the stored content.
  // Names run against the storing order so that the result's order can be told apart from it.
  put_all(*store_, {
                       entity("ATTACHMENT", "old-version", Json{{"name", "b"}}, "p", "w", 7),
                       entity("ATTACHMENT", "no-row", Json{{"name", "a"}}, "p", "w", 7),
                       entity("ATTACHMENT", "no-blob", Json{{"name", "c"}}, "p", "w", 7),
                       entity("ATTACHMENT", "fresh", Json{{"name", "d"}}, "p", "w", 7),
                       entity("ATTACHMENT", "mine", Json{{"name", "e"}}, "p", "w", 7),
                       entity("ATTACHMENT", "deleted", Json{{"name", "f"}}, "p", "w", 7, true),
                       entity("ATTACHMENT", "unversioned", Json{{"name", "g"}}, "p", "w"),
                       entity("ATTACHMENT", "unversioned-null-key", Json{{"name", "h"}}, "p", "w"),
                       entity("PAGE", "page", Json{{"name", "i"}}, "p", "w", 7),
                   });
  put("old-version", "6", "h", 1, false);
  // Written by SQL because put always passes a blob. The version matches here, so the missing blob
  // alone makes the download necessary.
  exec("INSERT INTO contents(attachment_id,version_key,blob,local) VALUES('no-blob','7',NULL,0)");
  put("fresh", "7", "h", 1, false);
  // Content marked local needs no download, although its missing version differs from the entity's
  // 7.
  put("mine", std::nullopt, "h", 1, true);
  put("unversioned", "1", "h", 1, false);
  // No version on both sides counts as equal, so this one is fresh, while "1" stored for an entity
  // without a version above does not match and is fetched again.
  put("unversioned-null-key", std::nullopt, "h", 1, false);
  auto need = store_->caches().without_fresh_content("ATTACHMENT");
  ASSERT_TRUE(need.has_value());
  // Ordered by name: a, b, c, g. The deleted attachment and the page are left out.
  EXPECT_EQ(ids_of(*need), (std::vector<std::string>{"no-row", "old-version", "no-blob", "unversioned"}));
}

TEST_F(Contents, LiveBlobs) {
  put("a", "1", "in-contents", 1, false);
  // Pending and failed operations keep their blobs alive, a done one does not. The blob
  // in-contents is named by both a content row and an operation, yet must come out once.
  exec(
      "INSERT INTO ops(op_id,entity_type,entity_id,operation,blob,state,created_at) VALUES"
      "('o1','ATTACHMENT','a','CONTENT','pending-op','pending',1),('o2','ATTACHMENT','a','CONTENT','done-op',"
      "'done',1),"
      "('o3','ATTACHMENT','a','CONTENT','in-contents','failed',1)");
  // A resolved conflict still keeps both of its blobs, and a NULL blob adds nothing to the set.
  exec(
      "INSERT INTO conflicts(entity_type,entity_id,kind,local_blob,server_blob,created_at,resolved_at) VALUES"
      "('ATTACHMENT','a','both_edited','local-c','server-c',1,2),('ATTACHMENT','a','both_edited',NULL,'open-"
      "c',1,NULL)");
  auto blobs = store_->caches().live_blobs();
  ASSERT_TRUE(blobs.has_value());
  std::vector<std::string> got(blobs->begin(), blobs->end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"in-contents", "local-c", "open-c", "pending-op", "server-c"}));
}

TEST_F(Contents, WantedGoneAndDeniedMarkers) {
  ASSERT_TRUE(store_->caches().want_content("a1").has_value());
  ASSERT_TRUE(store_->caches().want_content("a2").has_value());
  ASSERT_TRUE(store_->caches().unwant_content("a1").has_value());
  ASSERT_TRUE(store_->caches().unwant_content("never").has_value());
  EXPECT_EQ(store_->caches().wanted_contents().value(), std::vector<std::string>{"a2"});
  // The mark is a meta key, "want:" plus the id, whose value is the time of the request in
  // milliseconds.
  EXPECT_GE(std::stoll(store_->meta("want:a2").value().value()), store::now_ms() - 60'000);

  // Each id holds one gone mark, for one version. No version is a value of its own and not a
  // wildcard, so marking version 5 replaces the earlier mark.
  ASSERT_TRUE(store_->caches().mark_content_gone("g", std::nullopt).has_value());
  EXPECT_TRUE(store_->caches().content_gone("g", std::nullopt).value());
  EXPECT_FALSE(store_->caches().content_gone("g", "1").value());
  ASSERT_TRUE(store_->caches().mark_content_gone("g", "5").has_value());
  EXPECT_TRUE(store_->caches().content_gone("g", "5").value());
  EXPECT_FALSE(store_->caches().content_gone("g", std::nullopt).value());
  EXPECT_FALSE(store_->caches().content_gone("other", std::nullopt).value());

  // A fixed clock in seconds makes the limit exact: a mark 1799 seconds old still denies, and one
  // second later it no longer does.
  const std::int64_t now = 1'700'000'000;
  ASSERT_TRUE(store_->caches().mark_content_denied_at("d", "6", now - 1799).has_value());
  EXPECT_EQ(store_->meta("denied:d").value(), fmt::format("6|{}", now - 1799));
  EXPECT_TRUE(store_->caches().content_denied_at("d", "6", now).value());
  EXPECT_FALSE(store_->caches().content_denied_at("d", "7", now).value());
  EXPECT_FALSE(store_->caches().content_denied_at("d", std::nullopt, now).value());
  EXPECT_FALSE(store_->caches().content_denied_at("d", "6", now + 1).value());  // 1800 seconds on
  EXPECT_FALSE(store_->caches().content_denied_at("none", "6", now).value());

  ASSERT_TRUE(store_->caches().mark_content_denied_at("n", std::nullopt, now).has_value());
  EXPECT_TRUE(store_->caches().content_denied_at("n", std::nullopt, now + 5).value());
  EXPECT_TRUE(store_->caches().content_denied_at("n", std::nullopt, now - 100000).value());  // a clock that went back

  struct Raw {
    const char* value;
    bool denied;
  };
  // An unreadable time reads as 0, so the mark is long past.
  const Raw raws[] = {{"6|x", false},
                      {"6|", false},
                      {"6", false},
                      {"6|+1699999990", true},
                      {"6|+-5", false},
                      {"a|b|1699999990", false},
                      {"6|99999999999999999999", false}};
  // Every pass overwrites the same key. With "6|+1699999990" the age is 10 seconds, so it denies;
  // a time read as 0 gives an age of 1,700,000,000 seconds, far past the limit.
  for (const auto& r : raws) {
    ASSERT_TRUE(store_->set_meta("denied:raw", r.value).has_value());
    EXPECT_EQ(store_->caches().content_denied_at("raw", "6", now).value(), r.denied) << r.value;
  }
  ASSERT_TRUE(store_->set_meta("denied:bar", "a|b|1699999990").has_value());
  // Splitting at the first bar would give version "a" and an unreadable time; the last bar gives
  // "a|b" and an age of 10 seconds.
  EXPECT_TRUE(store_->caches().content_denied_at("bar", "a|b", now).value());  // split at the last bar
  // An empty part before the bar means no version. Subtracting this smallest 64-bit time from now
  // would not fit in 64 bits, so the age cannot be a plain difference.
  ASSERT_TRUE(store_->set_meta("denied:min", "|-9223372036854775808").has_value());
  EXPECT_FALSE(store_->caches().content_denied_at("min", std::nullopt, now).value());  // no overflow
}

TEST_F(Contents, Roles) {
  set_role_tx("w", "MO");
  set_role_tx("v", "GUEST");
  // A second role for the same id replaces the first, so w is listed once below.
  set_role_tx("w", "MP");
  EXPECT_EQ(store_->entities().role("w").value(), "MP");
  EXPECT_FALSE(store_->entities().role("x").value());
  auto ids = store_->entities().scoped_role_ids().value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v", "w"}));
  auto dropped = store_->with_tx([&](store::Tx& tx) { return store_->entities().drop_role_tx(tx, "v"); });
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(store_->entities().scoped_role_ids().value(), std::vector<std::string>{"w"});
}

TEST_F(Contents, RoleWalk) {
  // The walk starts at the entity itself and climbs by parent until an id has a role. The two loop
  // pages are each other's parent, so their walk never meets one and must still end.
  put_all(*store_, {
                       entity("WORKSPACE", "w", Json::object()),
                       entity("FOLDER", "f", Json::object(), "w", "w"),
                       entity("PAGE", "p", Json::object(), "f", "w"),
                       entity("FOLDER", "own", Json::object(), "w", "w"),
                       entity("PAGE", "q", Json::object(), "own", "w"),
                       entity("PAGE", "loop-a", Json::object(), "loop-b", "w"),
                       entity("PAGE", "loop-b", Json::object(), "loop-a", "w"),
                   });
  set_role_tx("w", "MP");
  set_role_tx("own", "GUEST");
  // No entity has this id: roles are looked up by id alone, so a fallback needs only a role.
  set_role_tx("fallback", "COMMENTER");
  struct Case {
    const char* id;
    std::optional<std::string_view> fallback;
    std::optional<std::string> want;
  };
  // The nearest role wins: q gets GUEST from its folder own, not MP from w. The fallback counts
  // only when the walk finds nothing, so p keeps MP.
  const Case cases[] = {
      {"p", std::nullopt, "MP"},
      {"f", std::nullopt, "MP"},
      {"w", std::nullopt, "MP"},
      {"q", std::nullopt, "GUEST"},
      {"unknown", "w", "MP"},
      {"unknown", std::nullopt, std::nullopt},
      {"loop-a", std::nullopt, std::nullopt},
      {"loop-a", "fallback", "COMMENTER"},
      {"p", "fallback", "MP"},
  };
  for (const auto& c : cases) {
    auto role = store_->entities().role_for(c.id, c.fallback);
    ASSERT_TRUE(role.has_value()) << c.id;
    EXPECT_EQ(*role, c.want) << c.id;
  }
}

TEST_F(Contents, RoleWalkEndsAfterSixtyFourSteps) {
  // c0 <- c1 <- ... <- c70, with the role on c0.
  std::vector<store::Entity> chain;
  // Builds 71 folders, each the child of the one before, so reaching c0 from cN takes N steps.
  for (int i = 0; i <= 70; ++i) {
    chain.push_back(entity("FOLDER", fmt::format("c{}", i), Json::object(),
                           i == 0 ? std::nullopt : std::optional<std::string>(fmt::format("c{}", i - 1))));
  }
  put_all(*store_, chain);
  set_role_tx("c0", "MO");
  set_role_tx("fallback", "MG");
  EXPECT_EQ(store_->entities().role_for("c64", std::nullopt).value(), "MO");  // 64 steps up reach c0
  // One step too many: the walk gives up without an error, as if there were no role, and for c70
  // the fallback then answers.
  EXPECT_FALSE(store_->entities().role_for("c65", std::nullopt).value());
  EXPECT_EQ(store_->entities().role_for("c70", "fallback").value(), "MG");
}

TEST_F(Contents, MetaAndTheServerlessFlag) {
  EXPECT_FALSE(store_->meta("user_id").value());
  ASSERT_TRUE(store_->set_meta("user_id", "u1").has_value());
  ASSERT_TRUE(store_->set_meta("user_id", "u2").has_value());
  EXPECT_EQ(store_->meta("user_id").value(), "u2");

  EXPECT_FALSE(store_->local_only().value());
  ASSERT_TRUE(store_->set_local_only(true).has_value());
  EXPECT_EQ(store_->meta("local_only").value(), "1");
  EXPECT_TRUE(store_->local_only().value());
  auto in_tx = store_->with_tx([&](store::Tx& tx) { return Store::local_only_tx(tx); });
  EXPECT_TRUE(in_tx.value());
  // The flag is on only for the exact text "1"; nothing is trimmed or read as a number.
  for (const char* value : {"true", "01", " 1", "1 ", ""}) {
    ASSERT_TRUE(store_->set_meta("local_only", value).has_value());
    EXPECT_FALSE(store_->local_only().value()) << value;
  }
  ASSERT_TRUE(store_->set_local_only(false).has_value());
  // Switching the flag off removes the key instead of storing another value.
  EXPECT_FALSE(store_->meta("local_only").value());
}

}  // namespace
}  // namespace q7::sync::test

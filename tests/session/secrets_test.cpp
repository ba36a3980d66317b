// The secret stores: one table of cases every store must pass, then what is particular to each.
#include "session/secrets.h"
#include "session/keychain_file.h"
#include "session_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

namespace q7::session::secrets {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Runs one set of scripted set, get and remove sequences against four kinds of store, each built
// by a factory over a fresh temporary folder, and then tests file replacement, keychain services
// and the memory fallback on their own. Calling a factory twice on one folder tells a lasting
// store from one that forgets. The later tests look behind the store interface, at inode numbers,
// file bytes and a shared FileKeychain, to see what was written.
struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<SecretStore>(const fs::path& dir)> make;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* os) {
  *os << kind.name;
}

const StoreKind kStoreKinds[] = {
    {"memory", [](const fs::path&) { return std::make_shared<MemoryStore>(); }},
    {"file", [](const fs::path& dir) { return std::make_shared<FileStore>(dir / "secrets.json"); }},
    {"keyring",
     [](const fs::path& dir) {
       // Each call opens a new FileKeychain on the same path, so a second store sees only what the
       // first one left on disk.
       return std::make_shared<Keyring>("Brand/0123456789ab",
                                        std::make_shared<FileKeychain>(dir / "keychain"));
     }},
    {"keyring with memory fallback",
     [](const fs::path& dir) {
       return std::make_shared<WithMemoryFallback>(
           Keyring("Brand/0123456789ab", std::make_shared<FileKeychain>(dir / "keychain")));
     }},
};

// One step of a case: an operation and what `get` of `key` answers right after it.
struct Step {
  // Get has no action of its own, because the lookup after each step already does the work.
  enum Op { Get, Set, Remove } op;
  std::string key;
  std::string value;                  // for Set
  // No value means the key must be absent, while an empty string means it is present and empty;
  // the "empty value" case relies on the difference.
  std::optional<std::string> expect;  // get(key) after the step
};

struct StoreCase {
  const char* name;
  std::vector<Step> steps;
};

// Mixes multi-byte UTF-8 with quotes and a backslash, which JSON must escape. The space after the
// last hex escape ends it: a hex digit there would be read as part of the escape.
const std::string kUnicodeToken = "токен \xF0\x9F\x94\x91 with \"quotes\" and \\";

const StoreCase kStoreCases[] = {
    {"nothing stored", {{Step::Get, "https://a#access", "", std::nullopt}}},
    {"set then get", {{Step::Set, "https://a#access", "tok1", "tok1"}}},
    {"set replaces",
     {{Step::Set, "https://a#access", "tok1", "tok1"}, {Step::Set, "https://a#access", "tok2", "tok2"}}},
    {"remove",
     {{Step::Set, "https://a#refresh", "r", "r"}, {Step::Remove, "https://a#refresh", "", std::nullopt}}},
    {"remove of a missing key", {{Step::Remove, "https://a#access", "", std::nullopt}}},
    {"keys are exact bytes",
     {{Step::Set, "https://a#access", "lower", "lower"},
      {Step::Get, "https://A#access", "", std::nullopt},
      {Step::Get, "https://a#access ", "", std::nullopt}}},
    {"keys are independent",
     {{Step::Set, "https://a#access", "a", "a"},
      {Step::Set, "https://a#refresh", "r", "r"},
      {Step::Remove, "https://a#refresh", "", std::nullopt},
      {Step::Get, "https://a#access", "", "a"}}},
    {"any text value", {{Step::Set, "https://a#access", kUnicodeToken, kUnicodeToken}}},
    {"empty value", {{Step::Set, "https://a#access", "", ""}}},
};

class EveryStore : public ::testing::TestWithParam<StoreKind> {};

TEST_P(EveryStore, PassesTheSharedCases) {
  for (const auto& c : kStoreCases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps keys from leaking between cases. It is declared before the
    // store, so the store is destroyed first and the folder after it.
    TempDir dir;
    auto store = GetParam().make(dir.path());
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Step::Get:
          break;
        case Step::Set:
          EXPECT_TRUE(store->set(step.key, step.value).has_value());
          break;
        case Step::Remove:
          store->remove(step.key);
          break;
      }
      EXPECT_EQ(store->get(step.key), step.expect) << step.key;
    }
    // The memory store answers false here too: the flag does not mean "keeps values in memory" but
    // that a value could not be kept where it belonged.
    EXPECT_FALSE(store->session_only());
  }
}

TEST_P(EveryStore, ValuesOutliveTheStoreObjectUnlessInMemory) {
  TempDir dir;
  // The store is a temporary that dies at the end of this statement, so the next lookup has to go
  // through a new object.
  ASSERT_TRUE(GetParam().make(dir.path())->set("k", "v"));
  // The row is recognised by its name, so renaming "memory" in the table changes what is expected.
  // The string_view makes this a comparison of text, not of pointers.
  const bool memory = std::string_view(GetParam().name) == "memory";
  EXPECT_EQ(GetParam().make(dir.path())->get("k"), memory ? std::nullopt : std::optional<std::string>("v"));
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::ValuesIn(kStoreKinds), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n) {
    // GoogleTest names may not hold spaces, so "keyring with memory fallback" becomes
    // "keyring_with_memory_fallback". The cast matters because isalnum is undefined for negative
    // char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// --- FileStore -------------------------------------------------------------------------------------

TEST(FileStore, ReplacesItsFileThroughATemporarySiblingEvenWhenNamedTmp) {
  TempDir dir;
  // With this name, a temporary file named by swapping the extension for .tmp would be the target
  // itself.
  const auto path = dir / "secrets.tmp";
  // Under this mask a file created with the usual 0666 would end up 0644, so the 0600 below has to
  // come from the store. The mask belongs to the whole process and is put back afterwards.
  const mode_t old_mask = ::umask(022);
  FileStore store(path);
  ASSERT_TRUE(store.set("a", "1"));
  const auto first = test::inode_of(path);
  ASSERT_TRUE(store.set("b", "2"));
  ::umask(old_mask);

  // A new file took the old one's place (never rewritten in place), private to the user, alone.
  EXPECT_NE(test::inode_of(path), first);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(test::read_file(path), R"({"a":"1","b":"2"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileStore, ReadsCreateNothingAndRemovingAMissingKeyWritesNothing) {
  TempDir dir;
  const auto path = dir / "secrets.json";
  FileStore store(path);
  EXPECT_FALSE(store.get("a"));
  store.remove("a");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(store.set("a", "1"));
  const auto inode = test::inode_of(path);
  // The inode number serves as a write detector: a save puts a new file in place, so an unchanged
  // number means nothing was saved.
  store.remove("missing");
  EXPECT_EQ(test::inode_of(path), inode);
  store.remove("a");
  EXPECT_NE(test::inode_of(path), inode);
  EXPECT_EQ(test::read_file(path), "{}");
}

TEST(FileStore, UnreadableFileCountsAsEmptyAndIsReplaced) {
  // The last content has a good "a" beside a null, and "a" still reads as missing: one bad member
  // voids the whole file.
  for (const char* content : {"not json", "[1,2]", R"({"a":1})", R"({"a":"1","b":null})"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto path = dir / "secrets.json";
    test::write_file(path, content);
    FileStore store(path);
    EXPECT_FALSE(store.get("a"));
    ASSERT_TRUE(store.set("c", "3"));
    EXPECT_EQ(test::read_file(path), R"({"c":"3"})");
  }
}

TEST(FileStore, AFailedSaveReportsAndKeepsTheOldFile) {
  TempDir dir;
  // The parent folder does not exist and the store does not create it, so the save has nowhere to
  // go.
  const auto path = dir / "missing-folder" / "secrets.json";
  FileStore store(path);
  auto r = store.set("a", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(store.get("a"));
}

// --- Keyring and the memory fallback ---------------------------------------------------------------

class KeychainStores : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order. It is shared so that
  // a test can switch failures on beneath a store already built.
  std::shared_ptr<FileKeychain> keychain_ = std::make_shared<FileKeychain>(dir_ / "keychain");
};

TEST_F(KeychainStores, KeyringKeepsItemsUnderItsService) {
  Keyring one("Q7 Korvela/aaaaaaaaaaaa", keychain_);
  Keyring two("Q7 Korvela/bbbbbbbbbbbb", keychain_);
  ASSERT_TRUE(one.set("s#access", "1"));
  EXPECT_EQ(one.get("s#access"), "1");
  EXPECT_FALSE(two.get("s#access"));
  EXPECT_EQ(keychain_->find("Q7 Korvela/aaaaaaaaaaaa", "s#access"), "1");
}

TEST_F(KeychainStores, KeyringReportsThePlatformTextAndReadsNothingOnFailure) {
  Keyring ring("svc", keychain_);
  ASSERT_TRUE(ring.set("k", "v"));
  keychain_->set_refuse_writes(true);
  auto r = ring.set("k", "w");
  ASSERT_FALSE(r.has_value());
  // The expected text comes from making the same refused write directly, so no platform wording is
  // fixed here. Writes must still be refused at this point.
  EXPECT_EQ(r.error(), keychain_->modify("svc", "k", "w").error().message);
  ring.remove("k");  // silent
  keychain_->set_refuse_writes(false);
  keychain_->set_fail_reads(true);
  EXPECT_FALSE(ring.get("k"));
  keychain_->set_fail_reads(false);
  // The old value proves that neither the refused set nor the refused remove changed the item.
  EXPECT_EQ(ring.get("k"), "v");
}

TEST_F(KeychainStores, FallbackKeepsRefusedValuesInMemory) {
  WithMemoryFallback store(Keyring("svc", keychain_));
  keychain_->set_refuse_writes(true);
  EXPECT_TRUE(store.set("k", "in memory").has_value());
  EXPECT_TRUE(store.session_only());
  EXPECT_EQ(store.get("k"), "in memory");
  EXPECT_FALSE(keychain_->find("svc", "k").has_value());

  // The keychain takes the next write: its value is the one read, and the flag stays.
  keychain_->set_refuse_writes(false);
  ASSERT_TRUE(store.set("k", "in keychain"));
  EXPECT_EQ(store.get("k"), "in keychain");
  EXPECT_EQ(keychain_->find("svc", "k"), "in keychain");
  EXPECT_TRUE(store.session_only());

  // Has to clear both places, or a copy left in memory or in the keychain would answer the next
  // get.
  store.remove("k");
  EXPECT_FALSE(store.get("k"));
  EXPECT_FALSE(keychain_->find("svc", "k").has_value());
}

TEST_F(KeychainStores, FallbackServesMemoryWhileTheKeychainCannotBeRead) {
  WithMemoryFallback store(Keyring("svc", keychain_));
  keychain_->set_refuse_writes(true);
  ASSERT_TRUE(store.set("k", "v"));
  keychain_->set_fail_reads(true);
  EXPECT_EQ(store.get("k"), "v");
  store.remove("k");
  EXPECT_FALSE(store.get("k"));
}

}  // namespace
}  // namespace q7::session::secrets

// Keychain names per data folder, the keychain index and the sweep of profiles whose folder is gone.
#include "session/keychain_file.h"
#include "session/secrets.h"
#include "session_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace q7::session::secrets {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// The first 12 hex digits of SHA-256, written out independently of the code under test.
std::string digest12(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes make twelve digits, the high half of each byte first: 0xAB gives "ab".
  for (int i = 0; i < 6; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

TEST(KeychainNames, Brand) {
  struct Case {
    std::optional<std::string> brand;
    std::string expect;
  };
  // The brand is trimmed at both ends, and the default steps in when nothing is left or the bytes
  // are not UTF-8. White space inside a name stays.
  const std::vector<Case> cases = {
      {std::nullopt, "Q7 Korvela"}, {"", "Q7 Korvela"},
      {"   ", "Q7 Korvela"},        {"\xE2\x80\x83\t", "Q7 Korvela"},  // Unicode white space only
      {"\xFF\xFE", "Q7 Korvela"},                                      // not UTF-8
      {"  Ostrel  ", "Ostrel"},     {"Остр ель", "Остр ель"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brand_or_default(c.brand), c.expect);
    EXPECT_EQ(index_service(c.brand), c.expect + "/index");
  }
}

// The service name must depend on the folder itself and not on how its path was written. If a
// symlink or a ".." changed the hash, the same data folder would look for its tokens under another
// name and seem signed out.
TEST(KeychainNames, ProfileServiceHashesTheCanonicalFolder) {
  TempDir dir;
  fs::create_directory(dir / "data");
  fs::create_directory_symlink(dir / "data", dir / "link");
  // The expected hash starts from the canonical path because the temporary folder may itself lie
  // behind a symlink.
  const std::string canonical = fs::canonical(dir / "data").string();

  EXPECT_EQ(profile_service(std::nullopt, dir / "data"), "Q7 Korvela/" + digest12(canonical));
  EXPECT_EQ(profile_service(std::nullopt, dir / "link"), profile_service(std::nullopt, dir / "data"));
  // Two rules at once: the brand " B " is trimmed to "B", and data/../data resolves to the same
  // folder before hashing.
  EXPECT_EQ(profile_service(" B ", dir / "data" / ".." / "data"), "B/" + digest12(canonical));
  // A folder that does not exist is hashed as given.
  EXPECT_EQ(profile_service("B", "/no/such/folder/.."), "B/" + digest12("/no/such/folder/.."));
}

TEST(KeychainNames, ServiceOverride) {
  {
    ScopedEnv e("Q7_KEYRING_SERVICE", std::nullopt);
    EXPECT_FALSE(service_override());
  }
  {
    ScopedEnv e("Q7_KEYRING_SERVICE", "");
    EXPECT_FALSE(service_override());
  }
  {
    // The override is handed back exactly as set, spaces included, unlike the brand, which is
    // trimmed. Only an unset or empty variable counts as no override.
    ScopedEnv e("Q7_KEYRING_SERVICE", " shared ");
    EXPECT_EQ(service_override(), " shared ");
  }
  EXPECT_EQ(key("https://a.example", "access"), "https://a.example#access");
}

// A store that counts the writes reaching it, over memory.
class CountingStore final : public SecretStore {
 public:
  // Reads are passed on uncounted, so the tests can look at the index without disturbing the
  // number they check.
  std::optional<std::string> get(std::string_view k) override { return inner_.get(k); }
  std::expected<void, std::string> set(std::string_view k, std::string_view v) override {
    ++writes;
    return inner_.set(k, v);
  }
  void remove(std::string_view k) override {
    // Counted even when the key is not there, so a needless remove shows up in the tests as well.
    ++writes;
    inner_.remove(k);
  }
  int writes = 0;

 private:
  MemoryStore inner_;
};

TEST(KeychainIndex, NoteWritesOnlyChangesAndAppends) {
  CountingStore index;
  const std::vector<std::string> ab = {"https://a", "https://b"};
  index_note(index, "P/1", "/data/one", ab);
  // The same profile, folder and servers again: nothing changes, so the count stays at 1.
  index_note(index, "P/1", "/data/one", ab);
  EXPECT_EQ(index.writes, 1);
  index_note(index, "P/1", "/data/one", std::vector<std::string>{"https://c", "https://a"});
  EXPECT_EQ(index.writes, 2);
  // A profile with no servers is still recorded. It was noted after P/1 but comes first in the
  // stored text, so entries are ordered by service name and not by time.
  index_note(index, "P/0", "/data/zero", {});
  EXPECT_EQ(
      index.get("profiles"),
      R"({"P/0":{"dir":"/data/zero","servers":[]},"P/1":{"dir":"/data/one","servers":["https://a","https://b","https://c"]}})");
  EXPECT_EQ(read_index(index).at("P/1"), (IndexEntry{"/data/one", {"https://a", "https://b", "https://c"}}));

  // Forgetting an unknown profile changes nothing and must not write; the count is still 3.
  index_forget(index, "P/9");
  EXPECT_EQ(index.writes, 3);
  index_forget(index, "P/0");
  index_forget(index, "P/1");
  // One write for each profile forgotten, 3 to 5; the second of them removes the item itself.
  EXPECT_EQ(index.writes, 5);
  EXPECT_FALSE(index.get("profiles"));  // an empty index deletes the item
}

TEST(KeychainIndex, UnreadableIndexCountsAsEmpty) {
  // In turn: not JSON, an entry without its folder, a repeated field, a server that is not a
  // string, and an array at the top. Any one of them makes the whole index read as empty, without
  // an error.
  for (const char* text : {"nope", R"({"P/1":{"servers":[]}})", R"({"P/1":{"dir":"/d","dir":"/e"}})",
                           R"({"P/1":{"dir":"/d","servers":[1]}})", R"(["P/1"])"}) {
    SCOPED_TRACE(text);
    MemoryStore index;
    ASSERT_TRUE(index.set("profiles", text));
    EXPECT_TRUE(read_index(index).empty());
  }
  MemoryStore index;
  // An unknown field is ignored and a missing server list reads as an empty one, so entries with
  // more or fewer fields than expected still load.
  ASSERT_TRUE(index.set("profiles", R"({"P/1":{"dir":"/d","extra":true}})"));
  EXPECT_EQ(read_index(index).at("P/1"), (IndexEntry{"/d", {}}));
}

// Several data folders on one computer, each with tokens in the keychain and listed in the index.
class Sweep : public ::testing::Test {
 protected:
  // Every profile gets two tokens under its own service and an index entry under the same name.
  // The sweep has only the index to go by, so the two names must match for it to reach the tokens.
  void SetUp() override {
    for (const auto& [name, folder] : folders_) {
      const auto service = "Q7 Korvela/" + name;
      Keyring ring(service, keychain_);
      ASSERT_TRUE(ring.set(key("https://" + name, "access"), "a"));
      ASSERT_TRUE(ring.set(key("https://" + name, "refresh"), "r"));
      index_note(index_, service, folder, std::vector<std::string>{"https://" + name});
    }
  }

  // True only when both tokens are there, so a kept profile that lost just one of them fails its
  // check.
  bool has_tokens(const std::string& name) {
    Keyring ring("Q7 Korvela/" + name, keychain_);
    return ring.get(key("https://" + name, "access")).has_value() &&
           ring.get(key("https://" + name, "refresh")).has_value();
  }
  std::size_t sweep(const std::string& current) {
    // The sweep asks for a store by service name; building it over the shared keychain lets
    // has_tokens see what was erased.
    return sweep_orphans(index_, "Q7 Korvela/" + current, [&](std::string_view service) {
      return std::make_shared<Keyring>(std::string(service), keychain_);
    });
  }
  fs::path make_folder(const std::string& name, bool with_db) {
    fs::create_directories(dir_ / name);
    if (with_db) test::write_file(dir_ / name / "desktop.db", "");
    return dir_ / name;
  }

  // The order of these members matters: the keychain needs dir_, the index needs the keychain, and
  // the folder list calls make_folder, which uses dir_. Members are built in the order they are
  // declared.
  TempDir dir_;
  std::shared_ptr<FileKeychain> keychain_ = std::make_shared<FileKeychain>(dir_ / "keychain");
  Keyring index_{"Q7 Korvela/index", keychain_};
  // For "removed" the parent folder will still exist once the folder is deleted; for "unmounted"
  // even the parent "volume" is missing. That difference separates a deleted folder from a disk
  // that is not attached.
  std::vector<std::pair<std::string, fs::path>> folders_ = {
      {"current", make_folder("current", true)},
      {"other", make_folder("other", true)},
      {"removed", make_folder("removed", true)},
      {"empty", make_folder("empty", false)},
      {"unmounted", dir_ / "volume" / "data"},
      {"not-a-folder", make_folder("file-parent", false) / "blocker" / "data"},
  };
};

TEST_F(Sweep, ErasesOnlyProfilesWhoseFolderIsKnownGone) {
  fs::remove_all(dir_ / "removed");
  // A plain file now stands where a folder is expected, so looking up blocker/data ends in "not a
  // directory" instead of "no such file".
  test::write_file(dir_ / "file-parent" / "blocker", "");
  EXPECT_EQ(sweep("current"), 1u);
  EXPECT_FALSE(has_tokens("removed"));
  const auto index = read_index(index_);
  EXPECT_FALSE(index.contains("Q7 Korvela/removed"));

  // A folder with its database, a folder that lost only its database, a folder whose volume is not
  // there, and one behind an error other than "not found": their sign-ins stay.
  for (const char* kept : {"current", "other", "empty", "unmounted", "not-a-folder"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(has_tokens(kept));
    EXPECT_TRUE(index.contains(std::string("Q7 Korvela/") + kept));
  }
}

TEST_F(Sweep, NeverTouchesTheCurrentProfile) {
  fs::remove_all(dir_ / "removed");
  // The folder is gone just as in the previous test; the profile is spared only because its
  // service is passed as the current one.
  EXPECT_EQ(sweep("removed"), 0u);
  EXPECT_TRUE(has_tokens("removed"));
}

TEST_F(Sweep, NothingToSweepWritesNothing) {
  CountingStore index;
  index_note(index, "Q7 Korvela/current", dir_ / "current", {});
  index_note(index, "Q7 Korvela/other", dir_ / "other", {});
  const int writes = index.writes;
  // Both folders exist, so there is no orphan to open a store for and the factory can answer with
  // null.
  EXPECT_EQ(sweep_orphans(index, "Q7 Korvela/current", [](std::string_view) { return nullptr; }), 0u);
  EXPECT_EQ(index.writes, writes);
}

TEST_F(Sweep, ProfileWithoutServersIsDroppedWithoutOpeningAStore) {
  CountingStore index;
  // This folder was never made, but its parent dir_ exists, so it counts as gone and not as
  // unmounted.
  index_note(index, "Q7 Korvela/gone", dir_ / "gone", {});
  int made = 0;
  EXPECT_EQ(sweep_orphans(index, "Q7 Korvela/current",
                          [&](std::string_view) {
                            ++made;
                            return std::make_shared<MemoryStore>();
                          }),
            1u);
  // With no servers listed there are no token keys to erase, so the entry is dropped without
  // opening the keychain.
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(index.get("profiles"));
}

}  // namespace
}  // namespace q7::session::secrets

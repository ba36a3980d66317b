// The support archive: which lines are left out, how a log's tail becomes an entry, which files are
// taken from which folder, and the archive read back with libzip.
#include "localapi/support_bundle.h"
#include "localapi/support_report.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace q7::localapi::support {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTail = 2 * 1024 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(CleanLine, LinesThatMayCarryACredentialAreLeftOut) {
  struct Case {
    std::string_view line;
    bool kept;
  };
  const Case cases[] = {
      {"GET /v1/pages 200 12ms", true},
      {"Authorization: Bearer abc.def", false},
      {"refreshed TOKEN for user", false},
      {"Set-Cookie: accessToken=x", false},
      {"id eyJhbGciOiJIUzI1NiJ9 seen", false},
      {"password=hunter2", false},
      {"PassWd changed", false},
      {"client secret rotated", false},
      {"X-Amz-Date: 20240101", false},
      {"api_key=1 api-key=2", false},
      {"APIKEY present", false},
      {"url?X-Signature=abc", false},
      {"-----BEGIN PRIVATE KEY-----", false},
      {"-----begin certificate", false},
      {"---- begin of a section ----", true},
      {"ТОКЕН обновлён", true},  // only ASCII letters are folded
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_line(c.line), c.kept) << c.line;

  // A window cookie's value goes by its shape; near misses stay.
  const std::string nonce(32, 'c');
  const std::string mac(64, 'e');
  struct Shape {
    std::string line;
    bool kept;
  };
  const Shape shapes[] = {
      {"окно 1765000000." + nonce + "." + mac + " открыто", false},
      {"q7Window=7." + nonce + "." + mac + ";", false},
      {"1765000000." + nonce + "." + mac.substr(1), true},           // a digit short
      {"1765000000." + nonce.substr(1) + "." + mac, true},           // a nonce digit short
      {"x." + nonce + "." + mac, true},                              // not issued at a time
      {"1765000000." + nonce + "." + mac + "f", true},               // a digit more
      {"1765000000_" + nonce + "." + mac, true},
  };
  for (const Shape& c : shapes) EXPECT_EQ(clean_line(c.line), c.kept) << c.line;
}

TEST(CleanText, LinesEndInOneNewlineAndBadBytesBecomeReplacementCharacters) {
  struct Case {
    std::string_view tail;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"one\ntwo", "one\ntwo\n"},
      {"one\n\n", "one\n\n"},
      {"a\rb\n", "a\rb\n"},  // a lone "\r" stays
      {"ok\nbearer x\r\nlast", "ok\nlast\n"},
      {"\x96rest\n", std::string(kReplacement) + "rest\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.tail), c.expected) << c.tail;
}

// An archive read back with libzip.
struct Entry {
  std::string name;
  std::string text;
  std::uint16_t method = 0;
  time_t mtime = 0;
  int extra_fields = 0;
};

std::vector<Entry> read_zip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(src, nullptr);
  if (!src) return out;
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto at = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(archive, at, 0, &st), 0);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    e.extra_fields = zip_file_extra_fields_count(archive, at, ZIP_FL_LOCAL) +
                     zip_file_extra_fields_count(archive, at, ZIP_FL_CENTRAL);
    e.text.resize(st.size);
    zip_file_t* f = zip_fopen_index(archive, at, 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, e.text.data(), e.text.size()), static_cast<zip_int64_t>(e.text.size()));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(archive);
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    dir_ = fs::temp_directory_path() / ("q7-bundle-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~BundleTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("Q7_SHELL_LOG_DIR");
  }
  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(BundleTest, EveryLogOfBothFoldersInListingOrder) {
  const fs::path first = dir_ / "logs";
  const fs::path second = dir_ / "shell";
  for (std::string_view name : {"app.log", "sync.log", "журнал.log", "app.LOG", "app.log.1", "app.txt"}) {
    write(first / name, std::string(name) + " line\n");
  }
  fs::create_directories(first / "nested.log");  // a folder is never taken
  write(first / "deeper" / "inner.log", "inner\n");
  write(second / "app.log", "shell line\r\nAuthorization: Bearer x\r\n");

  auto archive = bundle({first, dir_ / "missing", second});
  ASSERT_TRUE(archive.has_value()) << archive.error().message;
  auto entries = read_zip(*archive);

  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(first)) {
    if (e.path().extension() == ".log" && e.is_regular_file()) expected.push_back("0-" + e.path().filename().string());
  }
  expected.push_back("2-app.log");
  std::vector<std::string> names;
  std::map<std::string, std::string> texts;
  for (const auto& e : entries) {
    names.push_back(e.name);
    texts[e.name] = e.text;
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, 315532800) << e.name << ": 1980-01-01 00:00:00 (the tests run in UTC)";
    EXPECT_EQ(e.extra_fields, 0) << e.name;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(texts["0-app.log"], "app.log line\n");
  EXPECT_EQ(texts["2-app.log"], "shell line\n");
}

TEST_F(BundleTest, AHugeLogGivesItsLastTwoMebibytes) {
  // One mebibyte ending inside a two-byte letter, then exactly the tail.
  std::string head(1024 * 1024 - 1, 'x');
  head += "\xD0";  // the first byte of "Ж"; its second byte opens the tail
  std::string tail = "\x96 and the end of a long line\r\n";
  tail += "token=should-not-leave\n";
  std::string kept = std::string(kReplacement) + " and the end of a long line\n";
  const std::string filler = "2024-01-01 INFO sync pass done\n";
  while (tail.size() + filler.size() + 40 < kTail) {
    tail += filler;
    kept += filler;
  }
  std::string last(kTail - tail.size(), 'z');
  tail += last;
  kept += last + "\n";
  ASSERT_EQ(tail.size(), kTail);
  write(dir_ / "logs" / "big.log", head + tail);

  auto archive = bundle({dir_ / "logs"});
  ASSERT_TRUE(archive.has_value());
  auto entries = read_zip(*archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "0-big.log");
  EXPECT_TRUE(entries[0].text == kept) << "sizes " << entries[0].text.size() << " and " << kept.size();
  EXPECT_LT(archive->size(), kTail / 10) << "deflated";
}

TEST_F(BundleTest, NoLogAtAllIsTheEmptyArchive) {
  auto archive = bundle({dir_ / "logs", dir_ / "none"});
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->size(), 22u);
  EXPECT_TRUE(read_zip(*archive).empty());

  // An empty log still gives its (empty) entry.
  write(dir_ / "logs" / "empty.log", "");
  archive = bundle({dir_ / "logs"});
  ASSERT_TRUE(archive.has_value());
  auto entries = read_zip(*archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "");
}

TEST_F(BundleTest, TheShellsFolderComesSecondWhenNamed) {
  ::unsetenv("Q7_SHELL_LOG_DIR");
  EXPECT_EQ(log_dirs(dir_), (std::vector<fs::path>{dir_ / "logs"}));
  ::setenv("Q7_SHELL_LOG_DIR", "", 1);
  EXPECT_EQ(log_dirs(dir_), (std::vector<fs::path>{dir_ / "logs", fs::path()}));
  ::setenv("Q7_SHELL_LOG_DIR", "/var/shell logs", 1);
  EXPECT_EQ(log_dirs(dir_), (std::vector<fs::path>{dir_ / "logs", fs::path("/var/shell logs")}));
}

}  // namespace
}  // namespace q7::localapi::support

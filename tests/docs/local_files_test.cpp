// The files of the documents on the local disk: byte comparison, the durable writers, safe file
// names and office types.
#include "docs/local_files.h"

#include "docs_fixture.h"
#include "support/async.h"
#include "sync/store_fixture.h"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

using sync::test::TempDir;

// Fallback that safe_file_name must return unchanged when a name cleans down to nothing or to a
// reserved device name.
constexpr std::string_view kAttachmentId = "00000000-0000-4000-8000-00000000000a";

TEST(SameBytes, ComparesLengthAndEveryChunk) {
  TempDir dir;
  write_file(dir / "e1", "");
  write_file(dir / "e2", "");
  EXPECT_TRUE(same_bytes(dir / "e1", dir / "e2"));

  std::string big(600000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "big1", big);
  write_file(dir / "big2", big);
  EXPECT_TRUE(same_bytes(dir / "big1", dir / "big2"));
  // Same length, one byte different at offset 262144 (256 KiB), so neither the length nor the
  // first part of the file gives it away. '#' is outside a to z, so the byte is sure to differ.
  std::string changed = big;
  changed[262144] = '#';
  write_file(dir / "big3", changed);
  EXPECT_FALSE(same_bytes(dir / "big1", dir / "big3"));
  write_file(dir / "short", big.substr(1));
  EXPECT_FALSE(same_bytes(dir / "big1", dir / "short"));
  EXPECT_FALSE(same_bytes(dir / "big1", dir / "missing"));
}

TEST(DurableWrite, MakesFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Two levels of folders are missing here, and the writer has to make both. The second write then
  // replaces an existing file, and the folder listing would show any temporary file left beside
  // it.
  const fs::path target = dir / "new" / "deeper" / "f.json";
  ASSERT_TRUE(write_durable(target, "one").has_value());
  ASSERT_TRUE(write_durable(target, "two").has_value());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"f.json"});

  // The result of a copy is its byte count, 3 for "two". A copy from a missing source must fail
  // before it touches the target, so the earlier content stays.
  auto copied = copy_durable(target, dir / "copy" / "c.bin");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, 3u);
  EXPECT_EQ(read_file(dir / "copy" / "c.bin"), "two");
  EXPECT_FALSE(copy_durable(dir / "missing", dir / "copy" / "c.bin").has_value());
  EXPECT_EQ(read_file(dir / "copy" / "c.bin"), "two");
  EXPECT_EQ(entries(dir / "copy"), std::vector<std::string>{"c.bin"});

  auto off = q7::test::run_sync(copy_durable_off(target, dir / "copy" / "d.bin"));
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(read_file(dir / "copy" / "d.bin"), "two");

  // A bare file name has an empty parent path, which is reported as an error instead of writing
  // into the current folder.
  auto no_parent = write_durable("f.json", "x");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message, "нет папки у файла");
}

// A write that the file-size limit cuts off (EFBIG) fails and leaves the old file whole.
TEST(DurableWrite, AFailedWriteLeavesTheTargetWhole) {
  TempDir dir;
  const fs::path target = dir / "sessions.json";
  const std::string old(100, 'o');
  ASSERT_TRUE(write_durable(target, old).has_value());

  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return EFBIG, which
  // is the error under test.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit drops, to 1000 bytes: the old 100 bytes fit and the new 5000 do not. The
  // hard limit stays, so the soft one can be raised again.
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_durable(target, std::string(5000, 'n'));
  // The limit and the handler hold for the whole process, so both are put back before the checks
  // on the result, which may leave the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sessions.json"});
}

TEST(SafeFileName, Cases) {
  const std::string id(kAttachmentId);
  const std::string a300(300, 'a');
  // Each letter takes two bytes in UTF-8, so this is 500 bytes. The limit counts bytes: the first
  // 200 bytes are 100 whole letters.
  std::string cyr250;
  for (int i = 0; i < 250; ++i) cyr250 += "ж";
  struct Case {
    std::string name;
    std::string want;
  };
  // A long name keeps its extension inside the 200 bytes: 195 letters plus ".docx". An extension
  // with a space in it is not kept, so that name is simply cut. In the last row the cut at 200
  // leaves a space at the end, which is trimmed as well, giving 199.
  const std::vector<Case> cases = {
      {"a:b*c?.docx", "a_b_c_.docx"},
      {"x\"y<z>|\\/.txt", "x_y_z____.txt"},
      {"tab\there", "tab_here"},
      {"rtl\u202Eend\u200F", "rtl_end_"},
      {"  name.docx . . ", "name.docx"},
      {"con.txt", id},
      {"Com1.docx", id},
      {"LPT\u00B3", id},
      {"nul", id},
      {"...", id},
      {"", id},
      {"COM0.txt", id},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {a300 + ".docx", std::string(195, 'a') + ".docx"},
      {a300 + ".ab cde", std::string(200, 'a')},
      {cyr250, cyr250.substr(0, 200)},
      {std::string(199, 'a') + "  " + std::string(100, 'b'), std::string(199, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.name, id), c.want) << c.name;
}

TEST(OfficeType, ByLastExtension) {
  struct Case {
    std::string name;
    std::optional<std::string_view> type;
  };
  // Case does not matter and only the text after the last dot counts, so "archive.docx.zip" has no
  // office type. A name with no dot, or with nothing after it, has none either.
  const std::vector<Case> cases = {
      {"report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.b.xls", "application/vnd.ms-excel"},
      {"deck.pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
      {"archive.docx.zip", std::nullopt},
      {"noext", std::nullopt},
      {"ends.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(office_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace q7::docs::test

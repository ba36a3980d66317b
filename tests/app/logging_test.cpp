/*
 * Checks how the value of Q7_LOG becomes a log filter and what a panic writes to standard error.
 * The filter is tested in three steps: the text built from the value, the fallback when that text
 * does not parse, and the levels in force once it is installed. The panic line is first compared
 * as the string panic_report() returns, and then in death tests, where the installed hook has to
 * write it while the process ends.
 */
#include "app/logging.h"

#include "kernel/log.h"
#include "kernel/panic.h"
#include "q7/build_info.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace q7::desktop {
namespace {

using q7::kernel::PanicInfo;
using q7::log::Level;

// The plain level comes first and then the libraries in a fixed order. The expected texts below
// depend on that order, because libraries the value does not name are appended in it.
constexpr std::string_view kDefaultFilter =
    "info,beast=info,asio=info,curl=info,nghttp2=info,openssl=info,q7_server=info";

struct FilterCase {
  // Unset and empty are separate cases here, though both lead to the default filter.
  std::optional<std::string> q7_log;
  std::string expected;
};

class LogFilterText : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterText, FollowsTheValueOfQ7Log) {
  const FilterCase& c = GetParam();
  std::optional<std::string_view> arg;
  // The view points into the parameter, which outlives the call, so no copy is needed.
  if (c.q7_log) arg = *c.q7_log;
  EXPECT_EQ(log_filter(arg), c.expected) << (c.q7_log ? *c.q7_log : "<unset>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterText,
    testing::Values(
        FilterCase{std::nullopt, std::string(kDefaultFilter)}, FilterCase{"", std::string(kDefaultFilter)},
        FilterCase{" \t \n", std::string(kDefaultFilter)},
        // the libraries the value names keep its level; only the others get info
        FilterCase{"debug,curl=trace",
                   "debug,curl=trace,beast=info,asio=info,nghttp2=info,openssl=info,q7_server=info"},
        FilterCase{"  trace  ",
                   "trace,beast=info,asio=info,curl=info,nghttp2=info,openssl=info,q7_server=info"},
        // a library target is named by the part before "=", ":" or "["
        FilterCase{"beast::http=debug",
                   "beast::http=debug,asio=info,curl=info,nghttp2=info,openssl=info,q7_server=info"},
        FilterCase{"warn,q7_server[request]=trace,asio",
                   "warn,q7_server[request]=trace,asio,beast=info,curl=info,nghttp2=info,openssl=info"},
        FilterCase{"info, openssl=debug ,",
                   "info, openssl=debug ,,beast=info,asio=info,curl=info,nghttp2=info,q7_server=info"},
        // near misses do not count as naming the library
        FilterCase{"info,asiox=debug,openssl =debug",
                   "info,asiox=debug,openssl =debug,beast=info,asio=info,curl=info,nghttp2=info,openssl=info,"
                   "q7_server=info"},
        // the text is passed on even when it does not parse: the logger decides about that
        FilterCase{"debug,curl=loud",
                   "debug,curl=loud,beast=info,asio=info,nghttp2=info,openssl=info,q7_server=info"}));

TEST(EffectiveLogFilter, ValueThatDoesNotParseGivesTheUnsetFilter) {
  // Each value breaks in its own way: a level that does not exist, no target before "=", a space
  // inside a target, a bracket left open. One bad part discards the whole value, so
  // "debug,curl=loud" does not even keep its valid "debug".
  for (std::string_view bad : {"debug,curl=loud", "=trace", "q7 sync=debug", "info,q7_sync[x=debug"}) {
    EXPECT_EQ(effective_log_filter(bad), kDefaultFilter) << bad;
  }
  EXPECT_EQ(effective_log_filter(std::nullopt), kDefaultFilter);
  EXPECT_EQ(effective_log_filter("debug,curl=trace"),
            "debug,curl=trace,beast=info,asio=info,nghttp2=info,openssl=info,q7_server=info");
}

TEST(InstallLogging, LibrariesStayAtInfoUnlessNamed) {
  install_logging("debug,curl=trace");
  // "debug" is the level for everything without an entry of its own. beast and q7_server stay at
  // info because the filter adds entries for them, and curl keeps the level it was given.
  EXPECT_TRUE(log::enabled(Level::Debug, "q7_sync::engine"));
  EXPECT_TRUE(log::enabled(Level::Trace, "curl"));
  EXPECT_FALSE(log::enabled(Level::Debug, "beast"));
  EXPECT_FALSE(log::enabled(Level::Debug, "q7_server"));
  EXPECT_TRUE(log::enabled(Level::Info, "openssl"));
  EXPECT_FALSE(log::enabled(Level::Trace, "q7_sync"));
  // The filter is shared by the whole process, so the default is put back for the tests that run
  // afterwards.
  install_logging(std::nullopt);
}

TEST(InstallLogging, BadOrUndecodableValuesGiveTheDefault) {
  for (std::string_view v : {std::string_view("trace,curl=loud"), std::string_view("trace\xff")}) {
    // Starting from trace gives the checks their meaning: if the bad value were merely ignored,
    // Debug would still be enabled and they would fail.
    install_logging("trace,q7_sync=trace");
    install_logging(v);
    EXPECT_TRUE(log::enabled(Level::Info, "q7_sync")) << v;
    EXPECT_FALSE(log::enabled(Level::Debug, "q7_sync")) << v;
    EXPECT_FALSE(log::enabled(Level::Debug, "curl")) << v;
  }
  install_logging(std::nullopt);
}

std::string location_text(const std::source_location& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

std::string expected_line(const std::source_location& loc, std::string_view message_json,
                          std::string_view thread_json) {
  // The message and the thread go in as they are, so callers pass finished JSON: quotes included
  // for a text, bare null for no name. Doubled braces are how fmt writes a single one.
  return fmt::format(
      R"(Q7_DESKTOP_PANIC {{"commit":"{}","location":"{}","message":{},"thread":{},"version":"0.1.0"}})",
      q7::build::kCommit, location_text(loc), message_json, thread_json);
}

TEST(PanicReport, MainThreadWithATextMessage) {
  // Taken once and used both for the report and for the expected line, so the line and column
  // agree.
  auto loc = std::source_location::current();
  std::string msg = fmt::format("не удалось открыть {}: код {}", "desktop.db", 14);
  EXPECT_EQ(panic_report(PanicInfo{.message = msg, .has_message = true, .location = loc}),
            expected_line(loc, R"("не удалось открыть desktop.db: код 14")", R"("main")"));
}

TEST(PanicReport, PayloadThatIsNotAText) {
  auto loc = std::source_location::current();
  EXPECT_EQ(panic_report(PanicInfo{.message = {}, .has_message = false, .location = loc}),
            expected_line(loc, R"("panic payload is not a string")", R"("main")"));
}

TEST(PanicReport, ThreadNameOrNull) {
  auto loc = std::source_location::current();
  PanicInfo info{.message = "x", .has_message = true, .location = loc};
  std::string unnamed;
  std::string named;
  // join() comes at once, so the result can be read below without a lock.
  std::thread([&] { unnamed = panic_report(info); }).join();
  std::thread([&] {
    // Linux keeps at most 15 characters of a thread's name. This one has 28 and has to come back
    // whole, so the report cannot rely on the system's copy.
    q7::kernel::set_thread_name("q7-blocking-with-a-long-name");
    named = panic_report(info);
  }).join();
  EXPECT_EQ(unnamed, expected_line(loc, R"("x")", "null"));
  EXPECT_EQ(named, expected_line(loc, R"("x")", R"("q7-blocking-with-a-long-name")"));
}

TEST(PanicReport, MessageIsEscapedAndKeptValidUtf8) {
  auto loc = std::source_location::current();
  // The byte 0xff cannot occur in UTF-8. It has to come out as the replacement character, EF BF
  // BD, so that the line stays valid JSON.
  std::string msg = "say \"hi\"\nthen \xff";
  EXPECT_EQ(panic_report(PanicInfo{.message = msg, .has_message = true, .location = loc}),
            expected_line(loc, "\"say \\\"hi\\\"\\nthen \xEF\xBF\xBD\"", R"("main")"));
}

// The whole of standard error, as a POSIX extended expression: exactly this line and nothing else.
std::string only_line(std::string_view line) {
  std::string re = "^";
  for (char c : line) {
    // These characters have a meaning in the expression and must be escaped to stand for
    // themselves: "0.1.0" becomes "0\.1\.0", and the braces of the JSON would otherwise be read as
    // repeat counts.
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  re += "\n$";
  return re;
}

class PanicHookDeathTest : public testing::Test {
 protected:
  // In this style the child process starts the test program anew instead of continuing from a
  // fork, which suits statements that start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicHookDeathTest, FormattedMessageOnTheMainThread) {
  // The child runs the test body again from its start and gets the same file, line and column
  // here, so its output fits the pattern built in the parent.
  auto loc = std::source_location::current();
  EXPECT_DEATH(
      {
        install_panic_hook();
        q7::kernel::panic(fmt::format("порт {} занят", 18080), loc);
      },
      only_line(expected_line(loc, R"("порт 18080 занят")", R"("main")")));
}

TEST_F(PanicHookDeathTest, PayloadThatIsNotAText) {
  auto loc = std::source_location::current();
  EXPECT_DEATH(
      {
        install_panic_hook();
        q7::kernel::panic_without_message(loc);
      },
      only_line(expected_line(loc, R"("panic payload is not a string")", R"("main")")));
}

TEST_F(PanicHookDeathTest, UnnamedThreadIsReportedAsNull) {
  auto loc = std::source_location::current();
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([&] { q7::kernel::panic("в потоке", loc); }).join();
      },
      only_line(expected_line(loc, R"("в потоке")", "null")));
}

TEST_F(PanicHookDeathTest, UncaughtExceptionInANamedThread) {
  // The place reported for an exception is not known to the test, so the pattern accepts any file,
  // line and column, and any commit of 40 hexadecimal digits.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] {
          q7::kernel::set_thread_name("q7-worker");
          // Nothing catches this, so it leaves the thread's function and the runtime calls
          // std::terminate. The text of what() has to appear as the message.
          throw std::runtime_error("нет места на диске");
        }).join();
      },
      "^Q7_DESKTOP_PANIC \\{\"commit\":\"[0-9a-f]{40}\",\"location\":\"[^\"]+:[0-9]+:[0-9]+\","
      "\"message\":\"нет места на диске\",\"thread\":\"q7-worker\",\"version\":\"0\\.1\\.0\"\\}\n$");
}

TEST_F(PanicHookDeathTest, ExceptionThatIsNotAStdException) {
  // An int has no text to report. The pattern has no anchors and checks just the message and the
  // null thread.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      "\"message\":\"panic payload is not a string\",\"thread\":null,");
}

}  // namespace
}  // namespace q7::desktop

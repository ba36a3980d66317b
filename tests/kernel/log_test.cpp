/*
 * Checks the log from filter text to bytes on standard error: which levels and targets a filter
 * lets through, how a line is laid out and escaped, and that lines written by several threads stay
 * whole. Filter objects are tested on their own, but an installed filter is shared by the whole
 * process, so tests that install a different one put "info" back before they end. Written output
 * is caught by pointing the standard error descriptor at a temporary file, which must be undone
 * before later output is expected on the real one.
 */
#include "kernel/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace q7::log {
namespace {

using L = Level;

// One question put to one filter: whether a message of this level for this target gets through.
struct LevelCase {
  std::string filter;
  Level level;
  std::string target;
  bool expected;
};

class FilterMatching : public testing::TestWithParam<LevelCase> {};

TEST_P(FilterMatching, DecidesPerTarget) {
  const LevelCase& c = GetParam();
  auto f = Filter::parse(c.filter);
  // Stops here on a filter that does not parse, since the next line dereferences the result.
  ASSERT_TRUE(f) << c.filter;
  EXPECT_EQ(f->enabled(c.level, c.target), c.expected)
      << "filter '" << c.filter << "' target '" << c.target << "' level " << static_cast<int>(c.level);
}

// A level lets itself and the more severe ones through, from Trace up to Error. Where two
// directives cover a target, the longer decides even if it is stricter: q7_sync::engine::push
// falls under engine=error, so Warn is refused although q7_sync=trace would pass it. Spaces around
// directives and a trailing comma are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatching,
    testing::Values(LevelCase{"info", L::Info, "q7_sync", true},
                    LevelCase{"info", L::Debug, "q7_sync", false},
                    LevelCase{"warn", L::Info, "q7_desktop", false},
                    LevelCase{"warn", L::Error, "q7_desktop", true}, LevelCase{"INFO", L::Info, "x", true},
                    LevelCase{"Debug", L::Debug, "x", true}, LevelCase{"off", L::Error, "x", false},
                    // a target directive covers the target and the ones below it, at "::" boundaries only
                    LevelCase{"info,q7_sync=debug", L::Debug, "q7_sync", true},
                    LevelCase{"info,q7_sync=debug", L::Debug, "q7_sync::engine", true},
                    LevelCase{"info,q7_sync=debug", L::Debug, "q7_syncx", false},
                    LevelCase{"info,q7_sync=debug", L::Debug, "q7_sync_api", false},
                    LevelCase{"info,q7_sync=debug", L::Debug, "q7", false},
                    // the longest matching target wins, whatever the order of the directives
                    LevelCase{"q7_sync::engine=error,q7_sync=trace", L::Warn, "q7_sync::engine::push", false},
                    LevelCase{"q7_sync=trace,q7_sync::engine=error", L::Trace, "q7_sync::store", true},
                    LevelCase{"trace,curl=info", L::Debug, "curl", false},
                    LevelCase{"trace,curl=info", L::Debug, "q7_desktop", true},
                    // a target alone means everything for it
                    LevelCase{"warn,q7_docs", L::Trace, "q7_docs", true},
                    LevelCase{"warn,q7_docs", L::Info, "q7_kernel", false},
                    // selectors are accepted and do not narrow the target
                    LevelCase{"info,q7_sync[push{op=1}]=debug", L::Debug, "q7_sync::engine", true},
                    LevelCase{"info,[sync]=trace", L::Debug, "q7_sync", false},
                    // the last directive for a target and the last bare level count
                    LevelCase{"q7_sync=debug,q7_sync=error", L::Warn, "q7_sync", false},
                    LevelCase{"debug,error", L::Warn, "q7_sync", false},
                    // without a bare level, targets nobody names are silent
                    LevelCase{"q7_sync=debug", L::Error, "q7_desktop", false},
                    LevelCase{" info , beast=warn ,", L::Info, "beast", false},
                    LevelCase{"info,beast=off", L::Error, "beast::http", false}));

TEST(FilterParse, StrictRefusesAnyBadDirectiveLenientSkipsIt) {
  // Among these are an unknown level, a missing target, a missing level, a second equals sign,
  // brackets without a partner and spaces inside a name or a level. One bad directive refuses the
  // filter even when the others are good.
  const std::vector<std::string> bad = {"info,q7_sync=loud", "=debug", "q7 sync=debug", "q7_sync=",
                                        "q7_sync[x=debug",   "a=b=c",  "q7_sync]=info", "info,q7=de bug"};
  for (const auto& text : bad) {
    EXPECT_FALSE(Filter::parse(text)) << text;
    EXPECT_FALSE(filter_parses(text)) << text;
  }
  // The bad directive is dropped alone: q7_sync falls back to the bare debug level, and curl=warn,
  // which comes after it, still applies.
  auto lenient = Filter::parse_lenient("debug,q7_sync=loud,curl=warn");
  EXPECT_TRUE(lenient.enabled(L::Debug, "q7_sync"));
  EXPECT_FALSE(lenient.enabled(L::Info, "curl"));
  EXPECT_TRUE(filter_parses("info,beast=info,asio=info,curl=info,nghttp2=info,openssl=info,q7_server=info"));
}

TEST(FilterInstall, StrictInstallChangesNothingOnABadFilter) {
  ASSERT_TRUE(install_filter("info,q7_sync=trace"));
  EXPECT_TRUE(enabled(L::Trace, "q7_sync::engine"));
  EXPECT_FALSE(install_filter("debug,q7_sync=nope"));
  // The refused text begins with a valid "debug". Trace still passing here and Debug still being
  // refused for q7_desktop show that not even that part was applied.
  EXPECT_TRUE(enabled(L::Trace, "q7_sync::engine"));
  EXPECT_FALSE(enabled(L::Debug, "q7_desktop"));
  install_filter_lenient("warn,q7_sync=nope");
  // A lenient install replaces the whole filter, so the earlier trace level for q7_sync is gone
  // and the bare warn covers it.
  EXPECT_FALSE(enabled(L::Info, "q7_sync"));
  EXPECT_TRUE(enabled(L::Warn, "q7_sync"));
  ASSERT_TRUE(install_filter("info"));
}

TEST(FilterInstallDeathTest, BeforeAnyInstallEverythingFromInfoUpPasses) {
  // In this style the test program is started anew for the statement below. The fast style only
  // forks, and the child would inherit any filter installed by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing has installed a filter there.
  EXPECT_EXIT(
      {
        bool ok = enabled(L::Info, "q7_sync") && enabled(L::Error, "beast") &&
                  !enabled(L::Debug, "q7_sync") && !enabled(L::Trace, "curl");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogLine, HasTheTimeStampLevelTargetMessageAndFields) {
  std::string line =
      format_line(L::Info, "q7_netstate", "связь с узлом", {{"from", "Degraded"}, {"to", "Online"}});
  // The fixed positions below and substr(27) need at least this many characters. The stamp takes
  // 10 for the date, 1 for the T, 8 for the time, 7 for the point and microseconds and 1 for the
  // Z.
  ASSERT_GE(line.size(), 27u);
  std::string stamp = line.substr(0, 27);
  // 2026-12-14T13:45:00.123456Z
  for (std::size_t i : {4, 7}) EXPECT_EQ(stamp[i], '-') << stamp;
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[16], ':');
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp[26], 'Z');
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25}) {
    EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
  }
  EXPECT_EQ(line.substr(27), "  INFO q7_netstate: связь с узлом from=Degraded to=Online");
}

// One space separates the stamp from a field five wide, so the four-letter names show two spaces
// and the five-letter ones show one.
TEST(LogLine, LevelsAreRightAlignedInFiveColumns) {
  struct Case {
    Level level;
    std::string text;
  };
  for (const auto& c :
       {Case{L::Trace, " TRACE t: m"}, Case{L::Debug, " DEBUG t: m"}, Case{L::Info, "  INFO t: m"},
        Case{L::Warn, "  WARN t: m"}, Case{L::Error, " ERROR t: m"}}) {
    EXPECT_EQ(format_line(c.level, "t", "m", {}).substr(27), c.text);
  }
}

TEST(LogLine, NeverCarriesEscapesOrLineBreaks) {
  std::string line = format_line(L::Warn, "q7_sync", "строка\nвторая \x1b[31mкрасная\x1b[0m",
                                 {{"path", "a\r\nb"}, {"tab", "x\ty"}});
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // Only the escape byte itself is spelled out, as \x1b; the "[31m" after it is ordinary text and
  // stays. A line break turns into a backslash and an n, which keeps the record on one line.
  EXPECT_NE(line.find("строка\\nвторая \\x1b[31mкрасная"), std::string::npos) << line;
  // Field values are escaped like the message, but a tab passes through unchanged.
  EXPECT_NE(line.find("path=a\\r\\nb tab=x\ty"), std::string::npos) << line;
}

// Points standard error at a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    // mkstemp() replaces the six X characters in place, so path_ holds the real name afterwards
    // and the destructor can unlink it.
    path_ = testing::TempDir() + "q7_log_capture_XXXXXX";
    fd_ = ::mkstemp(path_.data());
    // The duplicate has to be taken before standard error is redirected, or there would be nothing
    // to go back to.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // May be called early and again from the destructor: once saved_ is -1, further calls do
  // nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads at its own offset with pread(), because fd_ and the redirected standard error share one
  // file position; reading from the start neither depends on it nor moves it.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last line without a line break still counts, and empty lines are kept, so a stray line break
  // would change the count.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LogWrite, WritesWhatTheFilterLetsThrough) {
  ASSERT_TRUE(install_filter("warn,q7_sync=debug"));
  std::string text;
  {
    CapturedStderr cap;
    info("q7_desktop", "не пройдёт");
    warn("q7_desktop", "пройдёт");
    debug("q7_sync::engine", "проход", {{"n", "3"}});
    trace("q7_sync::engine", "не пройдёт");
    // Standard error goes back before the file is read, so the failures reported below reach the
    // real one.
    cap.restore();
    text = cap.text();
  }
  // Restored ahead of the assertions that can leave the test early, so a failure here does not
  // hand this filter to the next test.
  ASSERT_TRUE(install_filter("info"));
  auto lines = lines_of(text);
  // Two of the four pass: q7_desktop is held to warn, which drops its info line, and
  // q7_sync::engine takes debug from q7_sync, which drops the trace line.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].substr(27), "  WARN q7_desktop: пройдёт");
  EXPECT_EQ(lines[1].substr(27), " DEBUG q7_sync::engine: проход n=3");
}

TEST(LogWrite, LinesFromManyThreadsStayWhole) {
  ASSERT_TRUE(install_filter("info"));
  // Stays below ten so that the thread number is a single digit; the check below reads just one
  // character of it.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::string text;
  {
    CapturedStderr cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own letter, 'a' for thread 0 up to 'h' for thread 7, so a line mixed
        // from two threads shows in its filler.
        std::string filler(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          info("q7_test", "строка",
               {{"thread", std::to_string(t)}, {"i", std::to_string(i)}, {"fill", filler}});
        }
      });
    }
    // All writers must finish before standard error is restored, or their remaining lines would
    // miss the file.
    for (auto& th : threads) th.join();
    cap.restore();
    text = cap.text();
  }
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> distinct;
  for (const auto& l : lines) {
    auto at = l.find("thread=");
    ASSERT_NE(at, std::string::npos) << l;
    // "thread=" is seven characters long, so the digit is at at + 7; digit 3 gives the letter 'd',
    // which must fill the last 300 characters of the line.
    char who = static_cast<char>('a' + (l[at + 7] - '0'));
    EXPECT_EQ(l.substr(l.size() - 300), std::string(300, who)) << l;
    // The stamp is cut off, leaving thread and i to make each line unique. With 8 * 200 = 1600
    // lines and as many distinct ones, none was lost or written twice.
    distinct.insert(l.substr(27));
  }
  EXPECT_EQ(distinct.size(), lines.size());
}

TEST(LogWrite, WriteStderrPassesBytesUnchanged) {
  std::string text;
  {
    CapturedStderr cap;
    // The braces are text, not a placeholder, and neither a stamp nor a further line break is
    // added.
    EXPECT_TRUE(write_stderr("Q7_DESKTOP_PANIC {}\n"));
    cap.restore();
    text = cap.text();
  }
  EXPECT_EQ(text, "Q7_DESKTOP_PANIC {}\n");
}

}  // namespace
}  // namespace q7::log

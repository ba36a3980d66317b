/*
 * Checks how the program reads its arguments and environment, and the texts it prints about
 * itself. A table of cases drives read_launch(): each case gives arguments and variables and turns
 * a copy of the default options into the ones it expects. Variables come from a map through a
 * lookup function, so the cases do not depend on the machine they run on. The remaining tests call
 * the port, secret, version, help and ready-line functions directly.
 */
#include "app/launch.h"

#include "kernel/json.h"
#include "q7/build_info.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>

namespace {

using q7::desktop::Launch;
using q7::desktop::LaunchAction;
using q7::desktop::LaunchOptions;

using Env = std::map<std::string, std::string>;

q7::desktop::EnvLookup lookup(Env env) {
  // The map is moved into the returned function, which can therefore be used after the caller's
  // own map is gone.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // An absent variable gives nullopt and an empty one gives an empty string. The cases rely on
    // the difference: an empty Q7_DESKTOP_LAUNCH_SECRET still turns on watching standard input.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the table. A row that leaves out the action expects a normal run, and one that leaves
// out expect wants the defaults unchanged, which is how a rejected or ignored option is written.
struct LaunchCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  LaunchAction action = LaunchAction::Run;
  // Expected options (for Run), starting from the defaults of HOME=/home/u.
  std::function<void(LaunchOptions&)> expect = [](LaunchOptions&) {};
  // Test lists show the case by its name.
  friend void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }
};

LaunchOptions defaults() {
  LaunchOptions o;
  // Only the data folder depends on the environment. The other fields keep the values
  // LaunchOptions starts with, so a changed default there needs no change here.
  o.data_dir = "/home/u/.q7-korvela";
  return o;
}

class LaunchTable : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTable, ReadsArgumentsAndEnvironment) {
  const LaunchCase& c = GetParam();
  Env env = c.env;
  // Most rows do not care about HOME and get /home/u. NO_HOME is a marker of this table that keeps
  // HOME absent: with it and USERPROFILE=/win the folder becomes /win/.q7-korvela. A HOME given as
  // an empty string counts as given and is left alone.
  if (!env.contains("HOME") && !env.contains("NO_HOME")) env["HOME"] = "/home/u";
  Launch got = q7::desktop::read_launch(c.args, lookup(env));
  ASSERT_EQ(got.action, c.action);
  // For help and version the options are not compared, so the table says nothing about what they
  // hold then.
  if (c.action != LaunchAction::Run) return;
  LaunchOptions want = defaults();
  c.expect(want);
  // The fields are compared one by one, so a new option has to be added here or the table will not
  // notice it.
  EXPECT_EQ(got.options.data_dir, want.data_dir);
  EXPECT_EQ(got.options.spa_dir, want.spa_dir);
  EXPECT_EQ(got.options.port, want.port);
  EXPECT_EQ(got.options.memory_secrets, want.memory_secrets);
  EXPECT_EQ(got.options.watch_stdin, want.watch_stdin);
  EXPECT_EQ(got.options.forget_secrets, want.forget_secrets);
}

// Options act from left to right, so the later of two wins, and --version before --help gives the
// version. A value may follow "=" or be the next argument, even one that looks like an option:
// --data-dir --port=5 makes "--port=5" the folder and leaves the port alone. What a last option
// without a value does depends on the option: --data-dir keeps the earlier folder, while --port,
// --spa-dir and --secrets fall back to the default, even when Q7_SECRETS asked for memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchTable,
    ::testing::Values(
        LaunchCase{"NoArguments", {}, {}}, LaunchCase{"HelpShort", {"-h"}, {}, LaunchAction::Help},
        LaunchCase{"HelpAmongOptions", {"--data-dir", "/d", "--help", "--port=1"}, {}, LaunchAction::Help},
        LaunchCase{"VersionBeforeHelpWins", {"--version", "--help"}, {}, LaunchAction::Version},
        LaunchCase{"VersionShort", {"-V"}, {}, LaunchAction::Version},
        LaunchCase{"HelpWithInlineValueIsNotHelp", {"--help=1"}, {}},
        LaunchCase{"ServerPortInline",
                   {"--server.port=18090"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.port = 18090; }},
        LaunchCase{"PortNextArgument",
                   {"--port", "+7"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.port = 7; }},
        LaunchCase{"PortZero", {"--port=0"}, {}, LaunchAction::Run, [](LaunchOptions& o) { o.port = 0; }},
        LaunchCase{"PortNotANumber", {"--port=80a"}, {}}, LaunchCase{"PortTooLarge", {"--port=65536"}, {}},
        LaunchCase{"PortLastWithoutValue", {"--port=5", "--port"}, {}},
        LaunchCase{"PortNegative", {"--port=-1"}, {}},
        LaunchCase{"DataDirTwiceLastWins",
                   {"--data-dir", "/a", "--data-dir=/b"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = "/b"; }},
        LaunchCase{"DataDirLastWithoutValueKeepsEarlier",
                   {"--data-dir=/a", "--data-dir"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = "/a"; }},
        LaunchCase{"DataDirTakesNextArgumentEvenAnOption",
                   {"--data-dir", "--port=5"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = "--port=5"; }},
        LaunchCase{"SpaDirLastWithoutValueClears", {"--spa-dir=/spa", "--spa-dir"}, {}},
        LaunchCase{"SpaDir",
                   {"--spa-dir", "/spa"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.spa_dir = "/spa"; }},
        LaunchCase{"SecretsMemory",
                   {"--secrets", "memory"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.memory_secrets = true; }},
        LaunchCase{"SecretsMemoryThenOther", {"--secrets=memory", "--secrets=keychain"}, {}},
        LaunchCase{"EnvMemoryThenSecretsWithoutValue", {"--secrets"}, {{"Q7_SECRETS", "memory"}}},
        LaunchCase{"EnvMemory",
                   {},
                   {{"Q7_SECRETS", "memory"}},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.memory_secrets = true; }},
        LaunchCase{"EnvMemoryIsCaseSensitive", {}, {{"Q7_SECRETS", "Memory"}}},
        LaunchCase{"EnvMemoryIsNotTrimmed", {}, {{"Q7_SECRETS", "memory "}}},
        LaunchCase{"LaunchSecretTurnsOnWatch",
                   {},
                   {{"Q7_DESKTOP_LAUNCH_SECRET", ""}},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.watch_stdin = true; }},
        LaunchCase{"NoWatchOverridesSecret", {"--no-watch-stdin"}, {{"Q7_DESKTOP_LAUNCH_SECRET", "x"}}},
        LaunchCase{"FlagWithInlineValueActsByName",
                   {"--watch-stdin=no"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.watch_stdin = true; }},
        LaunchCase{"LaterFlagWins", {"--watch-stdin", "--no-watch-stdin"}, {}},
        LaunchCase{"ForgetSecrets",
                   {"--forget-secrets"},
                   {},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.forget_secrets = true; }},
        LaunchCase{"UnknownOptionsIgnored", {"--what", "-x", "plain"}, {}},
        LaunchCase{"NamesAreCaseSensitive", {"--PORT=5"}, {}},
        LaunchCase{"UserProfileWhenNoHome",
                   {},
                   {{"NO_HOME", "1"}, {"USERPROFILE", "/win"}},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = "/win/.q7-korvela"; }},
        LaunchCase{"EmptyHomeStillCounts",
                   {},
                   {{"HOME", ""}, {"USERPROFILE", "/win"}},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = ".q7-korvela"; }},
        LaunchCase{"NoHomeAtAll",
                   {},
                   {{"NO_HOME", "1"}},
                   LaunchAction::Run,
                   [](LaunchOptions& o) { o.data_dir = "./.q7-korvela"; }}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

TEST(ParsePort, AcceptsOnlyPlainUnsigned16BitNumbers) {
  EXPECT_EQ(q7::desktop::parse_port("18080"), 18080);
  // Zero is a valid port and must stay distinct from nullopt, which means the text was not a port.
  EXPECT_EQ(q7::desktop::parse_port("+0"), 0);
  EXPECT_EQ(q7::desktop::parse_port("65535"), 65535);
  // Leading zeros are skipped and the number is read as decimal, so "00080" is 80.
  EXPECT_EQ(q7::desktop::parse_port("00080"), 80);
  // One above the 16-bit maximum is refused. Cut down to 16 bits it would have become 0, which is
  // a valid port.
  EXPECT_EQ(q7::desktop::parse_port("65536"), std::nullopt);
  EXPECT_EQ(q7::desktop::parse_port(""), std::nullopt);
  EXPECT_EQ(q7::desktop::parse_port("+"), std::nullopt);
  EXPECT_EQ(q7::desktop::parse_port(" 80"), std::nullopt);
  EXPECT_EQ(q7::desktop::parse_port("++1"), std::nullopt);
}

TEST(LaunchSecret, CountsFromThirtyTwoBytesOfText) {
  EXPECT_EQ(q7::desktop::launch_secret_from(lookup({})), std::nullopt);
  // The pair of 31 and 32 bytes fixes the limit: one byte short counts as no secret at all.
  EXPECT_EQ(q7::desktop::launch_secret_from(lookup({{"Q7_DESKTOP_LAUNCH_SECRET", std::string(31, 'a')}})),
            std::nullopt);
  EXPECT_EQ(q7::desktop::launch_secret_from(lookup({{"Q7_DESKTOP_LAUNCH_SECRET", std::string(32, 'a')}})),
            std::string(32, 'a'));
  // At 40 bytes the length is sufficient, so the refusal can only come from the bytes, which are
  // not valid UTF-8.
  EXPECT_EQ(q7::desktop::launch_secret_from(lookup({{"Q7_DESKTOP_LAUNCH_SECRET", std::string(40, '\xff')}})),
            std::nullopt)
      << "not valid text";
}

TEST(BuildDescribe, IsVersionAndCommit) {
  std::string d = q7::desktop::build_describe();
  // An assertion rather than an expectation, because the fixed positions below make sense only
  // after this prefix.
  ASSERT_TRUE(d.starts_with("0.1.0 (commit ")) << d;
  // "0.1.0 (commit " is 14 characters long, so the 40 digits of the commit take positions 14 to 53
  // and the tail starts at 54. A version of another length shifts both numbers.
  std::string_view commit = std::string_view(d).substr(14, 40);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string_view::npos) << d;
  std::string_view tail = std::string_view(d).substr(54);
  // The tail has just two forms: the closing bracket alone, or "-dirty" before it.
  EXPECT_TRUE(tail == ")" || tail == "-dirty)") << d;
}

TEST(HelpText, NamesTheOptionsAndEndsWithANewline) {
  std::string h = q7::desktop::help_text();
  // Whole pieces are compared, with spaces and line ends, so a changed column width or wording in
  // the help shows up here.
  EXPECT_TRUE(h.starts_with("q7-desktop — локальная программа Q7 Корвелы (запускает оболочка).\n\n"));
  EXPECT_NE(
      h.find("  --forget-secrets    стереть вход этого профиля из хранилища ключей и выйти (удалятор)\n"),
      std::string::npos);
  EXPECT_TRUE(h.ends_with("Запускайте через оболочку.\n"));
}

TEST(ReadyLine, KeysAreSortedAndOptionalOnesOnlyWhenSet) {
  q7::desktop::ReadyFacts facts;
  facts.ms = 12;
  facts.pid = 42;
  facts.port = 18081;
  std::string plain = q7::desktop::ready_line(facts);
  // Comparing the full line also proves that diskReadOnly and recovered are left out when unset,
  // rather than written as false or null.
  EXPECT_EQ(plain,
            "Q7_DESKTOP_READY {\"commit\":\"" + std::string(q7::build::kCommit) +
                "\",\"loopbackOwned\":true,\"ms\":12,\"pid\":42,\"port\":18081,\"version\":\"0.1.0\"}");

  facts.disk_read_only = true;
  // The three values come back as accounts, movedTo and profileCached. The file name "desktop.db"
  // in the expected text is not given here.
  facts.recovered = q7::desktop::ReadyFacts::Recovered{3, "/d/desktop.db.bitaya", true};
  std::string full = q7::desktop::ready_line(facts);
  // Each search includes the start of the key that follows, which checks the order too:
  // diskReadOnly comes before loopbackOwned, and recovered before version.
  EXPECT_NE(full.find("\"diskReadOnly\":true,\"loopbackOwned\""), std::string::npos) << full;
  EXPECT_NE(
      full.find("\"recovered\":{\"accounts\":3,\"file\":\"desktop.db\",\"movedTo\":\"/d/desktop.db.bitaya\","
                "\"profileCached\":true},\"version\""),
      std::string::npos)
      << full;
}

}  // namespace

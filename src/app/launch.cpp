/*
 * Turns the command line and the environment into launch options, and produces the text the
 * program prints around start-up. parse_launch() gathers argv and lets read_launch() interpret it,
 * then either prints and exits or returns the options. Environment reads go through an EnvLookup,
 * so the interpretation works over any set of variables. Fatal and informational exits write
 * straight to a descriptor and then leave through end_process().
 */
#include "app/launch.h"

#include "app/constants.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "q7/build_info.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace q7::desktop {

namespace {

// Options that take a value (inline after "=" or the next argument).
enum class Opt { DataDir, SpaDir, Port, Secrets, WatchStdin, NoWatchStdin, ForgetSecrets, Unknown };

Opt option_named(std::string_view name) {
  if (name == "--data-dir") return Opt::DataDir;
  if (name == "--spa-dir") return Opt::SpaDir;
  if (name == "--port" || name == "--server.port") return Opt::Port;
  if (name == "--secrets") return Opt::Secrets;
  if (name == "--watch-stdin") return Opt::WatchStdin;
  if (name == "--no-watch-stdin") return Opt::NoWatchStdin;
  if (name == "--forget-secrets") return Opt::ForgetSecrets;
  return Opt::Unknown;
}

// Only these options may consume the following argument. After "--watch-stdin x" the "x" is read
// as an argument of its own and ignored as unknown.
bool takes_value(Opt o) {
  return o == Opt::DataDir || o == Opt::SpaDir || o == Opt::Port || o == Opt::Secrets;
}

std::filesystem::path default_data_dir(const EnvLookup& env) {
  // The first of the two that is set counts, even when it is empty.
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path(".");
  return base / kDefaultDataDirName;
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next step and 65535 * 10
    // + 9 still fits 32 bits, however long the text is. "70000" passes at 7000 and is rejected at
    // 70000; "+080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Launch read_launch(std::span<const std::string> args, const EnvLookup& env) {
  Launch out;
  // This pass covers all arguments before any option is read, so help wins wherever it stands,
  // even in the place of a value as in "--data-dir -h". The options are then left at their
  // defaults.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      out.action = LaunchAction::Help;
      return out;
    }
    if (a == "-V" || a == "--version") {
      out.action = LaunchAction::Version;
      return out;
    }
  }

  LaunchOptions& o = out.options;
  o.data_dir = default_data_dir(env);
  std::optional<std::string> secrets = env("Q7_SECRETS");
  o.memory_secrets = secrets && kernel::text::is_valid_utf8(*secrets) && *secrets == "memory";
  // Presence alone counts here, even with an empty value; the two stdin flags read below can still
  // override it.
  o.watch_stdin = env("Q7_DESKTOP_LAUNCH_SECRET").has_value();

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::size_t eq = arg.find('=');
    // Splits at the first "=" only: "--data-dir=/a=b" gives the value "/a=b". Without "=" the name
    // is the whole argument.
    std::string_view name = arg.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = arg.substr(eq + 1);

    Opt opt = option_named(name);
    // The extra ++i keeps the loop from reading the value again as an option. An inline value,
    // even an empty one as in "--port=", leaves the next argument alone.
    if (takes_value(opt) && !value && i + 1 < args.size()) value = args[++i];

    switch (opt) {
      case Opt::DataDir:
        // Without a value the folder chosen so far stays, since the program needs one; the SPA
        // folder and the port are reset to none instead.
        if (value) o.data_dir = std::filesystem::path(std::string(*value));
        break;
      case Opt::SpaDir:
        o.spa_dir = value ? std::optional(std::filesystem::path(std::string(*value))) : std::nullopt;
        break;
      case Opt::Port:
        // Text that is not a port also clears an earlier one: "--port=80 --port=x" ends with none.
        o.port = value ? parse_port(*value) : std::nullopt;
        break;
      case Opt::Secrets:
        o.memory_secrets = value && *value == "memory";
        break;
      case Opt::WatchStdin:
        o.watch_stdin = true;
        break;
      case Opt::NoWatchStdin:
        o.watch_stdin = false;
        break;
      case Opt::ForgetSecrets:
        o.forget_secrets = true;
        break;
      case Opt::Unknown:
        break;
    }
  }
  return out;
}

LaunchOptions parse_launch(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Launch launch = read_launch(args, process_env());
  switch (launch.action) {
    case LaunchAction::Help:
      write_all_quietly(STDOUT_FILENO, help_text());
      // Does not return, so control cannot fall into the next case.
      end_process(0);
    case LaunchAction::Version:
      write_all_quietly(STDOUT_FILENO, fmt::format("q7-desktop {}\n", build_describe()));
      end_process(0);
    case LaunchAction::Run:
      break;
  }
  return std::move(launch.options);
}

std::string help_text() {
  static constexpr std::array<std::string_view, 9> kLines = {
      "q7-desktop — локальная программа Q7 Корвелы (запускает оболочка).",
      "",
      "  q7-desktop --server.port=<порт> --data-dir <папка> --spa-dir <SPA>",
      "",
      "  --help, --version   справка и номер; ничего не запускает и не трогает данные",
      "  --forget-secrets    стереть вход этого профиля из хранилища ключей и выйти (удалятор)",
      "",
      "Без --data-dir берётся ~/.q7-korvela и при первом старте переносятся данные",
      "старой Корвелы из ~/.ostrel (старая папка не меняется). Запускайте через оболочку.",
  };
  std::string out;
  for (std::string_view line : kLines) out.append(line).append("\n");
  return out;
}

std::string build_describe() {
  return fmt::format("{} (commit {}{})", build::kVersion, build::kCommit, build::kDirty ? "-dirty" : "");
}

std::optional<std::string> launch_secret_from(const EnvLookup& env) {
  std::optional<std::string> raw = env("Q7_DESKTOP_LAUNCH_SECRET");
  if (!raw || !kernel::text::is_valid_utf8(*raw) || raw->size() < kMinLaunchSecretBytes) return std::nullopt;
  return raw;
}

nlohmann::json ready_object(const ReadyFacts& facts) {
  nlohmann::json o = nlohmann::json::object();
  o["commit"] = std::string(build::kCommit);
  // Written only when true. Like "recovered" below, the key is otherwise left out rather than set
  // to false or null.
  if (facts.disk_read_only) o["diskReadOnly"] = true;
  o["loopbackOwned"] = true;
  o["ms"] = facts.ms;
  o["pid"] = facts.pid;
  o["port"] = facts.port;
  if (facts.recovered) {
    o["recovered"] = {{"accounts", facts.recovered->accounts},
                      {"file", std::string(kAccountsDbName)},
                      {"movedTo", facts.recovered->moved_to},
                      {"profileCached", facts.recovered->profile_cached}};
  }
  o["version"] = std::string(build::kVersion);
  return o;
}

std::string ready_line(const ReadyFacts& facts) {
  return "Q7_DESKTOP_READY " + kernel::json::dump(ready_object(facts));
}

void write_all_quietly(int fd, std::string_view text) {
  // write() may accept only part of the text, so the loop drops what went out and offers the rest.
  // An interrupted call is repeated; any other error, or a count of zero, ends the attempt
  // silently.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void end_process(int code) {
  // _Exit flushes no C streams by itself and skips atexit handlers, so the output still buffered
  // has to be pushed out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void fail_start(std::string_view reason, std::string_view error, int code) {
  write_all_quietly(STDERR_FILENO, fmt::format("Q7_DESKTOP_FAILED {}: {}\n", reason, error));
  end_process(code);
}

}  // namespace q7::desktop

// How the shell starts the program: the command line and the environment read at start-up, the help
// and version texts, and the lines the program prints for the shell (READY, FAILED).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace q7::desktop {

struct LaunchOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> spa_dir;
  // None: try the port range (OSTREL_HELPER_PORT_START, ten ports).
  std::optional<std::uint16_t> port;
  bool memory_secrets = false;
  // Stop when standard input ends (the shell went away).
  bool watch_stdin = false;
  bool forget_secrets = false;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

enum class LaunchAction { Run, Help, Version };

struct Launch {
  LaunchAction action = LaunchAction::Run;
  LaunchOptions options;  // meaningful for Run only
};

// Reads an environment variable; none when unset (an empty value is set). Raw bytes.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();

// Interprets the arguments after the program name. Help and version are looked for first, each
// argument compared whole; then options are read left to right, a later one overriding an earlier one.
Launch read_launch(std::span<const std::string> args, const EnvLookup& env);

// read_launch over the process's own command line and environment; prints the help or the version
// and ends the process with exit code 0 itself.
LaunchOptions parse_launch(int argc, char** argv);

std::string help_text();
// "0.1.0 (commit <40 hex>)", with the dirty marker after the commit in a build with local changes.
std::string build_describe();

// An unsigned 16-bit decimal number with an optional leading "+"; nothing else (no blanks, no sign -).
std::optional<std::uint16_t> parse_port(std::string_view text);

// The shell's launch secret from Q7_DESKTOP_LAUNCH_SECRET: valid UTF-8 of at least 32 bytes, else none.
std::optional<std::string> launch_secret_from(const EnvLookup& env);

// The READY object for the shell (keys come out sorted when dumped).
struct ReadyFacts {
  std::int64_t ms = 0;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  bool disk_read_only = false;
  struct Recovered {
    std::uint64_t accounts = 0;
    std::string moved_to;
    bool profile_cached = false;
  };
  std::optional<Recovered> recovered;
};
nlohmann::json ready_object(const ReadyFacts& facts);
// "Q7_DESKTOP_READY {json}" without the newline.
std::string ready_line(const ReadyFacts& facts);

// Prints "Q7_DESKTOP_FAILED <reason>: <error>" on standard error and ends the process with `code`.
[[noreturn]] void fail_start(std::string_view reason, std::string_view error, int code);

// Exit codes and FAILED reasons of start-up.
inline constexpr int kExitDataDir = 2;
inline constexpr int kExitPort = 3;
inline constexpr int kExitDatabase = 4;
inline constexpr int kExitServer = 5;
inline constexpr int kExitLock = 6;
inline constexpr std::string_view kFailDataDir = "нет папки данных";
inline constexpr std::string_view kFailPort = "порт";
inline constexpr std::string_view kFailDatabase = "база";
inline constexpr std::string_view kFailServer = "сервер";
inline constexpr std::string_view kFailLock = "занято";

// Writes `text` to a descriptor in full, ignoring failures (the shell may be gone).
void write_all_quietly(int fd, std::string_view text);
// Flushes what the C library still buffers and ends the process at once, without running the
// destructors of objects that background threads may still use.
[[noreturn]] void end_process(int code);

}  // namespace q7::desktop

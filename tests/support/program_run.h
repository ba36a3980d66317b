// What the tests of the real program do around it: a folder of their own, the program started and the
// port named by its READY line, one HTTP exchange per request on a fresh connection, and waiting
// (bounded) for a condition.
// Header-only and for GoogleTest code: failures are reported to the running test.
#pragma once
#include "kernel/json.h"
#include "support/program.h"
#include "support/raw_socket.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace q7::test {

// Polls `done` every `step` until it holds; false when `limit` passed first.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(120),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// An empty folder for the running test, named after `prefix`, the test and the process (tests of
// one suite run in parallel processes), removed with everything in it at the end.
class TestFolder {
 public:
  explicit TestFolder(std::string_view prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->name()) : std::string("none");
    for (char& c : name) c = c == '/' ? '_' : c;
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view part) const { return path_ / part; }

 private:
  std::filesystem::path path_;
};

// The environment the program tests start it with: its home and the keychain stand-in inside `home`,
// a plain PATH; nothing else is inherited.
inline std::map<std::string, std::string> program_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"Q7_KEYCHAIN_DIR", (home / "keychain").string()}};
}

// The port of a "Q7_DESKTOP_READY {json}" line; 0 when it names none.
inline std::uint16_t ready_port(std::string_view line) {
  constexpr std::string_view kPrefix = "Q7_DESKTOP_READY ";
  if (!line.starts_with(kPrefix)) return 0;
  auto parsed = kernel::json::parse(line.substr(kPrefix.size())).value_or(nullptr);
  return parsed.is_object() ? static_cast<std::uint16_t>(parsed.value("port", 0)) : 0;
}

struct Started {
  std::unique_ptr<Program> program;
  std::uint16_t port = 0;  // 0: it never said it was ready (the test has failed)
};

// Starts `binary` and waits for its READY line.
inline Started start_ready(const std::string& binary, ProgramSetup setup,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Started out;
  out.program = Program::start(binary, std::move(setup));
  if (!out.program) return out;
  auto line = out.program->wait_stdout_prefix("Q7_DESKTOP_READY ", timeout);
  EXPECT_TRUE(line.has_value()) << "the program never said it was ready";
  if (line) out.port = ready_port(*line);
  EXPECT_NE(out.port, 0) << line.value_or("");
  return out;
}

// Starts the desktop program `binary` as the program tests do: `data` as its data folder, a port of
// its own, stdin not watched, the environment of `program_env(home)` with `env` over it. Waits for its
// READY line and hands the program and its port over; fails the test (and returns) when it never got
// there.
inline void launch_desktop(std::unique_ptr<Program>& program, std::uint16_t& port, std::string_view binary,
                           const std::filesystem::path& data, const std::filesystem::path& home,
                           const std::map<std::string, std::string>& env) {
  ProgramSetup setup;
  setup.args = {"--data-dir", data.string(), "--port=0", "--no-watch-stdin"};
  setup.env = program_env(home);
  for (const auto& [name, value] : env) setup.env[name] = value;
  auto started = start_ready(desktop_binary(binary), std::move(setup));
  program = std::move(started.program);
  port = started.port;
  ASSERT_TRUE(program);
  ASSERT_NE(port, 0);
}

// Ends the program as the shell does (SIGTERM) and expects it to exit 0 within 30 s.
inline void stop_cleanly(Program& program) {
  program.send_signal(SIGTERM);
  auto end = program.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(end.has_value()) << "the program did not end";
  EXPECT_EQ(end->code, 0);
}

// One request to the program on a fresh connection: the request line, Host, "Connection: close",
// `headers` (whole lines with their CR LF) and the body with its length. The parsed answer; an empty
// one, with the test failed, when none came.
inline RawResponse http(std::uint16_t port, std::string_view method, std::string_view target,
                        std::string_view headers = {}, std::string_view body = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + std::string(headers) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  auto bytes = raw_exchange(port, req, timeout);
  EXPECT_TRUE(bytes.has_value()) << method << " " << target;
  auto parsed = bytes ? parse_response(*bytes) : std::nullopt;
  EXPECT_TRUE(parsed.has_value()) << method << " " << target;
  return parsed.value_or(RawResponse{});
}

}  // namespace q7::test

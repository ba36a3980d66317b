// Starts the real q7-desktop program as the shell does: with arguments and an environment of the
// test's choosing, its standard input on a pipe the test can close, and its standard output and error
// read line by line as they come. The test can send signals and wait for the exit code. A program
// still running when the handle goes is killed.
#pragma once
#include "support/raw_socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::test {

// The path of the program the tests start: Q7_DESKTOP_BINARY from the environment, else `fallback`.
std::string desktop_binary(std::string_view fallback);

struct ProgramSetup {
  std::vector<std::string> args;
  // The whole environment of the program (nothing is inherited except the sanitizer settings).
  std::map<std::string, std::string> env;
};

// How a program ended: an exit code, or the signal that killed it.
struct ProgramExit {
  std::optional<int> code;
  std::optional<int> signal;
  friend bool operator==(const ProgramExit&, const ProgramExit&) = default;
};

class Program {
 public:
  // Starts the program; fails the calling test (and returns null) when it cannot be started.
  static std::unique_ptr<Program> start(const std::string& binary, ProgramSetup setup);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }

  // Waits for a line of standard output (or error) that `matches`; none on time-out or at the end of
  // the stream. Lines already read count too.
  using LineTest = std::function<bool(const std::string&)>;
  std::optional<std::string> wait_stdout(const LineTest& matches, std::chrono::milliseconds timeout);
  std::optional<std::string> wait_stderr(const LineTest& matches, std::chrono::milliseconds timeout);
  // The first line starting with `prefix`.
  std::optional<std::string> wait_stdout_prefix(std::string_view prefix, std::chrono::milliseconds timeout);
  std::optional<std::string> wait_stderr_prefix(std::string_view prefix, std::chrono::milliseconds timeout);
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;

  void send_signal(int sig);
  void close_stdin();
  // Waits for the program to end and for both of its output pipes to be read to their end, so the
  // lines above hold everything it wrote; none on time-out.
  std::optional<ProgramExit> wait_exit(std::chrono::milliseconds timeout);
  // The process has not ended yet (its output may still be on its way).
  bool running();

 private:
  Program() = default;
  struct Output;
  // Collects the exit status once the process has ended, waiting until `deadline` at most.
  void reap(std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<ProgramExit> exit_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<Output> err_;
};

}  // namespace q7::test

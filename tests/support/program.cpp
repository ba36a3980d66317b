/*
 * Runs a program as a child process with its three standard streams on pipes, and lets a test wait
 * for output lines or for the exit. One thread per output stream splits the bytes into lines and
 * stores them under a mutex, while waiting callers sleep on a condition variable until lines
 * arrive or the stream ends. The exit status is collected by polling and kept, because the system
 * hands it out once. Destruction kills a child that is still running before it joins the reader
 * threads.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace q7::test {

// The mutex guards the lines, the unfinished line and the end flag. The reader thread uses this
// object through a plain pointer, so it must be joined before the object goes away.
struct Program::Output {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::string> lines;
  std::string partial;
  bool ended = false;
  std::thread reader;

  void read_from(int fd) {
    reader = std::thread([this, fd] {
      char buf[4096];
      while (true) {
        // Reads outside the lock, so a silent child does not block callers who want the lines
        // collected so far.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        // Zero means every write end is closed; any error other than an interruption ends the
        // stream as well. A last line without a newline is still delivered.
        if (n <= 0) {
          if (!partial.empty()) lines.push_back(std::move(partial));
          ended = true;
          grew.notify_all();
          break;
        }
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read can end anywhere in a line. After "ab\ncd" the line "ab" is stored and "cd" is
        // kept; a following "e\n" completes "cde".
        while ((nl = partial.find('\n')) != std::string::npos) {
          lines.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        grew.notify_all();
      }
      ::close(fd);
    });
  }

  // Each call starts at the first line ever received, so it finds output that came before the
  // call, and asking twice returns the same line. `matches` runs with the mutex held and must not
  // ask for this stream's lines itself, or it would deadlock.
  std::optional<std::string> wait(const LineTest& matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    std::size_t checked = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; checked < lines.size(); ++checked) {
        if (matches(lines[checked])) return lines[checked];
      }
      // Checked only after the scan, so the final lines are tested before giving up.
      if (ended) return std::nullopt;
      if (grew.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Lines can arrive just as the wait times out, hence one more look at those not yet
        // checked.
        for (; checked < lines.size(); ++checked) {
          if (matches(lines[checked])) return lines[checked];
        }
        return std::nullopt;
      }
    }
  }

  // Whether the pipe was read to its end by `deadline`.
  bool wait_end(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return grew.wait_until(lock, deadline, [this] { return ended; });
  }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A set but empty variable counts as unset.
std::string desktop_binary(std::string_view fallback) {
  if (const char* v = std::getenv("Q7_DESKTOP_BINARY"); v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

// Returns null if a pipe or the process cannot be created. The child receives only the environment
// in `setup`, plus the sanitizer settings below, and `binary` is used as a path without a search
// of PATH.
std::unique_ptr<Program> Program::start(const std::string& binary, ProgramSetup setup) {
  int in[2], out[2], err[2];
  // The close-on-exec flag keeps these descriptors out of other children; the copies made by dup2
  // below do not carry it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of the test process goes along: the simulated node's listening socket, inherited,
  // would keep answering connections (and hold its port) after the node closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The sanitizers of an instrumented build read their settings from the environment.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !setup.env.contains(keep)) setup.env[keep] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : setup.env) env_text.push_back(k + "=" + v);
  // The pointers refer into the strings of `env_text`, so that vector must be complete before they
  // are taken. The same holds for `args` and `argv`.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{binary};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed next in this process. If the write ends stayed open here, the
  // readers would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so `rc` is printed and not errno.
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", binary.c_str(), std::strerror(rc));
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  std::unique_ptr<Program> p(new Program());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->out_ = std::make_shared<Output>();
  p->err_ = std::make_shared<Output>();
  // From here the reader thread owns the descriptor and closes it when the stream ends.
  p->out_->read_from(out[0]);
  p->err_->read_from(err[0]);
  return p;
}

// The order matters: a reader finishes once the write ends of its pipe are closed, so joining
// while the child still runs could block for as long as it lives.
Program::~Program() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_stdin();
  for (auto* o : {out_.get(), err_.get()}) {
    if (o != nullptr && o->reader.joinable()) o->reader.join();
  }
}

std::optional<std::string> Program::wait_stdout(const LineTest& matches, std::chrono::milliseconds timeout) {
  return out_->wait(matches, timeout);
}

std::optional<std::string> Program::wait_stderr(const LineTest& matches, std::chrono::milliseconds timeout) {
  return err_->wait(matches, timeout);
}

std::optional<std::string> Program::wait_stdout_prefix(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  return wait_stdout([prefix](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::optional<std::string> Program::wait_stderr_prefix(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  return wait_stderr([prefix](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

std::vector<std::string> Program::stdout_lines() const {
  return out_->snapshot();
}
std::vector<std::string> Program::stderr_lines() const {
  return err_->snapshot();
}

// Once the exit has been collected the system may give the same pid to another process, so no
// signal is sent then.
void Program::send_signal(int sig) {
  if (!exit_) ::kill(pid_, sig);
}

// The child sees the end of its input. Setting -1 makes a second call, such as the destructor's,
// do nothing.
void Program::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// Tries waitpid without blocking, every 5 ms until the deadline. The deadline is checked after the
// attempt, so one that has already passed still gives one try.
void Program::reap(std::chrono::steady_clock::time_point deadline) {
  while (!exit_ && pid_ >= 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ProgramExit e;
      if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      exit_ = e;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One deadline covers both the exit and the draining of the pipes. Empty can therefore also mean
// that the child has exited but another process still holds its output open; the status is kept,
// so a later call can succeed.
std::optional<ProgramExit> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  reap(deadline);
  if (!exit_) return std::nullopt;
  // The exit status can arrive before the reader threads have drained the pipes: a caller that
  // looks at the lines next must see all of them.
  for (Output* o : {out_.get(), err_.get()}) {
    if (!o->wait_end(deadline)) return std::nullopt;
  }
  return exit_;
}

bool Program::running() {
  if (exit_ || pid_ < 0) return false;
  // A deadline of now makes this a single check that does not wait, and it stores the exit status
  // if there is one.
  reap(std::chrono::steady_clock::now());
  return !exit_;
}

}  // namespace q7::test

/*
 * Reports a fatal error and aborts the process. Both panic functions and the terminate handler end
 * in run_panic, which gives the installed hook, or the stderr report when none is set, a
 * PanicInfo. The hook is shared by all threads under one mutex; the panicking flag and name are
 * per thread. Uncaught exceptions arrive here only once install_terminate_handler has run.
 */
#include "kernel/panic.h"

#include "kernel/log.h"
#include "kernel/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace q7::kernel {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: a panic may come from a thread still running while the process exits.
PanicHook& hook_slot() {
  static PanicHook* const hook = new PanicHook();
  return *hook;
}

thread_local bool t_panicking = false;
thread_local bool t_named = false;
thread_local std::string t_name;

void default_hook(const PanicInfo& info) {
  std::string line =
      fmt::format("panic: {} at {}:{}:{}\n",
                  info.has_message ? info.message : std::string_view("panic payload is not a string"),
                  info.location.file_name(), info.location.line(), info.location.column());
  log::write_stderr(line);
}

[[noreturn]] void run_panic(const PanicInfo& info) {
  // A panic inside the hook itself ends the process without a second report.
  if (t_panicking) std::abort();
  t_panicking = true;
  PanicHook hook;
  {
    // Copied under the lock but called after its release, so a hook may call set_panic_hook
    // without deadlock, and a replacement cannot destroy it while it runs.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    if (hook) {
      hook(info);
    } else {
      default_hook(info);
    }
  } catch (...) {
    // The process ends either way; a failing report must not hide that.
  }
  std::abort();
}

[[noreturn]] void on_terminate() {
  if (std::exception_ptr error = std::current_exception()) {
    try {
      // Rethrowing gives access to the exception's text; panic runs inside the catch block, so
      // what() stays valid during the report.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      panic(e.what());
    } catch (...) {
      panic_without_message();
    }
  }
  panic("std::terminate without an active exception");
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void panic(std::string_view message, std::source_location location) {
  run_panic(PanicInfo{.message = message, .has_message = true, .location = location});
}

void panic_without_message(std::source_location location) {
  run_panic(PanicInfo{.message = {}, .has_message = false, .location = location});
}

void install_terminate_handler() {
  std::set_terminate(on_terminate);
}

std::string current_thread_name() {
  // Wins over any name given by set_thread_name; other threads without a name get an empty string.
  if (platform::on_main_thread()) return "main";
  return t_named ? t_name : std::string();
}

void set_thread_name(std::string_view name) {
  t_name.assign(name);
  t_named = true;
  platform::name_this_thread(name);
}

}  // namespace q7::kernel

// The program's last word: a panic writes one line for the shell (through the hook the program
// installs) and aborts. Uncaught exceptions, std::terminate and failed background tasks end here.
#pragma once
#include <functional>
#include <source_location>
#include <string_view>

namespace q7::kernel {

struct PanicInfo {
  std::string_view message;  // empty when `has_message` is false
  bool has_message = true;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook (the default one writes "panic: <message>" to standard error).
void set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());
// A panic whose payload is not a text.
[[noreturn]] void panic_without_message(std::source_location location = std::source_location::current());

// Installs a std::terminate handler that turns an uncaught exception (or a bare terminate) into a panic.
void install_terminate_handler();

// Name of the current thread as the panic line reports it: "main" for the main thread, the name given
// with `set_thread_name`, or empty when the thread has none.
std::string current_thread_name();
void set_thread_name(std::string_view name);

}  // namespace q7::kernel

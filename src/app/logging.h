// Logging set-up and the panic line for the shell: the filter derived from Q7_LOG (the HTTP and TLS
// libraries stay at info unless the filter names them), the logger installation, and the hook that
// turns a panic into one "Q7_DESKTOP_PANIC {json}" line on standard error before the process aborts.
#pragma once
#include "kernel/panic.h"

#include <optional>
#include <string>
#include <string_view>

namespace q7::desktop {

// The filter text for the value of Q7_LOG (absent when unset or not valid text): the trimmed value, or
// "info" when it is absent or blank, followed by "{target}=info" for each library target the value
// does not name.
std::string log_filter(std::optional<std::string_view> q7_log);

// The filter the logger uses: `log_filter(q7_log)` when it parses, else the default one.
std::string effective_log_filter(std::optional<std::string_view> q7_log);

// Installs the process-wide logger's filter from the value of Q7_LOG (a value that is not valid UTF-8
// counts as absent; one that does not parse gives the default filter).
void install_logging(std::optional<std::string_view> q7_log);

// "Q7_DESKTOP_PANIC " and a compact JSON object with sorted keys: commit, location, message, thread
// (null for an unnamed thread), version. No trailing newline.
std::string panic_report(const q7::kernel::PanicInfo& info);

// Makes every panic write `panic_report` and a newline to standard error in one write (under the lock
// the logger writes under) and abort; uncaught exceptions end the same way.
void install_panic_hook();

}  // namespace q7::desktop

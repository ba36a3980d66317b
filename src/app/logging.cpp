/*
 * Builds the logger's filter text from the Q7_LOG value and turns a panic into one line of JSON.
 * log_filter only composes text; effective_log_filter and install_logging each put the default
 * filter in place of text the logger does not accept, the first to return it and the second to
 * install it. The panic side stands apart from the filter: install_panic_hook registers a hook
 * that formats its line with panic_report and writes it straight to standard error.
 */
#include "app/logging.h"

#include "kernel/log.h"
#include "kernel/text.h"
#include "q7/build_info.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace q7::desktop {

namespace {

// The libraries whose own log records would drown the program's at debug or trace: the HTTP protocol
// library (server and client), its I/O layer, the transfer library, HTTP/2, TLS and our HTTP
// middleware. They stay at info unless the filter names them.
constexpr std::array<std::string_view, 6> kLibraryTargets = {"beast",   "asio",    "curl",
                                                             "nghttp2", "openssl", "q7_server"};

// Compares whole names: each comma-separated part is trimmed and cut at its first '=', ':' or '['.
// So "curl=trace" and "curl::easy=debug" both name curl, while a bare level such as "debug" names
// no library.
bool names_target(std::string_view text, std::string_view target) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = kernel::text::trim_white(text.substr(start, comma - start));
    start = comma + 1;
    std::string_view t = d.substr(0, d.find_first_of("=:["));
    if (t == target) return true;
  }
  return false;
}

// Decodes each sequence by hand; for example E2 82 AC gives 0x2, then 0x82, then 0x20AC.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), surrogates and
    // values above 0x10FFFF.
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string log_filter(std::optional<std::string_view> q7_log) {
  std::string text;
  if (q7_log) text = kernel::text::trim_white(*q7_log);
  if (text.empty()) text = "info";
  // "debug,curl=trace" keeps its own curl level and gains
  // ",beast=info,asio=info,nghttp2=info,openssl=info,q7_server=info".
  for (std::string_view target : kLibraryTargets) {
    if (!names_target(text, target)) text += fmt::format(",{}=info", target);
  }
  return text;
}

std::string effective_log_filter(std::optional<std::string_view> q7_log) {
  std::string text = log_filter(q7_log);
  if (log::filter_parses(text)) return text;
  return log_filter(std::nullopt);
}

void install_logging(std::optional<std::string_view> q7_log) {
  if (q7_log && !valid_utf8(*q7_log)) q7_log.reset();
  if (log::install_filter(log_filter(q7_log))) return;
  // No word about the bad value: the default filter simply takes over.
  log::install_filter_lenient(log_filter(std::nullopt));
}

std::string panic_report(const q7::kernel::PanicInfo& info) {
  nlohmann::json report = nlohmann::json::object();
  report["commit"] = std::string(q7::build::kCommit);
  report["location"] =
      fmt::format("{}:{}:{}", info.location.file_name(), info.location.line(), info.location.column());
  report["message"] =
      info.has_message ? std::string(info.message) : std::string("panic payload is not a string");
  std::string thread = q7::kernel::current_thread_name();
  report["thread"] = thread.empty() ? nlohmann::json(nullptr) : nlohmann::json(thread);
  report["version"] = std::string(q7::build::kVersion);
  // The replace handler matters: with the default one, dump throws on a message that is not valid
  // UTF-8, and the report would be lost.
  return "Q7_DESKTOP_PANIC " + report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void install_panic_hook() {
  q7::kernel::set_panic_hook([](const q7::kernel::PanicInfo& info) {
    std::string line = panic_report(info);
    line += '\n';
    log::write_stderr(line);  // a failed write changes nothing: the process ends anyway
  });
  q7::kernel::install_terminate_handler();
}

}  // namespace q7::desktop

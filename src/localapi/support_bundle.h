// The support archive: the program's and the shell's log files packed into one ZIP held in memory,
// with every line that may carry a credential left out. Entries are "{folder index}-{file name}" for
// the files ending in ".log" directly inside each folder, in the order the folders are given and the
// directory listing returns the files; each holds the kept lines of the file's last 2 MiB, every
// line ended by "\n", deflated, dated 1980-01-01 00:00:00, without extra fields. Folders and files
// that cannot be read are left out without a trace; no log file at all gives the empty archive.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::localapi::support {

// The secret values the program holds, beside the keyword rule: a line holding any of them is left
// out too. `values` are known outright (tokens, the launch secret); `is_session_id` says whether a run
// of 64 lower-case hex digits is one of the local session ids, which the program keeps only hashed.
struct Secrets {
  std::vector<std::string> values;
  std::function<bool(std::string_view)> is_session_id;
};

// The archive writer failed; the text is its own.
struct BundleError {
  std::string message;
};

// True when the line may go into the archive: it holds none of the words that mark a credential,
// compared with ASCII letters folded to lower case (other letters keep their case), none of the
// secret values and nothing shaped as a window cookie's value ("<issued>.<nonce>.<mac>").
bool clean_line(std::string_view line, const Secrets& secrets = {});

// The kept text of one log's tail: decoded as UTF-8 (invalid bytes become U+FFFD), split at "\n"
// (a "\r" before it goes too), the clean lines each followed by "\n".
std::string clean_text(std::string_view tail, const Secrets& secrets = {});

// Blocking: reads the files and builds the archive.
std::expected<std::string, BundleError> bundle(const std::vector<std::filesystem::path>& folders,
                                               const Secrets& secrets = {});

}  // namespace q7::localapi::support

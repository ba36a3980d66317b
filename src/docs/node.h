// The documents' small node client. JSON answers (capabilities, me, details, trees) are fetched
// through the shared HTTP client and the last good answer of each key is kept on disk per account,
// then served whenever the node cannot be asked or does not answer well. Content downloads are not
// cached; they end when the node stalls longer than the stall limit, never on a total time.
#pragma once
#include "kernel/bearer.h"
#include "kernel/contracts.h"
#include "kernel/json.h"
#include "kernel/task.h"

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace q7::docs::node {

// The node's details of an attachment as far as the documents need them; every field optional.
struct AttachmentMeta {
  std::optional<std::string> file_name;           // "fileName"
  std::optional<std::string> original_file_name;  // "originalFileName"
  std::optional<std::string> name;                // "name"
  std::optional<std::int64_t> version;            // "version"
  std::optional<std::string> content_type;        // "contentType"
  std::optional<std::uint64_t> file_size;         // "fileSize"
  friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};
// From an object (absent or null members empty, others ignored, a wrong type unreadable) or from an
// array of the fields in that order (missing trailing ones empty, surplus ones unreadable). An object
// that names a member twice is unreadable too: read it from text with `meta_from_text`.
std::optional<AttachmentMeta> meta_from_json(const kernel::json::Json& value);
std::optional<AttachmentMeta> meta_from_text(std::string_view text);

struct Fetched {
  std::string bytes;
  std::optional<std::int64_t> version;
  std::optional<std::string> content_type;
};
struct NotFound {};
struct Gone {};
struct Failed {};
using ContentOutcome = std::variant<Fetched, NotFound, Gone, Failed>;

// A content written to a file.
struct Saved {
  std::optional<std::int64_t> version;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
};
using DownloadOutcome = std::variant<Saved, NotFound, Gone, Failed>;

// A content whose body is still on its way; each piece bounded by the stall limit.
struct Opened {
  std::optional<std::int64_t> version;
  std::optional<std::string> content_type;
  kernel::BodyStreamPtr body;
};
using OpenOutcome = std::variant<Opened, NotFound, Gone, Failed>;

// A body sent to the node: the node's answer, or why it did not come.
struct Forwarded {
  std::uint16_t status = 0;
  std::string body;
};
enum class ForwardFailure {
  TooLarge,  // the body ran past the limit
  Broken,    // the caller's body broke off before its declared length or final chunk
  Failed     // the node could not be reached or did not answer
};
using ForwardOutcome = std::expected<Forwarded, ForwardFailure>;

// The folder name of an account scope: ASCII letters, digits, "-" and "." stay, every other
// character (whatever its length in bytes) becomes one "_".
std::string scope_dir(std::string_view scope);
// The name of a cache file (without ".json") or of an account's cache folder: the text made readable
// as by `scope_dir` and cut to 64 characters, "-", then the SHA-256 of the whole text in hex. Two
// texts never share a name, whatever characters they differ in.
std::string cache_name(std::string_view text);
// The stall limit of content downloads from Q7_READ_TIMEOUT_MS: an optional "+" and decimal digits
// fitting 64 bits, in milliseconds; anything else 20 s. "0" is no limit, as for the shared client's
// own read limit: a limit of nothing would end every download before its first byte.
std::chrono::milliseconds stall_limit();
// The same rule for a given value (none: unset).
std::chrono::milliseconds stall_limit_of(std::optional<std::string_view> text);
// The version of "X-Ostrel-Attachment-Version": printable ASCII or tabs, and as a whole a decimal
// signed 64-bit integer with an optional sign.
std::optional<std::int64_t> version_header(std::optional<std::string_view> value);

class Node {
 public:
  Node(std::filesystem::path cache_dir, kernel::Http http)
      : cache_dir_(std::move(cache_dir)), http_(std::move(http)) {}

  // A request with the background node headers and the 20 s total limit.
  kernel::ClientRequest request(std::string method, std::string url) const;

  std::filesystem::path cache_path(const std::optional<std::string>& scope, std::string_view key) const;
  std::optional<kernel::json::Json> cached_json(const std::optional<std::string>& scope,
                                                std::string_view key) const;
  // Failures are only logged.
  void remember_json(const std::optional<std::string>& scope, std::string_view key,
                     const kernel::json::Json& value) const;

  // The node's answer of GET {server}{path} when a server is known, the node is online and answers
  // 2xx with JSON (then also kept under the key); the cached answer otherwise. The token goes only to
  // the node it belongs to.
  kernel::Task<std::optional<kernel::json::Json>> json(std::optional<std::string> server,
                                                       std::optional<kernel::Bearer> bearer, bool online,
                                                       std::optional<std::string> scope, std::string path,
                                                       std::string key) const;
  // GET {server}/v1/attachments/{id}/content, read whole; each wait bounded by the stall limit.
  kernel::Task<ContentOutcome> content(std::string server, std::optional<kernel::Bearer> bearer,
                                       std::string attachment_id) const;

  // The same download written to `dest` through a temporary sibling and a durable rename; the file is
  // in place only when the whole content arrived: as long as the answer declared, as long as `meta`
  // says when it describes the version that came (or no version came), and never empty unless the
  // node said the file is empty. Anything else is Failed.
  kernel::Task<DownloadOutcome> download(std::string server, std::optional<kernel::Bearer> bearer,
                                         std::string attachment_id, std::filesystem::path dest,
                                         AttachmentMeta meta = {}) const;
  // The same download handed on as a stream once its head arrived.
  kernel::Task<OpenOutcome> open_content(std::string server, std::optional<kernel::Bearer> bearer,
                                         std::string attachment_id) const;
  // POST {server}{path} with `body` streamed as it arrives (at most `limit` bytes, the transfer
  // cancelled beyond; a body that breaks off cancels it too), ended only by a stall of the client's
  // read limit; the node's answer is read whole. `content_type` is passed on unchanged.
  kernel::Task<ForwardOutcome> post_stream(std::string server, std::optional<kernel::Bearer> bearer, std::string path,
                                           std::optional<std::string> content_type, kernel::BodyStreamPtr body,
                                           std::uint64_t limit) const;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  std::filesystem::path cache_dir_;
  kernel::Http http_;
};

// The bearer's token when it belongs to `server` (trailing "/" ignored, ASCII case ignored).
std::optional<std::string> token_for(const std::optional<kernel::Bearer>& bearer, std::string_view server);
// Address texts the same but for trailing "/" and ASCII case.
bool same_server(std::string_view a, std::string_view b);

}  // namespace q7::docs::node

// The content store of the documents: the ten operations on the local content of attachments
// (implemented over one account's local store, by the placeholder here while none is attached, and by
// the program's late-bound store that hands each call to one of them), and the records that cross it:
// conflicts, the user's choice and its outcome.
#pragma once
#include "kernel/json.h"
#include "kernel/task.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::docs::content_store {

// One open conflict of an attachment, as the conflict list shows it.
struct Conflict {
  std::string attachment_id;  // lower-case hyphenated UUID
  std::string display_name;
  std::optional<std::int64_t> server_version;
  std::optional<std::uint64_t> local_copy_size;
  std::string detected_at;  // RFC 3339, "" when the time cannot be written
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
// {"attachmentId", "displayName", "serverVersion", "localCopySize", "detectedAt"} in that order.
nlohmann::ordered_json conflict_json(const Conflict& c);

// The user's choice, in this order.
enum class ConflictAction {
  Overwrite,  // the local version over the node's
  Copy,       // both, one of them as a copy
  Server,     // the node's version
};
// "Overwrite", "Copy", "Server".
std::string_view action_name(ConflictAction a);

// What a resolution made: a copy's id and name, both only when it made one.
struct Resolved {
  std::optional<std::string> copy_attachment_id;
  std::optional<std::string> copy_name;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct ContentError {
  enum class Kind { Gone, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // for Failed
  // "конфликта уже нет" for Gone, else the text.
  std::string what() const;
  static ContentError gone() { return {Kind::Gone, {}}; }
  static ContentError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// Queued operation id, or the refusal's text.
using SaveResult = std::expected<std::string, std::string>;
// A file's SHA-256 (64 lower-case hex digits) and length, taken while the file was written.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
// The new attachment's id (lower-case hyphenated).
using CreateResult = std::expected<std::string, ContentError>;
using ResolveResult = std::expected<Resolved, ContentError>;
// The open conflicts, or why they could not be read: a failed read is never an empty list, which
// would tell the user there is no conflict while one waits.
using ConflictsResult = std::expected<std::vector<Conflict>, ContentError>;

// Attachment ids are lower-case hyphenated UUID texts. The six reads answer at once; the four
// asynchronous operations never block the calling thread.
class ContentStore {
 public:
  virtual ~ContentStore() = default;
  // The local copy of the content, when it is on disk now.
  virtual std::optional<std::filesystem::path> content_path(std::string_view id) = 0;
  // The same for a save to be compared with the copy it replaces: not a use of the copy, so a store
  // that records uses need not record (and wait for) one. By default, `content_path`.
  virtual std::optional<std::filesystem::path> replaced_copy(std::string_view id) { return content_path(id); }
  // The attachment's own file name as the local store knows it (not cleaned).
  virtual std::optional<std::string> file_name(std::string_view id) = 0;
  // Details in the node's JSON shape, built from the local record.
  virtual std::optional<kernel::json::Json> details(std::string_view id) = 0;
  // None: the local store does not know the attachment.
  virtual std::optional<bool> on_server(std::string_view id) = 0;
  virtual std::optional<std::int64_t> content_version(std::string_view id) = 0;
  virtual std::optional<std::int64_t> entity_version(std::string_view id) = 0;
  // Queues the file as the attachment's new content; the file may go once this has finished.
  virtual kernel::Task<SaveResult> save_content(std::string id, std::filesystem::path file,
                                                std::optional<std::int64_t> base) = 0;
  // The same for a flushed file hashed while it was written: a store that keeps files by their hash
  // takes it as it is, without reading it again. By default, `save_content`.
  virtual kernel::Task<SaveResult> save_hashed(std::string id, std::filesystem::path file,
                                               std::optional<std::int64_t> base, FileDigest digest);
  virtual kernel::Task<CreateResult> create_file(std::string parent_id, std::string parent_type,
                                                 std::string file_name, std::filesystem::path file) = 0;
  // Open conflicts of attachments, oldest first; `Failed` when the store could not be read.
  virtual kernel::Task<ConflictsResult> conflicts() = 0;
  virtual kernel::Task<ResolveResult> resolve_conflict(std::string id, ConflictAction action) = 0;
};

// Answers while no account store is attached: every read none, writes refused with
// "очередь Диска ещё не подключена", no conflicts, every resolution Gone. Never waits.
class NoQueue final : public ContentStore {
 public:
  std::optional<std::filesystem::path> content_path(std::string_view) override { return std::nullopt; }
  std::optional<std::string> file_name(std::string_view) override { return std::nullopt; }
  std::optional<kernel::json::Json> details(std::string_view) override { return std::nullopt; }
  std::optional<bool> on_server(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> content_version(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> entity_version(std::string_view) override { return std::nullopt; }
  kernel::Task<SaveResult> save_content(std::string, std::filesystem::path,
                                        std::optional<std::int64_t>) override;
  kernel::Task<CreateResult> create_file(std::string, std::string, std::string,
                                         std::filesystem::path) override;
  kernel::Task<ConflictsResult> conflicts() override;
  kernel::Task<ResolveResult> resolve_conflict(std::string, ConflictAction) override;
};

}  // namespace q7::docs::content_store

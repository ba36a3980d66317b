/*
 * Gives the content store the parts that need no storage: the JSON of a conflict, the word for
 * each choice, the text of an error, the fallback for a hashed save, and the placeholder's
 * asynchronous answers. The placeholder's tasks finish without awaiting anything.
 */
#include "docs/content_store.h"

#include "docs/constants.h"

namespace q7::docs::content_store {

nlohmann::ordered_json conflict_json(const Conflict& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["attachmentId"] = c.attachment_id;
  o["displayName"] = c.display_name;
  // An absent version or size is written as null, not left out, so a reader finds the same five
  // keys in each conflict.
  o["serverVersion"] =
      c.server_version ? nlohmann::ordered_json(*c.server_version) : nlohmann::ordered_json();
  o["localCopySize"] =
      c.local_copy_size ? nlohmann::ordered_json(*c.local_copy_size) : nlohmann::ordered_json();
  o["detectedAt"] = c.detected_at;
  return o;
}

std::string_view action_name(ConflictAction a) {
  switch (a) {
    case ConflictAction::Overwrite:
      return "Overwrite";
    case ConflictAction::Copy:
      return "Copy";
    case ConflictAction::Server:
      // Server leaves the switch and shares the final return, which also covers a value outside
      // the enum.
      break;
  }
  return "Server";
}

std::string ContentError::what() const {
  return kind == Kind::Gone ? std::string("конфликта уже нет") : text;
}

// The digest is dropped here. A store that does not override this ends in its own save_content
// through the virtual call, so it still works, only without the benefit of the ready hash.
kernel::Task<SaveResult> ContentStore::save_hashed(std::string id, std::filesystem::path file,
                                                   std::optional<std::int64_t> base, FileDigest) {
  co_return co_await save_content(std::move(id), std::move(file), base);
}

kernel::Task<SaveResult> NoQueue::save_content(std::string, std::filesystem::path,
                                               std::optional<std::int64_t>) {
  co_return std::unexpected(std::string(kNoQueueText));
}

kernel::Task<CreateResult> NoQueue::create_file(std::string, std::string, std::string,
                                                std::filesystem::path) {
  co_return std::unexpected(ContentError::failed(std::string(kNoQueueText)));
}

kernel::Task<ConflictsResult> NoQueue::conflicts() {
  co_return std::vector<Conflict>{};
}

kernel::Task<ResolveResult> NoQueue::resolve_conflict(std::string, ConflictAction) {
  // Gone rather than Failed, in line with the empty conflict list: there is nothing to resolve.
  co_return std::unexpected(ContentError::gone());
}

}  // namespace q7::docs::content_store

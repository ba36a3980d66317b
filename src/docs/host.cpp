/*
 * Turns conflicts, their actions and errors into JSON and text, and supplies a save that takes a
 * digest.
 */
#include "docs/host.h"

namespace q7::docs::host {

nlohmann::ordered_json conflict_json(const Conflict& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["attachmentId"] = c.attachment_id;
  o["displayName"] = c.display_name;
  // A default-built value is JSON null, so the key stays present.
  o["serverVersion"] = c.server_version ? nlohmann::ordered_json(*c.server_version) : nlohmann::ordered_json();
  o["localCopySize"] = c.local_copy_size ? nlohmann::ordered_json(*c.local_copy_size) : nlohmann::ordered_json();
  o["detectedAt"] = c.detected_at;
  return o;
}

std::string_view action_name(ConflictAction a) {
  switch (a) {
    case ConflictAction::Overwrite:
      return "Overwrite";
    case ConflictAction::Copy:
      return "Copy";
    // Leaves the switch for the shared return, which also covers values outside the enumerators.
    case ConflictAction::Server:
      break;
  }
  return "Server";
}

// `text` is ignored for `Gone`.
std::string HostError::what() const { return kind == Kind::Gone ? std::string("конфликта уже нет") : text; }

}  // namespace q7::docs::host

namespace q7::docs::host {

// The digest goes unused; the work is that of `save_content`.
kernel::Task<SaveResult> ContentOps::save_hashed(std::string id, std::filesystem::path file,
                                                 std::optional<std::int64_t> base, FileDigest) {
  co_return co_await save_content(std::move(id), std::move(file), base);
}

}  // namespace q7::docs::host

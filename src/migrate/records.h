// What the migration reads from the earlier product and hands over: its queued operations, stored
// accounts, attachment files and the snapshot that gathers them.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace q7::migrate {

// One queued operation of the earlier product, as stored (nothing trimmed).
struct LegacyOp {
  std::string id;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> operation;
  std::optional<std::string> data;
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  bool local_only = false;
  // Why the operation cannot be handed over at all (a cell of the wrong kind, a payload over the
  // limit, an operation the store does not know); set, it goes to read-only-ops.json with it.
  std::optional<std::string> refused;
  friend bool operator==(const LegacyOp&, const LegacyOp&) = default;
};

// The record written into read-only-ops.json: its fields in their own order, absent ones as null,
// then "reason" for a refused operation.
nlohmann::ordered_json to_json(const LegacyOp& op);

// One account the earlier product kept signed in.
struct LegacyAccount {
  std::string server_url;
  std::string login;
  std::optional<std::string> user_id;
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
  // The node's "/v1/me" answer rebuilt from the stored profile; `workspaces` is present with it.
  std::optional<kernel::json::Json> profile;
  kernel::json::Json workspaces = kernel::json::Json::array();
  bool authenticated = false;
  friend bool operator==(const LegacyAccount&, const LegacyAccount&) = default;
};

enum class LegacyFileRole { PendingUpload = 0, CachedCopy = 1 };

// One attachment file, already copied into the migration folder.
struct LegacyFile {
  std::string attachment_id;
  std::string server_url;
  std::string file_name;
  std::filesystem::path path;
  std::optional<std::string> version;
  std::optional<std::string> workspace_id;
  std::uint64_t size = 0;
  LegacyFileRole role = LegacyFileRole::PendingUpload;
  friend bool operator==(const LegacyFile&, const LegacyFile&) = default;
};

// An attachment whose file was nowhere to be found; `tried` in the order tried.
struct MissingFile {
  std::string attachment_id;
  std::vector<std::filesystem::path> tried;
  friend bool operator==(const MissingFile&, const MissingFile&) = default;
};

struct Snapshot {
  std::vector<LegacyAccount> accounts;  // one per stored server address
  std::vector<LegacyOp> ops;            // to hand over, in queue order
  std::vector<LegacyFile> files;
  std::vector<MissingFile> missing;
  std::vector<LegacyOp> read_only_ops;      // of users not signed in there with a token
  std::vector<LegacyFile> read_only_files;  // pending uploads of servers without an owner there
  std::optional<std::string> device_id;
  std::uint64_t local_only_skipped = 0;
  std::uint64_t unqueued_edits = 0;
};

}  // namespace q7::migrate

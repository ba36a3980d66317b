// The earlier product's cache of a server's data ("server.sqlite") copied once into a fresh account's
// store when it belongs to that account's user and server, so the user sees the workspaces at once.
// The entities are kept as taken over: the node's first full snapshot drops those it does not have.
// The report stored under the store's meta key is the mark that the copy is done. Everything blocks.
#pragma once
#include "migrate/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace q7::sync::disk {
class Disk;
}

namespace q7::migrate::node_copy {

struct NodeCopyReport {
  std::string finished_at;
  std::uint64_t entities = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t details = 0;
  std::uint64_t files = 0;
  std::uint64_t missing_files = 0;
  friend bool operator==(const NodeCopyReport&, const NodeCopyReport&) = default;
};

// Why the copy did not run.
enum class NodeCopySkip { NoServerDb, AlreadyDone, DiskSynced, NotThisAccount };
std::string_view skip_name(NodeCopySkip skip);

using NodeCopyOutcome = std::variant<NodeCopyReport, NodeCopySkip>;

Result<NodeCopyOutcome> import_node_copy(const std::filesystem::path& legacy_root,
                                         const std::filesystem::path& migration_dir,
                                         const ::q7::sync::disk::Disk& disk, std::string_view server_url,
                                         std::string_view user_id);

// The report as stored: compact JSON, keys in a fixed order.
std::string report_text(const NodeCopyReport& report);

}  // namespace q7::migrate::node_copy

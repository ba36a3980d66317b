// Putting queued work into one account's local store: the earlier product's operations and files
// (`sync_import`), and the unsent queue of one store moved into another store of the same user
// (`move_queue`, used for the staging store "_perenos" and for queues left under an earlier server
// address). Both can be repeated after an interruption: the store takes an operation
// id once.
#pragma once
#include "migrate/records.h"
#include "sync/disk/disk.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::migrate::sync_import {

// What the store accepted: operations (found already queued included) and files.
struct Accepted {
  std::uint64_t ops = 0;
  std::uint64_t files = 0;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// The base version an operation was made on: none for a creation, version - 1 (at least 0) for an
// update or deletion, the version unchanged otherwise.
std::optional<std::int64_t> legacy_base_version(std::optional<std::string_view> operation,
                                                std::optional<std::int64_t> version);
sync::disk::LegacyOp to_sync_op(const LegacyOp& op);
// Why the store would refuse the operation, which would fail the whole import: no operation text,
// or one that is not an operation kind once in upper case. None for an operation it takes.
std::optional<std::string> unusable(const LegacyOp& op);
sync::disk::LegacyFile to_sync_file(const LegacyFile& file);

// Imports into `disk`; with exactly one author the store must not belong to anyone else, and a store
// that records no owner yet is marked as that author's. A refusal of the owner check is the text
// "FOREIGN_OWNER: " and the store's message.
std::expected<Accepted, std::string> sync_import(const sync::disk::Disk& disk,
                                                 const std::vector<LegacyOp>& ops,
                                                 const std::vector<LegacyFile>& files);

// Moves the pending and failed operations (a queued content with its file) and the downloaded
// contents of `from` into `to`, refused when `to` belongs to another user than `owner`. Only reads
// `from`.
std::expected<Accepted, std::string> move_queue(const sync::disk::Disk& from, const sync::disk::Disk& to,
                                                std::string_view owner);

}  // namespace q7::migrate::sync_import

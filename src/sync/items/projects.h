// Projects and dictionary entries of an account without a node. A new project is recorded as the node
// would have made it, with a four-letter key unique among its workspace's projects (Cyrillic names
// transliterated), its detail and four empty dictionaries; a batch of item statuses, task types or
// sprint priorities creates and changes the entries of one parent. Each request is written in one
// transaction, or not at all, so a request that fails can be sent again without recording anything
// twice.
//
// Blocking (the write dispatcher runs on the blocking pool).
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::items {

// The key stem of a project name: its ASCII letters upper-cased and its Cyrillic letters in Latin
// ones, every other character dropped; the first four, padded with "X" to exactly four.
std::string project_key_base(std::string_view name);

// The stem, else the stem followed by the first of 2 to 999 that makes it unused among the keys of the
// live projects of the workspace (of every workspace without one), compared in upper case; the stem
// itself when all are used. The store's error when the projects or their details cannot be read.
store::Result<std::string> unique_project_key(const store::Reader& store, std::string_view stem,
                                              std::optional<std::string_view> workspace_id);

// POST /v1/project: the new project's short record with "offline" true. `now_ms` is the request's one
// reading of the wall clock. A repeated client operation id answers the earlier project.
store::Result<kernel::HttpResponse> create_project(disk::Disk& disk, const kernel::Headers& headers,
                                                   std::string_view body, std::int64_t now_ms);

// POST /v1/{kind}/batch?parentId=…&parentType=… with a JSON array of entries of that parent's item
// statuses ("item-statuses"), task types ("task-types") or sprint priorities (any other kind). Entries
// with an "id" change that entry, the others are created; the answer lists every entry in request
// order. Every id is checked before anything is written, and the whole batch is one transaction.
store::Result<kernel::HttpResponse> dict_batch(disk::Disk& disk, std::string_view kind, const kernel::Target& target,
                                               std::string_view body, std::int64_t now_ms);

}  // namespace q7::sync::items

// Comment threads and attachment lists answered from the local copy, where the copy is the whole truth
// about the item (an account without a node, or an item whose creation the node has not accepted
// yet), and the comments whose creation the node has not accepted, which the thread marks and node
// answers are amended with. A thread is read level by level under its parent, never by listing every
// comment of the account.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/target.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::items {

// GET /v1/comments/tree2?parentId&limit&page: one page of the parent's top-level comments, oldest
// first, each with eight levels of replies below it. None where the copy is not the whole truth (the
// caller's fallbacks answer then); a store that cannot be read is the answer's error.
std::optional<store::Result<kernel::HttpResponse>> comments_tree(disk::Disk& disk, const kernel::Target& target);

// GET /v1/attachments/by-parent?parentId: the parent's live attachments by name. None when there are
// none and the copy is not the whole truth about the parent; a store that cannot be read is the
// answer's error.
std::optional<store::Result<kernel::HttpResponse>> attachments_by_parent(disk::Disk& disk,
                                                                         const kernel::Target& target);

// Live comments whose creation the node has not accepted, oldest first by creation time (equal times
// in the order they were queued).
store::Result<std::vector<store::Entity>> pending_comments(disk::Disk& disk);

// The account works without a node, or the item's creation is still pending or on its way.
store::Result<bool> parent_is_local(disk::Disk& disk, std::string_view item_id);

// The sort key of a comment: its "createdAt" as time text; empty when absent or not a time.
std::string created_key(const kernel::json::Json& data);

// A positive unsigned decimal parameter ("+" allowed in front); none for anything else, 0 included.
std::optional<std::uint64_t> positive_u64(std::string_view text);

}  // namespace q7::sync::items

// Comments written while the node is away: a new comment is stored as the node would have recorded it
// and queued as its creation; a change to a comment the node has never seen changes the stored record
// and folds into that creation (a deletion leaves no trace); a change to any other comment is queued as
// the interface's own request for the node, and only the answer shows it. Also the shape every local
// answer gives a comment and the scan that finds the users a comment mentions.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <string_view>

namespace q7::sync::items {

// POST /v1/comments.
store::Result<kernel::HttpResponse> comment_create(disk::Disk& disk, const kernel::Headers& headers,
                                                   std::string_view body);

// PUT /v1/comments/{id} (an edit), PUT /v1/comments/{id}/accept or /reject, DELETE /v1/comments/{id}.
store::Result<kernel::HttpResponse> comment_write(disk::Disk& disk, std::string_view id, std::string_view method,
                                                  const kernel::Target& target, std::string_view body);

// The comment as local answers show it: its data with its dates as text, "reactions", "attachments"
// and "children" always arrays, and "offline" true.
kernel::json::Json comment_view(const store::Entity& entity);

// The users a comment mentions, as [{"userId"}]: a given non-empty array as it is, else the ids of
// the mention elements of the HTML text, in order of first appearance, without repeats.
kernel::json::Json comment_mentions(const kernel::json::Json* given, std::string_view text);

// Status 204 without a body, marked as a local answer.
kernel::HttpResponse local_no_content();

}  // namespace q7::sync::items

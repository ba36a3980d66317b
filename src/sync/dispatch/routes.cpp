/*
 * Turns the method and path of a request into a row of the offline read or write table, without
 * touching any stored data. `match_read` and `match_write` check the method, split the path and
 * choose a helper by the number of segments; the digit in a helper's name counts the leading "v1",
 * which is not passed on. Inside a helper the first fitting line wins, so fixed words have to be
 * tested before a line that takes the same segment as an id. The `local_only` mark is merely
 * recorded here, and the caller has to act on it.
 */
#include "sync/dispatch/routes.h"

#include "kernel/text.h"
#include "kernel/uuid.h"
#include "sync/items/readers.h"

#include <initializer_list>

namespace q7::sync::dispatch {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool is_uuid(std::string_view s) {
  return kernel::parse_uuid(s).has_value();
}

// Copies the views into strings, so a match does not depend on the request's URI staying alive.
ReadMatch read(ReadRoute route, std::string_view id = {}, std::string_view word = {}) {
  return ReadMatch{route, std::string(id), std::string(word)};
}

WriteMatch write(WriteRoute route, std::string_view entity_type = {}, std::string_view id = {},
                 std::string_view word = {}, bool local_only = false) {
  return WriteMatch{route, std::string(entity_type), std::string(id), std::string(word), local_only};
}

// For rows meant only for an account without a node. The match is returned for any account, with
// `local_only` set.
WriteMatch local_write(WriteRoute route, std::string_view entity_type = {}, std::string_view id = {},
                       std::string_view word = {}) {
  return write(route, entity_type, id, word, true);
}

// Here `a` is the segment after "v1" and `b` the last one. An empty last segment is still an id:
// "/v1/folders/" gives the Folder row with an empty id.
std::optional<ReadMatch> read3(std::string_view a, std::string_view b) {
  if (a == "disk" && b == "search") return read(ReadRoute::Search);
  // "search" and "ui" fit no later line either, so those two page paths get no row.
  if (a == "pages" && b != "search" && b != "ui") return read(ReadRoute::PageDetail, b);
  if (a == "access" && b == "roles") return read(ReadRoute::AccessRoles);
  // Has to stand before the next line, which would take "search" as a folder id.
  if (a == "folders" && b == "search") return read(ReadRoute::Search);
  if (a == "folders") return read(ReadRoute::Folder, b);
  if (a == "comments" && b == "tree2") return read(ReadRoute::CommentsTree);
  if (a == "disk-guard" && b == "incidents") return read(ReadRoute::DiskGuardIncidents);
  // Tested ahead of the id line, or "by-parent" would be looked up as an attachment.
  if (a == "attachments" && b == "by-parent") return read(ReadRoute::AttachmentsByParent);
  if (a == "attachments") return read(ReadRoute::AttachmentFile, b);
  // The four dictionaries share one row, so the kind travels in `word` and the id stays empty.
  if (one_of(a, {"task-tags", "task-types", "item-statuses", "sprint-priorities"}) && b == "by-parent") {
    return read(ReadRoute::ByParentDictionary, {}, a);
  }
  if (a == "forms" && is_uuid(b)) return read(ReadRoute::FormRead, b);
  // The listed words begin other project paths and must not be read as project ids; any other
  // segment is accepted without a check of its form.
  if (a == "project" && !one_of(b, {"sprint", "task", "save", "milestone", "dashboard", "migration"})) {
    return read(ReadRoute::ProjectDetail, b);
  }
  return std::nullopt;
}

// The position of the id varies by row: it is `c` after a fixed second word, as in
// "/v1/items/tree/7", and `b` before a fixed last word, as in "/v1/folders/7/contents".
std::optional<ReadMatch> read4(std::string_view a, std::string_view b, std::string_view c) {
  if (a == "items" && b == "tree") return read(ReadRoute::ItemsTree, c);
  if (a == "pages" && b == "workspace") return read(ReadRoute::WorkspacePages, c);
  if (a == "pages" && c == "meeting-model") return read(ReadRoute::MeetingModel, b);
  // The same route as the plain form read; `word` tells which part of the form is wanted.
  if (a == "forms" && is_uuid(b) && one_of(c, {"uiConfig", "editorConfig"})) return read(ReadRoute::FormRead, b, c);
  if (a == "folders" && c == "contents") return read(ReadRoute::FolderContents, b);
  // Every task path is settled in this block, in order: the fixed "by-key", a key as sent, a key
  // after decoding, the words that are no ids, and last a plain id.
  if (a == "project" && b == "task") {
    if (c == "by-key") return read(ReadRoute::TaskByKeyQuery);
    if (items::is_task_key(c)) return read(ReadRoute::TaskByKeyPath, c);
    // The interface sends a key of non-ASCII letters percent-encoded; its lookup takes the key itself.
    if (c.find('%') != std::string_view::npos) {
      // Plus::Keep leaves "+" as it is, since the rule that turns it into a space belongs to
      // queries and not to paths. "%D0%90-12" is tried as "А-12"; if the decoded text is no key,
      // the segment goes on below undecoded.
      std::string key = kernel::text::percent_decode(c, kernel::text::Plus::Keep);
      if (items::is_task_key(key)) return read(ReadRoute::TaskByKeyPath, key);
    }
    if (one_of(c, {"list", "bulk"})) return std::nullopt;
    return read(ReadRoute::TaskDetail, c);
  }
  if (a == "favorites" && b == "workspace") return read(ReadRoute::Favorites, c);
  // Shares its row with "/v1/attachments/{id}", so both paths lead to the same handler with the
  // same id.
  if (a == "attachments" && c == "content") return read(ReadRoute::AttachmentFile, b);
  return std::nullopt;
}

std::optional<WriteMatch> write2(std::string_view m, std::string_view a) {
  if (m != "POST") return std::nullopt;
  if (a == "flow") return local_write(WriteRoute::CreateFlow);
  if (a == "forms") return write(WriteRoute::CreateForm);
  if (a == "folders") return write(WriteRoute::CreateFolder);
  if (a == "project") return local_write(WriteRoute::CreateProject);
  if (a == "task-tags") return local_write(WriteRoute::CreateTag);
  if (a == "attachments") return write(WriteRoute::Upload);
  if (a == "comments") return write(WriteRoute::CommentCreate);
  if (a == "favorites") return local_write(WriteRoute::FavoriteAdd);
  if (a == "search") return write(WriteRoute::Search);
  return std::nullopt;
}

std::optional<WriteMatch> write3(std::string_view m, std::string_view a, std::string_view b) {
  const bool put_patch = m == "PUT" || m == "PATCH";
  // This branch always returns, and `match_write` lets only four methods through, so the lines
  // below see just PUT, PATCH and DELETE.
  if (m == "POST") {
    if (a == "forms" && b == "ui") return write(WriteRoute::CreateForm);
    if (a == "pages" && b == "ui") return write(WriteRoute::CreatePage);
    if (a == "project" && b == "task") return write(WriteRoute::CreateTask);
    // Tags are missing here on purpose of the table: they are created singly through
    // "/v1/task-tags", although they share the by-parent read row with these kinds.
    if (one_of(a, {"task-types", "sprint-priorities", "item-statuses"}) && b == "batch") {
      return local_write(WriteRoute::DictBatch, {}, {}, a);
    }
    return std::nullopt;
  }
  if (put_patch && a == "attachments") return write(WriteRoute::Update, "ATTACHMENT", b);
  if (put_patch && a == "folders") return write(WriteRoute::Update, "FOLDER", b);
  if (m == "DELETE" && a == "attachments") return write(WriteRoute::Delete, "ATTACHMENT", b);
  if (m == "DELETE" && a == "folders") return write(WriteRoute::Delete, "FOLDER", b);
  if (put_patch && a == "pages" && b != "ui") return write(WriteRoute::Replay, "PAGE", b);
  if (m == "DELETE" && a == "pages") return write(WriteRoute::Replay, "PAGE", b);
  // No method is tested, so PUT, PATCH and DELETE of a form with a UUID all take this row.
  if (a == "forms" && is_uuid(b)) return write(WriteRoute::Replay, "FORM", b);
  if ((m == "PATCH" || m == "DELETE") && a == "flow") return local_write(WriteRoute::Replay, "FLOW", b);
  // A PUT to "/v1/comments/restore" gets no row, because "restore" would otherwise pass for a
  // comment id.
  if (m == "PUT" && a == "comments" && b != "restore") return write(WriteRoute::CommentWrite, {}, b);
  if (m == "DELETE" && a == "comments") return write(WriteRoute::CommentWrite, {}, b);
  if (m == "DELETE" && a == "favorites") return local_write(WriteRoute::FavoriteRemove, {}, b);
  return std::nullopt;
}

std::optional<WriteMatch> write4(std::string_view m, std::string_view a, std::string_view b, std::string_view c) {
  if (m == "POST") {
    if (a == "attachments" && c == "duplicate") return write(WriteRoute::AttachmentDuplicate, {}, b);
    if (a == "attachments" && c == "restore") return write(WriteRoute::Restore, {}, b);
    if (a == "project" && b == "save" && c == "sprint") return local_write(WriteRoute::CreateSprint);
    if (a == "project" && b == "dashboard" && c == "statistics") return write(WriteRoute::DashboardStatistics);
    return std::nullopt;
  }
  // Takes PUT, PATCH and DELETE alike. The segment is passed on as sent, with none of the key
  // recognition that `read4` does.
  if (a == "project" && b == "task" && !one_of(c, {"bulk", "list"})) {
    return write(WriteRoute::Replay, "PROJECTTASK", c);
  }
  // The match carries only the comment id, so accept, reject and a plain edit look the same in it;
  // the difference remains in the method and URI.
  if (m == "PUT" && a == "comments" && one_of(c, {"accept", "reject"})) {
    return write(WriteRoute::CommentWrite, {}, b);
  }
  if (m == "PATCH" && a == "attachments" && c == "move") return write(WriteRoute::AttachmentMove, {}, b);
  if (m == "PATCH" && a == "attachments" && c == "rename") return write(WriteRoute::AttachmentRename, {}, b);
  // The same row as an edit of the page itself; the match does not show that a draft was meant.
  if (m == "PATCH" && a == "pages" && c == "draftContent") return write(WriteRoute::Replay, "PAGE", b);
  if (m == "PATCH" && a == "flow" && c == "graph") return local_write(WriteRoute::Replay, "FLOW", b);
  if (m == "DELETE" && a == "workspaces" && b == "items") return write(WriteRoute::WorkspaceItemDelete, {}, c);
  return std::nullopt;
}

std::optional<WriteMatch> write5(std::string_view m, std::string_view a, std::string_view b, std::string_view c,
                                 std::string_view d) {
  // A POST that only asks for a list, and therefore also named in `is_read_answer`.
  if (m == "POST" && a == "project" && b == "task" && c == "list" && d == "smart") return write(WriteRoute::TaskList);
  if (m == "POST" && a == "project" && b == "task" && c == "bulk" && one_of(d, {"update", "delete"})) {
    return write(WriteRoute::TaskBulk, {}, {}, d);
  }
  // The id is the fourth segment here, while the POST restore of an attachment has it third; both
  // end in the same row.
  if (m == "PUT" && a == "workspaces" && b == "items" && d == "restore") return write(WriteRoute::Restore, {}, c);
  return std::nullopt;
}

}  // namespace

std::optional<ReadMatch> match_read(std::string_view method, std::string_view uri) {
  if (method != "GET") return std::nullopt;
  const auto s = path_segments(uri);
  // The size test comes first because the indexes below rely on it. Six segments pass it but match
  // no case and end in the default.
  if (s.size() < 3 || s.size() > 7 || s[0] != "v1") return std::nullopt;
  switch (s.size()) {
    case 3:
      return read3(s[1], s[2]);
    case 4:
      return read4(s[1], s[2], s[3]);
    case 5:
      // One segment more than the ItemsTree path: "/v1/items/tree/7/path" gives ItemPath with id
      // 7.
      if (s[1] == "items" && s[2] == "tree" && s[4] == "path") return read(ReadRoute::ItemPath, s[3]);
      return std::nullopt;
    case 7:
      if (s[1] == "workspaces" && s[2] == "items" && s[3] == "hierarchy" && s[4] == "tree" && s[5] == "multiple") {
        return read(ReadRoute::Hierarchy, s[6]);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<WriteMatch> match_write(std::string_view method, std::string_view uri) {
  if (!one_of(method, {"POST", "PUT", "PATCH", "DELETE"})) return std::nullopt;
  const auto s = path_segments(uri);
  if (s.size() < 2 || s.size() > 5 || s[0] != "v1") return std::nullopt;
  switch (s.size()) {
    case 2:
      return write2(method, s[1]);
    case 3:
      return write3(method, s[1], s[2]);
    case 4:
      return write4(method, s[1], s[2], s[3]);
    // Only five segments can arrive here, since the range test above has refused every other
    // count.
    default:
      return write5(method, s[1], s[2], s[3], s[4]);
  }
}

// The list is kept by hand: a new POST row that only reads has to be added here, or it will be
// treated as a write.
bool is_read_answer(WriteRoute route) {
  return route == WriteRoute::Search || route == WriteRoute::DashboardStatistics || route == WriteRoute::TaskList;
}

}  // namespace q7::sync::dispatch

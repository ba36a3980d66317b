// The two route tables of the offline dispatchers: every row, and every request that must get nothing
// (methods, segment counts, empty segments, excluded words, UUID forms).
#include "sync/api/routes.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using api::ReadRoute;
using api::WriteRoute;

// The plain lower-case hyphenated form. The read table also accepts it in upper case, in braces,
// with the urn:uuid: prefix and as 32 bare hex digits; "not-a-uuid" stands for what a form id must
// not be.
constexpr std::string_view kUuid = "0e8ad3f1-7c4b-4d2a-9f10-aabbccddeeff";

// Several patterns can fit one path, so the rows also fix which wins.
// "/v1/pages/workspace/meeting-model" is WorkspacePages with that word as the id, not MeetingModel
// for a page called "workspace". "/v1/folders/search" is Search, not a folder with the id
// "search", whereas "/v1/pages/search" matches nothing, so a reserved word in one family says
// nothing about another.
TEST(OfflineRoutes, ReadTable) {
  // The upper-case twin shows that an id is handed back exactly as written: case, braces and
  // prefix survive the match, and a caller that needs one canonical form has to make it itself.
  const std::string uuid(kUuid), upper = "0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEEFF";
  const struct {
    // One extra leading slash, or none, is tolerated, but an empty segment further in
    // ("/v1//pages/x") or at the end ("/v1/pages/x/") matches nothing. Version and path words are
    // case-sensitive, and a query string has no part in the match.
    std::string uri;
    // In order: the route, the id and an extra word, the last two empty when the route has none.
    // Ids stay percent-encoded ("%41" is not turned into "A"), with one exception: a task key is
    // decoded, so the encoded Cyrillic row yields "ЗАДАЧА-3". "PRJ-12" is taken as a key, while
    // "1PRJ-12", which starts with a digit, and "%74%31" go to TaskDetail as plain ids.
    std::optional<api::ReadMatch> want;
  } cases[] = {
      {"/v1/disk/search?q=x", api::ReadMatch{ReadRoute::Search, "", ""}},
      {"/v1/pages/ABC", api::ReadMatch{ReadRoute::PageDetail, "ABC", ""}},
      {"/v1/pages/search", std::nullopt},
      {"/v1/pages/ui", std::nullopt},
      {"/v1/access/roles", api::ReadMatch{ReadRoute::AccessRoles, "", ""}},
      {"/v1/folders/search", api::ReadMatch{ReadRoute::Search, "", ""}},
      {"/v1/folders/f1", api::ReadMatch{ReadRoute::Folder, "f1", ""}},
      {"/v1/comments/tree2?parentId=p", api::ReadMatch{ReadRoute::CommentsTree, "", ""}},
      {"/v1/comments/x", std::nullopt},
      {"/v1/disk-guard/incidents", api::ReadMatch{ReadRoute::DiskGuardIncidents, "", ""}},
      {"/v1/attachments/by-parent", api::ReadMatch{ReadRoute::AttachmentsByParent, "", ""}},
      {"/v1/attachments/a1", api::ReadMatch{ReadRoute::AttachmentFile, "a1", ""}},
      {"/v1/attachments/a1/content", api::ReadMatch{ReadRoute::AttachmentFile, "a1", ""}},
      {"/v1/task-tags/by-parent", api::ReadMatch{ReadRoute::ByParentDictionary, "", "task-tags"}},
      {"/v1/task-types/by-parent", api::ReadMatch{ReadRoute::ByParentDictionary, "", "task-types"}},
      {"/v1/item-statuses/by-parent", api::ReadMatch{ReadRoute::ByParentDictionary, "", "item-statuses"}},
      {"/v1/sprint-priorities/by-parent", api::ReadMatch{ReadRoute::ByParentDictionary, "", "sprint-priorities"}},
      {"/v1/task-tags/other", std::nullopt},
      {"/v1/forms/" + uuid, api::ReadMatch{ReadRoute::FormRead, uuid, ""}},
      {"/v1/forms/" + upper, api::ReadMatch{ReadRoute::FormRead, upper, ""}},
      {"/v1/forms/{" + uuid + "}", api::ReadMatch{ReadRoute::FormRead, "{" + uuid + "}", ""}},
      {"/v1/forms/urn:uuid:" + uuid, api::ReadMatch{ReadRoute::FormRead, "urn:uuid:" + uuid, ""}},
      {"/v1/forms/0e8ad3f17c4b4d2a9f10aabbccddeeff",
       api::ReadMatch{ReadRoute::FormRead, "0e8ad3f17c4b4d2a9f10aabbccddeeff", ""}},
      {"/v1/forms/not-a-uuid", std::nullopt},
      {"/v1/forms/" + uuid + "/uiConfig", api::ReadMatch{ReadRoute::FormRead, uuid, "uiConfig"}},
      {"/v1/forms/" + uuid + "/editorConfig", api::ReadMatch{ReadRoute::FormRead, uuid, "editorConfig"}},
      {"/v1/forms/" + uuid + "/other", std::nullopt},
      {"/v1/forms/not-a-uuid/uiConfig", std::nullopt},
      {"/v1/project/X", api::ReadMatch{ReadRoute::ProjectDetail, "X", ""}},
      {"/v1/project/sprint", std::nullopt},
      {"/v1/project/task", std::nullopt},
      {"/v1/project/save", std::nullopt},
      {"/v1/project/milestone", std::nullopt},
      {"/v1/project/dashboard", std::nullopt},
      {"/v1/project/migration", std::nullopt},
      {"/v1/items/tree/i1", api::ReadMatch{ReadRoute::ItemsTree, "i1", ""}},
      {"/v1/pages/workspace/w1", api::ReadMatch{ReadRoute::WorkspacePages, "w1", ""}},
      {"/v1/pages/workspace/meeting-model", api::ReadMatch{ReadRoute::WorkspacePages, "meeting-model", ""}},
      {"/v1/pages/p1/meeting-model", api::ReadMatch{ReadRoute::MeetingModel, "p1", ""}},
      {"/v1/folders/f1/contents", api::ReadMatch{ReadRoute::FolderContents, "f1", ""}},
      {"/v1/project/task/by-key?key=A-1", api::ReadMatch{ReadRoute::TaskByKeyQuery, "", ""}},
      {"/v1/project/task/PRJ-12", api::ReadMatch{ReadRoute::TaskByKeyPath, "PRJ-12", ""}},
      {"/v1/project/task/%D0%97%D0%90%D0%94%D0%90%D0%A7%D0%90-3",
       api::ReadMatch{ReadRoute::TaskByKeyPath, "ЗАДАЧА-3", ""}},
      {"/v1/project/task/%74%31", api::ReadMatch{ReadRoute::TaskDetail, "%74%31", ""}},
      {"/v1/project/task/1PRJ-12", api::ReadMatch{ReadRoute::TaskDetail, "1PRJ-12", ""}},
      {"/v1/project/task/list", std::nullopt},
      {"/v1/project/task/bulk", std::nullopt},
      {"/v1/project/task/t1", api::ReadMatch{ReadRoute::TaskDetail, "t1", ""}},
      {"/v1/favorites/workspace/w1", api::ReadMatch{ReadRoute::Favorites, "w1", ""}},
      {"/v1/items/tree/i1/path", api::ReadMatch{ReadRoute::ItemPath, "i1", ""}},
      {"/v1/items/tree/i1/other", std::nullopt},
      {"/v1/workspaces/items/hierarchy/tree/multiple/w1", api::ReadMatch{ReadRoute::Hierarchy, "w1", ""}},
      {"/v1/workspaces/items/hierarchy/tree/single/w1", std::nullopt},
      {"/v1/a/b/c/d/e", std::nullopt},
      {"/v1/a/b/c/d/e/f/g", std::nullopt},
      {"/v1/pages", std::nullopt},
      {"/v1//pages/x", std::nullopt},
      {"/v1/pages/x/", std::nullopt},
      {"//v1/pages/x", api::ReadMatch{ReadRoute::PageDetail, "x", ""}},
      {"v1/pages/x", api::ReadMatch{ReadRoute::PageDetail, "x", ""}},
      {"/v2/pages/x", std::nullopt},
      {"/V1/pages/x", std::nullopt},
      {"/v1/Pages/x", std::nullopt},
      {"/v1/pages/%41", api::ReadMatch{ReadRoute::PageDetail, "%41", ""}},
  };
  // Each path is tried three times, so a row added to the table also checks that the method is
  // respected.
  for (const auto& c : cases) {
    EXPECT_EQ(api::match_read("GET", kernel::Target(c.uri)), c.want) << c.uri;
    // POST must miss even where the write table knows a similar path; the read table answers GET
    // alone among the methods tried here.
    EXPECT_EQ(api::match_read("POST", kernel::Target(c.uri)), std::nullopt) << c.uri;
    // HTTP methods are case-sensitive, so "get" is not GET.
    EXPECT_EQ(api::match_read("get", kernel::Target(c.uri)), std::nullopt) << c.uri;
  }
}

// The method is part of the key, and words are excluded per method. PUT and PATCH on
// "/v1/pages/ui" match nothing, but DELETE on it is a Replay with "ui" as the id; likewise PUT on
// "/v1/comments/restore" is refused while DELETE takes "restore" as an id. When changing an
// exclusion, check the same path under the other methods.
TEST(OfflineRoutes, WriteTable) {
  // As in the read table, the id of a form keeps the case in which it was sent.
  const std::string uuid(kUuid), upper = "0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEEFF";
  using M = api::WriteMatch;
  // Arguments follow the field order of WriteMatch, so a row names only what differs from empty
  // and false; an id without a type is written with {} in the type's place. Returning an optional
  // lets rows stand beside std::nullopt in one column. The word carries the path segment that
  // tells apart requests sharing a route: "task-types" for DictBatch, "update" or "delete" for
  // TaskBulk. The last flag is expected on the flow, favorites, tag, dictionary batch, project
  // creation and sprint rows.
  const auto row = [](WriteRoute r, std::string type = {}, std::string id = {}, std::string word = {},
                      bool local = false) { return std::optional<M>(M{r, type, id, word, local}); };
  // Empty last segments are not treated alike: DELETE "/v1/attachments/" matches as Delete with an
  // empty id, so code behind that route must be ready for one, while
  // "/v1/project/task/list/smart/" matches nothing.
  const struct {
    // Given per row, unlike in the read table, because one path can lead to different routes: PUT
    // "/v1/folders/f1" is Update and DELETE is Delete. Lower-case "post" and the methods GET, HEAD
    // and OPTIONS must find nothing.
    std::string method, uri;
    // Different paths may share an expected value. "/v1/forms" and "/v1/forms/ui" both give
    // CreateForm, and accept and reject on a comment both give CommentWrite with the same id, so
    // the match alone does not say which of the two was asked for.
    std::optional<M> want;
  } cases[] = {
      {"POST", "/v1/flow", row(WriteRoute::CreateFlow, {}, {}, {}, true)},
      {"POST", "/v1/forms", row(WriteRoute::CreateForm)},
      {"POST", "/v1/folders", row(WriteRoute::CreateFolder)},
      {"POST", "/v1/project", row(WriteRoute::CreateProject, {}, {}, {}, true)},
      {"POST", "/v1/task-tags", row(WriteRoute::CreateTag, {}, {}, {}, true)},
      {"POST", "/v1/attachments", row(WriteRoute::Upload)},
      {"POST", "/v1/comments", row(WriteRoute::CommentCreate)},
      {"POST", "/v1/favorites", row(WriteRoute::FavoriteAdd, {}, {}, {}, true)},
      {"POST", "/v1/search?query=x", row(WriteRoute::Search)},
      {"PUT", "/v1/folders", std::nullopt},
      {"POST", "/v1/pages", std::nullopt},
      {"POST", "/v1/forms/ui", row(WriteRoute::CreateForm)},
      {"POST", "/v1/pages/ui", row(WriteRoute::CreatePage)},
      {"POST", "/v1/project/task", row(WriteRoute::CreateTask)},
      {"POST", "/v1/task-types/batch", row(WriteRoute::DictBatch, {}, {}, "task-types", true)},
      {"POST", "/v1/sprint-priorities/batch", row(WriteRoute::DictBatch, {}, {}, "sprint-priorities", true)},
      {"POST", "/v1/item-statuses/batch", row(WriteRoute::DictBatch, {}, {}, "item-statuses", true)},
      {"POST", "/v1/task-tags/batch", std::nullopt},
      {"PUT", "/v1/attachments/a1", row(WriteRoute::Update, "ATTACHMENT", "a1")},
      {"PATCH", "/v1/attachments/a1", row(WriteRoute::Update, "ATTACHMENT", "a1")},
      {"PUT", "/v1/folders/f1", row(WriteRoute::Update, "FOLDER", "f1")},
      {"PATCH", "/v1/folders/f1", row(WriteRoute::Update, "FOLDER", "f1")},
      {"DELETE", "/v1/attachments/a1", row(WriteRoute::Delete, "ATTACHMENT", "a1")},
      {"DELETE", "/v1/attachments/", row(WriteRoute::Delete, "ATTACHMENT", "")},
      {"DELETE", "/v1/folders/f1", row(WriteRoute::Delete, "FOLDER", "f1")},
      {"PUT", "/v1/pages/p1", row(WriteRoute::Replay, "PAGE", "p1")},
      {"PATCH", "/v1/pages/p1", row(WriteRoute::Replay, "PAGE", "p1")},
      {"PUT", "/v1/pages/ui", std::nullopt},
      {"PATCH", "/v1/pages/ui", std::nullopt},
      {"DELETE", "/v1/pages/ui", row(WriteRoute::Replay, "PAGE", "ui")},
      {"PUT", "/v1/forms/" + uuid, row(WriteRoute::Replay, "FORM", uuid)},
      {"PUT", "/v1/forms/" + upper, row(WriteRoute::Replay, "FORM", upper)},
      {"PATCH", "/v1/forms/" + uuid, row(WriteRoute::Replay, "FORM", uuid)},
      {"DELETE", "/v1/forms/" + uuid, row(WriteRoute::Replay, "FORM", uuid)},
      {"PUT", "/v1/forms/not-a-uuid", std::nullopt},
      {"PATCH", "/v1/flow/x", row(WriteRoute::Replay, "FLOW", "x", {}, true)},
      {"DELETE", "/v1/flow/x", row(WriteRoute::Replay, "FLOW", "x", {}, true)},
      {"PUT", "/v1/flow/x", std::nullopt},
      {"PUT", "/v1/comments/c1", row(WriteRoute::CommentWrite, {}, "c1")},
      {"PUT", "/v1/comments/restore", std::nullopt},
      {"DELETE", "/v1/comments/restore", row(WriteRoute::CommentWrite, {}, "restore")},
      {"PATCH", "/v1/comments/c1", std::nullopt},
      {"DELETE", "/v1/favorites/v1", row(WriteRoute::FavoriteRemove, {}, "v1", {}, true)},
      {"POST", "/v1/attachments/a1/duplicate", row(WriteRoute::AttachmentDuplicate, {}, "a1")},
      {"POST", "/v1/attachments/a1/restore", row(WriteRoute::Restore, {}, "a1")},
      {"POST", "/v1/project/save/sprint", row(WriteRoute::CreateSprint, {}, {}, {}, true)},
      {"POST", "/v1/project/dashboard/statistics", row(WriteRoute::DashboardStatistics)},
      {"PUT", "/v1/project/task/t1", row(WriteRoute::Replay, "PROJECTTASK", "t1")},
      {"PATCH", "/v1/project/task/t1", row(WriteRoute::Replay, "PROJECTTASK", "t1")},
      {"DELETE", "/v1/project/task/t1", row(WriteRoute::Replay, "PROJECTTASK", "t1")},
      {"PUT", "/v1/project/task/bulk", std::nullopt},
      {"PATCH", "/v1/project/task/bulk", std::nullopt},
      {"DELETE", "/v1/project/task/list", std::nullopt},
      {"PUT", "/v1/comments/c1/accept", row(WriteRoute::CommentWrite, {}, "c1")},
      {"PUT", "/v1/comments/c1/reject", row(WriteRoute::CommentWrite, {}, "c1")},
      {"POST", "/v1/comments/c1/accept", std::nullopt},
      {"PATCH", "/v1/attachments/a1/move", row(WriteRoute::AttachmentMove, {}, "a1")},
      {"PATCH", "/v1/attachments/a1/rename", row(WriteRoute::AttachmentRename, {}, "a1")},
      {"PUT", "/v1/attachments/a1/rename", std::nullopt},
      {"PATCH", "/v1/pages/p1/draftContent", row(WriteRoute::Replay, "PAGE", "p1")},
      {"PATCH", "/v1/pages/ui/draftContent", row(WriteRoute::Replay, "PAGE", "ui")},
      {"PUT", "/v1/pages/p1/draftContent", std::nullopt},
      {"DELETE", "/v1/pages/p1/draftContent", std::nullopt},
      {"PATCH", "/v1/flow/x/graph", row(WriteRoute::Replay, "FLOW", "x", {}, true)},
      {"DELETE", "/v1/workspaces/items/i1", row(WriteRoute::WorkspaceItemDelete, {}, "i1")},
      {"POST", "/v1/project/task/list/smart", row(WriteRoute::TaskList)},
      {"POST", "/v1/project/task/bulk/update", row(WriteRoute::TaskBulk, {}, {}, "update")},
      {"POST", "/v1/project/task/bulk/delete", row(WriteRoute::TaskBulk, {}, {}, "delete")},
      {"POST", "/v1/project/task/bulk/other", std::nullopt},
      {"PUT", "/v1/workspaces/items/i1/restore", row(WriteRoute::Restore, {}, "i1")},
      {"PUT", "//v1/pages/x", row(WriteRoute::Replay, "PAGE", "x")},
      {"PUT", "v1/pages/x", row(WriteRoute::Replay, "PAGE", "x")},
      {"GET", "/v1/pages/x", std::nullopt},
      {"HEAD", "/v1/folders", std::nullopt},
      {"OPTIONS", "/v1/folders", std::nullopt},
      {"post", "/v1/folders", std::nullopt},
      {"POST", "/v2/folders", std::nullopt},
      {"POST", "/v1", std::nullopt},
      {"POST", "/v1/project/task/list/smart/x", std::nullopt},
      {"POST", "/v1/project/task/list/smart/", std::nullopt},
  };
  // The method is printed with the path because many rows share a path and the path alone would
  // not identify the failing one.
  for (const auto& c : cases) EXPECT_EQ(api::match_write(c.method, kernel::Target(c.uri)), c.want) << c.method << " " << c.uri;
}

// These three routes are reached by POST, through "/v1/search", "/v1/project/task/list/smart" and
// "/v1/project/dashboard/statistics", so the method cannot show that they only answer with data;
// is_read_answer is what tells them from real changes.
TEST(OfflineRoutes, ReadAnswersAmongTheWrites) {
  EXPECT_TRUE(api::is_read_answer(WriteRoute::Search));
  EXPECT_TRUE(api::is_read_answer(WriteRoute::TaskList));
  EXPECT_TRUE(api::is_read_answer(WriteRoute::DashboardStatistics));
  // The counterexample: without a route that does change something, a function that returned true
  // for everything would pass.
  EXPECT_FALSE(api::is_read_answer(WriteRoute::CreateFolder));
}

}  // namespace
}  // namespace q7::sync::test

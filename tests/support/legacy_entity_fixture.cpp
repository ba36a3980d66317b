#include "support/legacy_entity_fixture.h"

namespace q7::test {

const std::string_view kLegacyEntitySchema = R"sql(
CREATE TABLE users(id TEXT, email TEXT, name TEXT, active_workspace_id TEXT);
CREATE TABLE hierarchy_entity(id TEXT, additionalData TEXT);
CREATE TABLE workspaces(id TEXT, name TEXT, icon TEXT, parentId TEXT, root_id TEXT, access_methods TEXT,
  createdAt, updatedAt, created_by TEXT, updated_by TEXT, is_deleted, deleted_at, inherit_access, inherit_roles,
  is_public, public_root_id TEXT, version);
CREATE TABLE folders(id TEXT, name TEXT, parentId TEXT, parent_type, root_id TEXT, icon TEXT, color TEXT,
  systemType TEXT, description TEXT, pinned, archived, shared, sortOrder, item_order, createdAt, updatedAt,
  created_by TEXT, is_deleted, version);
CREATE TABLE pages(id TEXT, title TEXT, name TEXT, parentId TEXT, parentType, root_id TEXT, icon TEXT,
  coverPictureUrl TEXT, verticalPosition, font TEXT, smallText, fullWidth, is_locked, page_order, storage_type TEXT,
  content_text TEXT, plain_text TEXT, file_path TEXT, draft_content TEXT, draft_plain TEXT, can_copy_selection,
  can_duplicate, show_header, show_sidebar, createdAt, updatedAt, created_by TEXT, is_deleted, is_public, version);
CREATE TABLE projects(id TEXT, name TEXT, parentId TEXT, parent_type, root_id TEXT, key_value TEXT, st_icon TEXT,
  color TEXT, description TEXT, flags TEXT, status TEXT, customerId, item_order, createdAt, updatedAt, is_deleted,
  version);
CREATE TABLE sprints(id TEXT, name TEXT, parentId TEXT, root_id TEXT, project_id TEXT, color TEXT, st_icon TEXT,
  description TEXT, startDate, endDate, flags TEXT, status TEXT, item_order, createdAt, updatedAt, is_deleted,
  version);
CREATE TABLE tasks(id TEXT, title TEXT, parent_id TEXT, parent_type, root_id TEXT, description TEXT, type_id TEXT,
  pr_status TEXT, priority_id TEXT, milestone_id TEXT, performer_id TEXT, performer_role_id, project_id TEXT,
  sprint_id TEXT, top_parentid TEXT, startDate, dueDate, endDate, start_date_has_time, due_date_has_time,
  end_date_has_time, estimated, timeLeft, timeSpent, actual_resource_hours, sort_order, item_order,
  key_value TEXT, author_id TEXT, timestamp, hasLinks, hasAttributes, hasAttachments, createdAt, updatedAt,
  is_deleted, version);
CREATE TABLE forms(id TEXT, name TEXT, parentId TEXT, parentType, root_id TEXT, icon TEXT, color TEXT,
  editor_config TEXT, ui_config TEXT, public_config TEXT, form_data TEXT, description TEXT, pinned, archived,
  shared, sortOrder, lastOpened, size, item_order, createdAt, updatedAt, is_deleted, is_public, public_root_id TEXT,
  version);
CREATE TABLE item_statuses(id TEXT, parentId TEXT, parentType TEXT, name TEXT, st_icon TEXT, group_name TEXT,
  pattern TEXT, order_index, createdAt, updatedAt, is_deleted, deleted_at, version);
CREATE TABLE task_types(id TEXT, parentId TEXT, parentType TEXT, name TEXT, icon TEXT, color TEXT, pattern TEXT,
  type TEXT, order_index, createdAt, updatedAt, is_deleted, version);
CREATE TABLE priorities(id TEXT, parent_id TEXT, parent_type TEXT, name TEXT, icon TEXT, pattern TEXT, weight,
  orderIndex, createdAt, updatedAt, is_deleted, version);
CREATE TABLE tags(id TEXT, parentId TEXT, parentType TEXT, name TEXT, color TEXT, order_index, createdAt,
  updatedAt, is_deleted, version);
CREATE TABLE task_tags(task_id TEXT, tag_id TEXT);
CREATE TABLE task_performers(task_id TEXT, performer_id TEXT);
CREATE TABLE form_data(id TEXT, form_id TEXT, f_data TEXT, metadata TEXT, geo_data TEXT, submitted, submitted_at,
  updated_at);
CREATE TABLE attachments(id TEXT, parentId TEXT, parentType TEXT, fileName TEXT, originalFileName TEXT,
  contentType TEXT, fileSize, storageType TEXT, storagePath TEXT, ownerId TEXT, is_deleted, deleted_at, version,
  createdAt, updatedAt);
)sql";

}  // namespace q7::test

-- The schema of sync.db at version 8, as the program that wrote version 8 left it.
-- Frozen: never edit; a new schema step adds a new file instead.

CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE entities(entity_type TEXT NOT NULL, id TEXT NOT NULL, workspace_id TEXT, parent_id TEXT, name_lc TEXT, version INTEGER, data TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, local_dirty INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, server_data TEXT, PRIMARY KEY(entity_type, id));
CREATE INDEX entities_parent ON entities(entity_type, parent_id);
CREATE INDEX entities_ws ON entities(workspace_id, entity_type);
CREATE INDEX entities_name ON entities(name_lc);
CREATE TABLE contents(attachment_id TEXT PRIMARY KEY, version_key TEXT, blob TEXT, size INTEGER, local INTEGER NOT NULL DEFAULT 0, last_access_at INTEGER);
CREATE TABLE ops(seq INTEGER PRIMARY KEY AUTOINCREMENT, op_id TEXT NOT NULL UNIQUE, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL, data TEXT, base_version INTEGER, blob TEXT, workspace_id TEXT, state TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, next_try_at INTEGER NOT NULL DEFAULT 0, last_error TEXT, transfer TEXT, created_at INTEGER NOT NULL, device_id TEXT);
CREATE INDEX ops_entity ON ops(entity_type, entity_id, state);
CREATE TABLE conflicts(id INTEGER PRIMARY KEY AUTOINCREMENT, op_seq INTEGER, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, kind TEXT NOT NULL, local_data TEXT, local_blob TEXT, server_version INTEGER, server_data TEXT, server_blob TEXT, created_at INTEGER NOT NULL, resolved_at INTEGER, resolution TEXT);
CREATE TABLE perms(workspace_id TEXT PRIMARY KEY, role TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE idmap(local_id TEXT PRIMARY KEY, server_id TEXT NOT NULL);
CREATE INDEX entities_id ON entities(id);
CREATE INDEX entities_parent_any ON entities(parent_id, deleted, entity_type);
CREATE TABLE details(entity_type TEXT NOT NULL, id TEXT NOT NULL, version INTEGER, json TEXT NOT NULL, fetched_at INTEGER NOT NULL, PRIMARY KEY(entity_type, id));
CREATE TABLE legacy_temp(entity_type TEXT NOT NULL, id TEXT NOT NULL, stamp INTEGER NOT NULL, PRIMARY KEY(entity_type, id));
CREATE TABLE served(entity_type TEXT NOT NULL, id TEXT NOT NULL, json TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(entity_type, id));
CREATE INDEX ops_entity_id ON ops(entity_id, state);
PRAGMA user_version=8;

-- Rows of every converted table whose values stress the JSON text: quotes, back slashes, every kind of
-- control character, DEL, Cyrillic, emoji and combining marks, blobs (valid and invalid UTF-8), the
-- 64-bit integer bounds, reals where integers and texts are expected, integers in text columns, NULLs
-- and empty texts, and times in each spelling the earlier product used.
INSERT INTO users(id, email, active_workspace_id) VALUES('u"1\', '  LOCAL-USER@korvela.INVALID ', 'ws"2');
INSERT INTO hierarchy_entity VALUES('fd"1', 'line1' || char(10) || 'line2' || char(9) || 'tab "q" \b');
INSERT INTO hierarchy_entity VALUES('pg' || char(1), X'7B2278223A317D');
INSERT INTO workspaces(id, name, icon, access_methods, createdAt, updatedAt, created_by, updated_by, is_deleted,
  inherit_access, is_public, public_root_id, version)
  VALUES('ws"2', 'Кавычка " и \ обратная', '👩‍💻', '["a","b"]', -1, '1969-12-31 23:59:59.999', 'u"1\', 'u"1\', 'false',
  'T', ' 1 ', char(127) || 'del', 9223372036854775807);
INSERT INTO workspaces(id, name, createdAt, updatedAt, version, deleted_at)
  VALUES('ws3', '', 99999999999999999, 0.5, -9223372036854775808, '2024-02-29T12:00:00+05:00');
INSERT INTO folders(id, name, parentId, parent_type, root_id, icon, color, systemType, description, pinned,
  archived, shared, sortOrder, item_order, createdAt, updatedAt, created_by, is_deleted, version)
  VALUES('fd"1', 'Папка' || char(0) || 'с нулём', 'ws"2', 'workspace', 'ws"2', X'F09F9381', X'FF00', 42, 1.5e300,
  2.7, 'yes', -1, '  -17 ', 3.99, 1700000000123.9, '2024-01-02', 'u"1\', 0, '12abc');
INSERT INTO folders(id, name, parentId, sortOrder, item_order, version, description)
  VALUES('fd2', '_system.myDisk', 'ws"2', 9223372036854775807.0, -9.5, 7.0, -0.0);
INSERT INTO folders(id, name, parentId, description) VALUES('fd3', 'Вверху', 'ws"2', 0.1);
INSERT INTO pages(id, title, name, parentId, parentType, icon, coverPictureUrl, verticalPosition, font, smallText,
  fullWidth, is_locked, page_order, storage_type, content_text, plain_text, file_path, draft_content, draft_plain,
  can_copy_selection, can_duplicate, show_header, show_sidebar, createdAt, updatedAt, created_by, is_deleted,
  is_public, version)
  VALUES('pg' || char(1), 'Заголовок' || char(31) || char(8) || char(12) || char(13), 'имя', 'fd"1', 'FOLDER',
  '', 'https://x/y?a=1&b="2"', -3.5, '', 'TRUE', 'f', 2, -4, 'FILE', NULL, '', '/tmp/ф"айл', '', 'черновик',
  0, '0', 'false', 'no', 'e̊', ' 1700000000000 ', 'u"1\', 1, 1, 1);
INSERT INTO pages(id, title, parentId, storage_type, content_text, draft_content, verticalPosition)
  VALUES('pg2', NULL, 'pg' || char(1), 'FILE', '{"doc":"\u0001"}', 'x', 9223372036854775807);
INSERT INTO projects(id, name, parentId, parent_type, key_value, st_icon, color, description, flags, status,
  customerId, item_order, createdAt, updatedAt, is_deleted, version)
  VALUES('pr"1', 'Проект "один"', 'ws"2', 1, 'K\1', NULL, '', 'строка' || char(10) || 'вторая', '[1,2]', '',
  -9223372036854775808, '5', '2024-05-06T07:08:09.123Z', -62135596800000, 'true', 2);
INSERT INTO projects(id, name, parentId, customerId) VALUES('pr2', X'C3A9', 'fd2', 'много');
INSERT INTO sprints(id, name, parentId, project_id, color, st_icon, description, startDate, endDate, flags, status,
  item_order) VALUES('sp"1', 'Спринт\', 'pr"1', 'pr"1', '"', '\', char(2), '2024-03-01 00:00', 253402300800000,
  NULL, 'ACTIVE', 1e10);
INSERT INTO item_statuses(id, parentId, parentType, name, st_icon, group_name, pattern, order_index, deleted_at,
  version) VALUES('st"1', 'pr"1', 'PROJECT', 'Готово "да"', NULL, ' Done ', '\d+', 3.7, 1.0, 4);
INSERT INTO item_statuses(id, parentId, name, group_name) VALUES('st2', 'pr"1', 'Отменена', 'rejected');
INSERT INTO item_statuses(id, parentId, name, group_name, is_deleted) VALUES('st3', 'pr"1', 'Старый', 'x', 1);
INSERT INTO task_types(id, parentId, name, icon, color, pattern, type, order_index)
  VALUES('tt"1', 'pr"1', 'Тип' || char(9), '🐞', X'00', NULL, 42, -2);
INSERT INTO priorities(id, parent_id, parent_type, name, icon, pattern, weight, orderIndex)
  VALUES('pp1', 'pr"1', 'PROJECT', 'Приоритет', 'i', 'p', 9223372036854775807, '3');
INSERT INTO tags(id, parentId, name, color, order_index) VALUES('tg"1', 'pr"1', 'метка "1"', '#000', -1);
INSERT INTO tags(id, parentId, name) VALUES('tg2', 'pr2', 'другая');
INSERT INTO tasks(id, title, parent_id, parent_type, description, type_id, pr_status, priority_id, milestone_id,
  performer_id, performer_role_id, project_id, sprint_id, top_parentid, startDate, dueDate, endDate,
  start_date_has_time, due_date_has_time, end_date_has_time, estimated, timeLeft, timeSpent, actual_resource_hours,
  sort_order, item_order, key_value, author_id, timestamp, hasLinks, hasAttributes, hasAttachments, createdAt,
  updatedAt, is_deleted, version)
  VALUES('tk"1', 'Задача "в кавычках"' || char(11), 'pr"1', NULL, '<p>a\b</p>', 'tt"1', 'st"1', 'pp1', '',
  'u"1\', 3.5, 'pr"1', 'sp"1', 'tk"1', 1700000000000, '2024-03-05 10:00:00', '2024-03-05T10:00:00-03:00', 1, 'true',
  'x', 9223372036854775807, -9223372036854775808, 1.9, '  12 ', -5, 2.5, 'K-1', 'u"1\', 0, '1', 'yes', 0.0,
  -1, 1e20, 0, 3.0);
INSERT INTO tasks(id, title, parent_id, pr_status, performer_id, sprint_id, estimated, is_deleted)
  VALUES('tk2', '🙂', 'tk"1', 'st2', NULL, 'sp"1', '1e3', 1);
INSERT INTO tasks(id, title, parent_id, pr_status, sort_order) VALUES('tk3', '', 'tk2', 'нет', NULL);
INSERT INTO task_tags VALUES('tk"1', 'tg"1'), ('tk"1', 'tg"1'), ('tk2', 'метка' || char(0));
INSERT INTO task_performers VALUES('tk"1', 'u"1\'), ('tk"1', 'p' || char(127)), ('tk3', '');
INSERT INTO forms(id, name, parentId, parentType, icon, color, editor_config, ui_config, public_config, form_data,
  description, pinned, archived, shared, sortOrder, lastOpened, size, item_order, createdAt, updatedAt, is_deleted,
  is_public, public_root_id, version)
  VALUES('fm"1', 'Форма "1"', 'fd"1', 'FOLDER', '', NULL, '{"steps":[]}', '{"steps":[{"controls":[]}]}',
  '{"steps":[{"controls":[{"id":"c\"1","controlType":"input","variableName":"v"}]}]}', 'данные' || char(3),
  char(10), 'x', 1, 0, -7, '2024-01-01', 3.25, 0, 1, 2, 0, 1, 'ws"2', 6);
INSERT INTO forms(id, name, parentId, parentType, editor_config, ui_config)
  VALUES('fm2', NULL, 'ws3', 99, '{"steps":[{"x":1}]}', 'not json');
INSERT INTO form_data(id, form_id, f_data, metadata, geo_data, submitted, submitted_at, updated_at)
  VALUES('an"1', 'fm"1', '{"v":"знач\"ение","w":[1,2.5,null]}', '', '{"lat":1.5}', 'true', '2024-04-01 12:00:00',
  1.5);
INSERT INTO form_data(id, form_id, f_data, submitted_at) VALUES('an2', 'fm"1', 'not json', 1711929600000);
INSERT INTO form_data(id, form_id) VALUES('an3', 'pg2');
INSERT INTO attachments(id, parentId, parentType, fileName, originalFileName, contentType, fileSize, storageType,
  storagePath, ownerId, is_deleted, deleted_at, version, createdAt, updatedAt)
  VALUES('at"1', 'pg' || char(1), 'PAGE', 'dir/файл "1".txt', 'файл "1".txt', 'text/plain; charset="utf-8"',
  9223372036854775807, 'LOCAL', NULL, 'u"1\', 0, NULL, 5, -1, '2024-01-01T00:00:00');
INSERT INTO attachments(id, parentId, fileName, fileSize, storageType, storagePath, version)
  VALUES('at2', 'tk"1', X'666FFF2E62696E', 2.5, 'LOCAL', '/abs/path', 7.0);
INSERT INTO attachments(id, parentId, fileName, storageType, is_deleted) VALUES('at3', 'nowhere', '   ', 'LOCAL', 0);
INSERT INTO attachments(id, parentId, fileName, storageType) VALUES('at4', 'fd3', 'x.bin', 'S3');
INSERT INTO attachments(id, fileName, storageType, is_deleted) VALUES('at5', 'y.bin', 'LOCAL', 'true');

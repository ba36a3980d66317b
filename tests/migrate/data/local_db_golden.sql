-- A small workspace of the earlier product: one of each main entity, its project's dictionaries, a
-- form with two answers and two attachments.
INSERT INTO hierarchy_entity VALUES('pg1', '{"k":1}');
INSERT INTO workspaces(id, name, icon, createdAt, updatedAt, created_by, version)
  VALUES('ws1', 'Рабочее', '🏠', 1700000000000, '2024-01-02 03:04:05', 'u1', 3);
INSERT INTO folders(id, name, parentId, parent_type, root_id, color, pinned, item_order, is_deleted, version)
  VALUES('fd1', 'Документы', 'ws1', 'WORKSPACE', 'ws1', '#fff', 'true', 2, 0, 1);
INSERT INTO pages(id, title, parentId, parentType, icon, coverPictureUrl, verticalPosition, font, is_locked,
  page_order, content_text, plain_text, draft_content, show_header, createdAt, version)
  VALUES('pg1', 'Заметка', 'fd1', 7, '📄', '/c.png', 50, 'serif', 1, 4, '<p>Привет</p>', 'Привет', 'черновик', 0,
  '2024-03-05T10:20:30+03:00', 2);
INSERT INTO projects(id, name, parentId, key_value, st_icon, customerId, item_order, updatedAt)
  VALUES('pr1', 'Проект', 'ws1', 'PRJ', 'rocket', 12, 1, 1711929600000);
INSERT INTO sprints(id, name, parentId, project_id, startDate, endDate, status)
  VALUES('sp1', 'Спринт 1', 'pr1', 'pr1', '2024-03-01', 1711929600000, 'ACTIVE');
INSERT INTO tasks(id, title, parent_id, project_id, pr_status, dueDate, due_date_has_time, estimated, key_value,
  author_id, hasLinks)
  VALUES('tk1', 'Сделать', 'pr1', 'pr1', 'st1', '2024-03-05 10:00:00', 'true', '8', 'PRJ-1', 'u1', 1);
INSERT INTO forms(id, name, parentId, parentType, editor_config, sortOrder, size, archived)
  VALUES('fm1', 'Анкета', 'fd1', 14,
  '{"steps":[{"controls":[{"id":"c1","controlType":"input","variableName":"fio"},{"id":"h1","controlType":"heading"}]}]}',
  5, 10, 1);
INSERT INTO item_statuses(id, parentId, parentType, name, group_name, order_index)
  VALUES('st1', 'pr1', 'PROJECT', 'В работе', 'In Progress', 1);
INSERT INTO task_types(id, parentId, name, color, type) VALUES('tt1', 'pr1', 'Ошибка', 'red', 'BUG');
INSERT INTO priorities(id, parent_id, name, weight, orderIndex) VALUES('pp1', 'pr1', 'Высокий', 10, 2);
INSERT INTO tags(id, parentId, name, color, order_index) VALUES('tg1', 'pr1', 'срочно', 'orange', 1);
INSERT INTO tags(id, parentId, name, is_deleted) VALUES('tg2', 'pr1', 'старое', 1);
INSERT INTO task_tags VALUES('tk1', 'tg1');
INSERT INTO task_performers VALUES('tk1', 'u1'), ('tk1', 'u2');
INSERT INTO form_data(id, form_id, f_data, metadata, submitted, submitted_at)
  VALUES('an1', 'fm1', '{"fio":"Иван"}', '', 1, '2024-04-01 12:00:00');
INSERT INTO form_data(id, form_id, f_data, metadata) VALUES('an2', 'fm1', '{}', '{"m":1}');
INSERT INTO attachments(id, parentId, parentType, fileName, originalFileName, contentType, fileSize, storageType,
  ownerId, createdAt)
  VALUES('at1', 'pg1', 'PAGE', 'docs/план.pdf', 'план.pdf', 'application/pdf', 2048, 'LOCAL', 'u1', 1700000000000);
INSERT INTO attachments(id, parentId, fileName, storageType) VALUES('at2', 'tk1', 'x.png', 'S3');

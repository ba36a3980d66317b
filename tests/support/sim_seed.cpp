/*
 * Builds the JSON document that fills a simulated node: a fixed set of records plus as many tasks
 * as the caller asks for. Each record goes through entity, which wraps it as type, id and data,
 * and is appended in the order written, so a parent stands before what hangs under it. Texts, ids
 * and times are constants or come from the task number, so two calls with the same count give
 * equal documents.
 */
#include "support/sim_seed.h"

#include <fmt/format.h>

namespace q7::test::seed {

namespace json = kernel::json;
using json::Json;

// Four digits with leading zeros keep ids in number order when sorted as text, so t0002 comes
// before t0010. From 10000 on the id grows to five digits and t10000 sorts before t9999.
std::string task_id(int n) { return fmt::format("t{:04}", n); }
std::string task_key(int n) { return fmt::format("PR-{}", n); }

namespace {

constexpr const char* kCreated = "2026-01-05T09:00:00.000Z";

Json entity(const char* type, std::string id, Json data) {
  return Json{{"type", type}, {"id", std::move(id)}, {"data", std::move(data)}};
}

// Expects n of zero or more. The remainder keeps the day within 1 to 28, which February has in any
// year: 27 gives the 28th, 28 starts again at the 1st.
std::string day(int n) { return fmt::format("2026-02-{:02}T10:00:00.000Z", 1 + n % 28); }

}  // namespace

Json workspace_seed(int tasks) {
  Json list = Json::array();
  auto add = [&](const char* type, std::string id, Json data) { list.push_back(entity(type, std::move(id), std::move(data))); };

  add("WORKSPACE", kOwnWorkspace, {{"name", "Работа"}, {"createdAt", kCreated}});
  add("WORKSPACE", kReadWorkspace, {{"name", "Дом"}, {"createdAt", kCreated}});
  add("ROLE", "r1", {{"userId", kUser}, {"workspaceItemId", kOwnWorkspace}, {"roleType", "OWNER"}, {"parentId", kOwnWorkspace}});
  add("ROLE", "r2", {{"userId", kUser}, {"workspaceItemId", kReadWorkspace}, {"roleType", "READER"}, {"parentId", kReadWorkspace}});
  add("USER", kUser, {{"name", "Анна"}, {"email", "ann@example.com"}});
  add("USER", "u2", {{"name", "Борис"}, {"email", "boris@example.com"}});

  const Json in_w1 = {{"workspaceId", kOwnWorkspace}, {"createdAt", kCreated}, {"updatedAt", kCreated}};
  // Takes the base by value, so in_w1 and in_project stay as they are. On a shared name the member
  // from more wins; the reply below relies on that to get its own createdAt.
  auto with = [](Json base, const Json& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  add("FOLDER", kFolder, with(in_w1, {{"name", "Документы"}, {"parentId", kOwnWorkspace}}));
  add("FOLDER", kSubFolder, with(in_w1, {{"name", "Архив"}, {"parentId", kFolder}}));
  add("PAGE", kPage, with(in_w1, {{"title", "Главная"}, {"parentId", kFolder}, {"content", "<p>текст</p>"}}));
  add("PAGE", kSubPage, with(in_w1, {{"title", "Подстраница"}, {"parentId", kPage}}));
  // Pages of their own for tests that change them on both sides.
  add("PAGE", "p4", with(in_w1, {{"title", "Заметки"}, {"parentId", kFolder}}));
  add("PAGE", "p5", with(in_w1, {{"title", "Черновики"}, {"parentId", kFolder}}));
  add("PAGE", "p6", with(in_w1, {{"title", "Планы"}, {"parentId", kFolder}}));
  add("PAGE", kReadPage, {{"title", "Чужая"}, {"workspaceId", kReadWorkspace}, {"parentId", kReadWorkspace},
                          {"createdAt", kCreated}});
  add("FORM", kForm, with(in_w1, {{"name", "Анкета"}, {"parentId", kFolder},
                                  {"uiConfig", {{"fields", Json::array({"имя"})}}},
                                  {"editorConfig", {{"theme", "light"}}}}));
  add("ATTACHMENT", kAttachment, with(in_w1, {{"originalFileName", "a1.txt"}, {"parentId", kFolder},
                                              {"contentType", "text/plain"}}));
  // The content belongs beside data in the record, where load_seed looks for it. back() is the
  // attachment just added, so nothing may be added in between.
  list.back()["content"] = kAttachmentContent;
  add("FAVORITE", kFavorite, {{"workspaceItemId", kPage}, {"workspaceId", kOwnWorkspace}, {"userId", kUser}});

  add("PROJECT", kProject, with(in_w1, {{"name", "Проект"}, {"parentId", kOwnWorkspace}, {"key", "PR"}}));
  const Json in_project = with(in_w1, {{"parentId", kProject}, {"projectId", kProject}});
  add("ITEMSTATUS", "st-open", with(in_project, {{"name", "Открыта"}, {"orderIndex", 1}}));
  add("ITEMSTATUS", "st-done", with(in_project, {{"name", "Готова"}, {"orderIndex", 2}}));
  add("TASKTYPE", "tt-task", with(in_project, {{"name", "Задача"}, {"order", 1}}));
  add("PRIORITY", "pr-high", with(in_project, {{"name", "Высокий"}, {"weight", 10}}));
  add("TAG", "tg-1", with(in_project, {{"name", "срочно"}}));
  add("SPRINT", kSprint, with(in_project, {{"name", "Спринт 1"}}));
  add("SPRINT", "s2", with(in_project, {{"name", "Спринт 2"}}));
  add("MILESTONE", kMilestone, with(in_project, {{"name", "Релиз"}, {"order", 1}}));

  for (int n = 1; n <= tasks; ++n) {
    // Every tenth task is a sub-task of the one before it.
    const std::string parent = n % 10 == 0 ? task_id(n - 1) : std::string(kProject);
    // Sprint and status follow the number: task 6 is in s1 with st-done and due on 7 February,
    // task 7 is in s2 with st-open.
    add("PROJECTTASK", task_id(n),
        with(in_w1, {{"name", fmt::format("Задача {}", n)},
                     {"key", task_key(n)},
                     {"parentId", parent},
                     {"projectId", kProject},
                     {"sprintId", n % 2 == 0 ? kSprint : "s2"},
                     {"status", n % 3 == 0 ? "st-done" : "st-open"},
                     {"typeId", "tt-task"},
                     {"priority", "pr-high"},
                     {"order", n},
                     {"dueDate", day(n)}}));
  }
  // Both comments hang from task 1, so a seed without tasks has none.
  if (tasks >= 1) {
    add("COMMENT", kComment, with(in_w1, {{"parentId", task_id(1)}, {"text", "первый"}, {"authorId", kUser}}));
    add("COMMENT", kReply, with(in_w1, {{"parentId", kComment}, {"text", "ответ"}, {"authorId", "u2"},
                                        {"createdAt", "2026-01-06T09:00:00.000Z"}}));
  }
  return Json{{"entities", std::move(list)}};
}

}  // namespace q7::test::seed

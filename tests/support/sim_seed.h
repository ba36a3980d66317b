// A workspace as a signed-in user finds it on the node, for tests and benchmarks that run the whole
// program against the simulated node: two workspaces (one the user owns, one only read), folders, pages
// with a sub-page, a form, a project with its four dictionaries, sprints, milestones, tasks with keys
// and sub-tasks, comments with replies, attachments with contents, favorites and users.
//
// The seed is the JSON that `SimSync::load_seed` and tools/node-sim's --seed take; the ids below name
// its fixed members so tests can ask for them.
#pragma once
#include "kernel/json.h"

#include <string>

namespace q7::test::seed {

inline constexpr const char* kUser = "u1";
inline constexpr const char* kOwnWorkspace = "w1";     // the user owns it
inline constexpr const char* kReadWorkspace = "w2";    // the user only reads it
inline constexpr const char* kFolder = "f1";           // in w1
inline constexpr const char* kSubFolder = "f2";        // in f1
inline constexpr const char* kPage = "p1";             // in f1
inline constexpr const char* kSubPage = "p2";          // under p1
inline constexpr const char* kReadPage = "p3";         // in w2
// p4 and p5 are two more pages in f1.
inline constexpr const char* kForm = "6f1c2a4e-0b7d-4c55-9a21-3e8f5d7c9b10";  // in f1
inline constexpr const char* kProject = "pr1";         // in w1
inline constexpr const char* kSprint = "s1";
inline constexpr const char* kMilestone = "m1";
inline constexpr const char* kAttachment = "a1";       // in f1
inline constexpr const char* kAttachmentContent = "содержимое вложения a1\n";
inline constexpr const char* kComment = "c1";          // on the first task
inline constexpr const char* kReply = "c2";            // a reply to c1
inline constexpr const char* kFavorite = "fav1";       // p1 among w1's favorites

// The id and key of task n (1-based): "t0001", "PR-1".
std::string task_id(int n);
std::string task_key(int n);

// The seed with `tasks` tasks in the project; every tenth task has one sub-task among them.
kernel::json::Json workspace_seed(int tasks);

}  // namespace q7::test::seed

// Fixed names and bounds of the offline workspace items.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::sync::items {

// The parent type of an item whose parent type cannot be told.
inline constexpr std::string_view kDefaultParentType = "WORKSPACE";
// The parent type of a comment whose parent names none.
inline constexpr std::string_view kDefaultCommentParent = "PAGE";
// Entities visited at most while looking for the project that owns an item (a guard against cycles).
inline constexpr std::size_t kOwningProjectSteps = 32;
// Levels of the workspace hierarchy: answered when the request names none (or an unreadable one), and
// at most.
inline constexpr std::int64_t kHierarchyDepth = 10;
inline constexpr std::int64_t kHierarchyMaxDepth = 64;
// A sprint in this status takes no new tasks.
inline constexpr std::string_view kEndedSprint = "END";
// The time text of "never deleted" in a new entity.
inline constexpr std::string_view kNeverDeleted = "1970-01-01T00:00:00.000Z";

}  // namespace q7::sync::items

// Comments: their entity type, the two resolutions and the path words that ask for them.
inline constexpr std::string_view kCommentType = "COMMENT";
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kAccepted = "ACCEPTED";
inline constexpr std::string_view kRejected = "REJECTED";
// Reply levels a comment thread shows below its top-level comments' own level.
inline constexpr int kThreadDepth = 8;
// A thread's and an activity list's page sizes when the request names none.
inline constexpr std::uint64_t kThreadLimit = 20;
inline constexpr std::int64_t kActivitySize = 50;

namespace q7::sync::items {

// The sort-order step between tasks appended under one parent; the first task takes it as its own.
inline constexpr std::int64_t kTaskSortStep = 65535;
// Levels of tasks counted at most above a new sub-task (a guard against cycles).
inline constexpr std::int64_t kTaskDepthLimit = 64;

}  // namespace q7::sync::items

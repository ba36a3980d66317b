// Fixed words, colours and bounds of the project dashboard.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace q7::sync::dashboard {

// The summary period when the request names no usable one, in days.
inline constexpr std::int64_t kDefaultPeriodDays = 7;
// "Due soon" and the "due_this_week" filter reach this many days past today, today included.
inline constexpr std::int64_t kDueSoonDays = 7;
inline constexpr std::int64_t kMsPerDay = 86'400'000;

// The colour of an entry whose item names none.
inline constexpr std::string_view kNoColor = "#9CA3AF";

// Status groups the rules produce or test; a status's own group word may be any other.
inline constexpr std::string_view kNotStarted = "not_started";
inline constexpr std::string_view kPlanned = "planned";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";

// Names of entries that stand for something the dictionaries do not hold.
inline constexpr std::string_view kUnknown = "Unknown";
inline constexpr std::string_view kNotSpecified = "Not specified";
inline constexpr std::string_view kNoPriority = "None";
inline constexpr std::string_view kUnknownMember = "Unknown member";
inline constexpr std::string_view kNotAssigned = "Not assigned";

// Milestone statuses every distribution lists, in this order, before those the milestones add.
inline constexpr std::array<std::string_view, 5> kMilestoneStatuses = {"NOT_STARTED", "IN_PROGRESS", "AT_RISK",
                                                                      "DONE", "CANCELLED"};

// Dictionary kinds the dashboard reads for a project.
inline constexpr std::string_view kStatusesKind = "item-statuses";
inline constexpr std::string_view kTypesKind = "task-types";
inline constexpr std::string_view kPrioritiesKind = "sprint-priorities";

}  // namespace q7::sync::dashboard

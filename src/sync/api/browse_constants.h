// Bounds and fixed texts of the offline browsing answers (browse.h).
#pragma once
#include <cstdint>
#include <string_view>

namespace q7::sync::api {

// Levels an item tree goes down at most; a missing or unreadable depth gives one level.
inline constexpr std::uint32_t kTreeMaxDepth = 8;
// Parents a path walks up at most, which also ends a loop of parent links.
inline constexpr int kPathMaxSteps = 64;
// Results of the disk search at most.
inline constexpr std::int64_t kDiskSearchLimit = 50;
// The filter value that asks a tree for the trash.
inline constexpr std::string_view kOnlyDeleted = "onlyDeleted";

// An attachment whose content was never downloaded: one code, and a text for each thing the window
// asked. Opening the file waits for the network; copying it (a duplicate made offline) waits for it too,
// and the window shows which of the two it could not do.
inline constexpr std::string_view kContentUnavailable = "CONTENT_UNAVAILABLE";
inline constexpr std::string_view kContentUnavailableText =
    "Файл не скачан на компьютер, откроется, когда появится сеть";
inline constexpr std::string_view kContentNotCopiedText =
    "Файл не скачан на компьютер, копия будет, когда появится сеть";
// The meeting model of a page that has none.
inline constexpr std::string_view kNotMeetingPage = "Not a meeting summary page";

}  // namespace q7::sync::api

// The project dashboard from the local copy: the date readings and filters of tasks, the status groups
// and colours of dictionary entries, and the summary and five distributions of one project, all
// with a fixed now.
#include "disk_fixture.h"
#include "kernel/http.h"
#include "kernel/time.h"
#include "sync/reply/dates.h"
#include "sync/dashboard/filters.h"
#include "sync/dashboard/statistics.h"
#include "sync/store/limits.h"

#include <limits>
#include <map>

namespace q7::sync::test {
namespace {

using dashboard::Day;
using kernel::HttpResponse;

// 2024-05-10T12:00:00.000Z, a Friday; today is day 19853.
constexpr std::int64_t kNow = 1'715'342'400'000;
// Must stay the day of kNow: 1715342400000 / 86400000 is 19853.5, noon of day 19853. The filter
// tests pass this day while the statistics tests pass kNow, so moving one without the other would
// shift the due-day expectations.
constexpr Day kToday = 19'853;
// The same midnight UTC as kMay1Ms, since 19844 * 86400000 is 1714521600000. The date cases rely
// on the pair when they step one millisecond or a few minutes across it.
constexpr Day kMay1 = 19'844;
constexpr std::int64_t kMay1Ms = 1'714'521'600'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// Uses EXPECT, not ASSERT, because a function that returns a value cannot leave through ASSERT.
// Bad text is recorded as a failure with the text itself, and the caller goes on with a null
// value.
Json parse(std::string_view text) {
  auto parsed = kernel::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

// A body that holds another alternative of the variant gives an empty string, which a text
// comparison or parse() then reports as a failure instead of throwing.
std::string body_text(const HttpResponse& response) {
  const auto* text = std::get_if<std::string>(&response.body);
  return text ? *text : std::string();
}

// A day's text in the form the filters take.
std::string iso_day(Day day) {
  // The zero padding matters: day_prefix refuses a one-digit month such as "2024-5-01xx", so an
  // unpadded day would be ignored by the filters instead of compared.
  const auto date = kernel::civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Only the first ten bytes are read as the date and what follows is ignored, provided the cut
// falls between characters. The date has to exist in the calendar: 30 February is refused, and 29
// February 2024 lies 62 days before 1 May (1 + 31 + 30).
TEST(DashboardDates, DayPrefix) {
  const struct {
    std::string text;
    std::optional<Day> day;
  } cases[] = {
      {"2024-05-01", kMay1},
      {"2024-05-01T12:00:00Z", kMay1},
      {"2024-05-01 whatever", kMay1},
      {"2024-05-01é", kMay1},  // the eleventh byte begins a character
      {"2024-05-0é", std::nullopt},  // and here it falls inside one
      {"2024-05-0", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"2024/05/01", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-02-29", kMay1 - 62},
      {"2024-5-01xx", std::nullopt},
      {"+024-05-01", std::nullopt},
      {"1970-01-01", 0},
      {"0000-01-01", -719'528},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard::day_prefix(c.text), c.day) << c.text;
}

// Covers what counts as a readable instant. Text with a zone is turned into UTC, so 00:30 at
// +03:00 lies 150 minutes before midnight, and the fraction is cut to milliseconds, .1239 giving
// 123. Text of an integer may be zero or negative, while a JSON number must be a positive integer,
// so 5.0 and -5 are refused. Very large values are refused even where they would fit 64 bits, as
// 9000000000000000000 does.
TEST(DashboardDates, InstantOfTheFirstReadableKey) {
  const struct {
    std::string task;
    std::optional<std::int64_t> at;
  } cases[] = {
      {R"({"createdAt":"2024-05-01T00:30:00+03:00"})", kMay1Ms - 150 * 60'000},
      {R"({"createdAt":"2024-05-01t00:00:00.1239z"})", kMay1Ms + 123},
      {R"({"createdAt":"2024-05-01 00:00:00-00:30"})", kMay1Ms + 30 * 60'000},
      {R"({"createdAt":"1969-12-31T23:59:59.9999Z"})", -1},
      {R"({"createdAt":"1714521600000"})", kMay1Ms},
      {R"({"createdAt":"+5"})", 5},
      {R"({"createdAt":"-1"})", -1},
      {R"({"createdAt":"0"})", 0},
      {R"({"createdAt":"-8000000000000000"})", -8'000'000'000'000'000},
      {R"({"createdAt":1714521600000})", kMay1Ms},
      // Not readable: the next key is tried.
      {R"({"createdAt":"2024-05-01T00:00:00","timestamp":7})", 7},
      {R"({"createdAt":"2024-05-01","timestamp":"2024-05-01T00:00:00Z"})", kMay1Ms},
      {R"({"createdAt":"2024-05-01T00:00:00+0300","timestamp":"8"})", 8},
      {R"({"createdAt":" 5","timestamp":null})", std::nullopt},
      {R"({"createdAt":0})", std::nullopt},
      {R"({"createdAt":-5})", std::nullopt},
      {R"({"createdAt":1.5})", std::nullopt},
      {R"({"createdAt":5.0})", std::nullopt},
      {R"({"createdAt":"99999999999999999999"})", std::nullopt},
      {R"({"createdAt":"9000000000000000000"})", std::nullopt},
      {R"({"createdAt":9000000000000000000})", std::nullopt},
      {R"({"createdAt":true,"timestamp":[1]})", std::nullopt},
      {R"({"updatedAt":5})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dashboard::instant_of(parse(c.task), dashboard::kCreatedKeys), c.at) << c.task;
  }
  // The updated keys skip createdAt even though it is readable here, and take the value under
  // "updated". In the cases above, the created keys likewise pass over updatedAt.
  EXPECT_EQ(dashboard::instant_of(parse(R"({"createdAt":5,"updated":6})"), dashboard::kUpdatedKeys), 6);
}

// Unlike an instant, a due text keeps the day as written: 23:30 at -05:00 is already 2 May in UTC
// but stays 1 May. A number is milliseconds rounded down to its UTC day, so 1714521599999 is 30
// April. Text of a number, which instant_of accepts, is no due day.
TEST(DashboardDates, DueDay) {
  const struct {
    std::string task;
    std::optional<Day> day;
  } cases[] = {
      {R"({"dueDate":"2024-05-01T23:30:00-05:00"})", kMay1},
      {R"({"dueDate":"2024-05-01"})", kMay1},
      {R"({"dueDate":1714521600000})", kMay1},
      {R"({"dueDate":1714521599999})", kMay1 - 1},
      {R"({"dueDate":"1714521600000"})", std::nullopt},
      {R"({"dueDate":"0"})", std::nullopt},
      {R"({"dueDate":0})", std::nullopt},
      {R"({"dueDate":-5})", std::nullopt},
      {R"({"dueDate":{"at":"2024-05-01"}})", std::nullopt},
      {R"({"dueDate":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("2024-05-01")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard::due_day(parse(c.task)), c.day) << c.task;
}

// Conditions are joined by "and", and a malformed one is ignored: filters that are no object, a
// list given as text, an unreadable bound, an unknown preset. A non-empty list holding no texts is
// different, since [1,2] lets nothing through. Values match exactly, with case and spaces. Created
// bounds compare UTC days, so 1 May 00:30 at +03:00 counts as 30 April, and a task without the
// date fails a lower bound.
TEST(DashboardFilters, EveryConditionAndItsAbsence) {
  // The preset cases build their dates from the kToday handed to matches_filters, not from the
  // clock. They pin the edges: this week runs from today through today + 7 inclusive, and a task
  // due today is not yet overdue.
  const std::string today = iso_day(kToday);
  const struct {
    std::string filters;
    std::string task;
    bool pass;
  } cases[] = {
      {"null", R"({})", true},
      {R"(["statuses"])", R"({})", true},
      {R"("x")", R"({})", true},
      {R"({})", R"({})", true},
      {R"({"statuses":[]})", R"({})", true},
      {R"({"statuses":[1,2]})", R"({"status":"1"})", false},
      {R"({"statuses":["s1"]})", R"({})", false},
      {R"({"statuses":["s1"]})", R"({"status":"s1"})", true},
      {R"({"statuses":["s1"]})", R"({"status":"S1"})", false},
      {R"({"statuses":[" s1"]})", R"({"status":"s1"})", false},
      {R"({"statuses":"s1"})", R"({"status":"x"})", true},
      {R"({"taskTypes":["a"]})", R"({"typeId":"a"})", true},
      {R"({"taskTypes":["a"]})", R"({"typeId":""})", false},
      {R"({"priorities":["p"],"statuses":["s"]})", R"({"priority":"p","status":"s"})", true},
      {R"({"priorities":["p"],"statuses":["s"]})", R"({"priority":"p","status":"x"})", false},
      {R"({"assignees":["u1"]})", R"({"performerIds":["u2"],"performerId":"u1"})", true},
      {R"({"assignees":["u1"]})", R"({"performerIds":["u1"]})", true},
      {R"({"assignees":["u1"]})", R"({})", false},
      {R"({"assignees":[1]})", R"({"performerId":"1"})", false},
      {R"({"createdFrom":"2024-05-01"})", R"({"createdAt":"2024-05-01T00:30:00+03:00"})", false},
      {R"({"createdFrom":"2024-05-01T12:00:00Z"})", R"({"createdAt":"2024-05-01T00:30:00Z"})", true},
      {R"({"createdFrom":"2024-05-01"})", R"({})", false},
      {R"({"createdTo":"2024-04-30"})", R"({"createdAt":"2024-05-01T00:30:00+03:00"})", true},
      {R"({"createdTo":"2024/05/01"})", R"({"createdAt":"2099-01-01T00:00:00Z"})", true},
      {R"({"createdTo":20240501})", R"({"createdAt":"2099-01-01T00:00:00Z"})", true},
      {R"({"createdFrom":"2024-05-01","createdTo":"2024-05-01"})", R"({"createdAt":"x","timestamp":1714521600000})",
       true},
      {R"({"updatedFrom":"2024-05-02"})", R"({"createdAt":"2024-05-03T00:00:00Z","updated":"1714521600000"})", false},
      {R"({"updatedTo":"2024-05-02"})", R"({"updatedAt":"2024-05-01T00:00:00Z"})", true},
      {R"({"dueDateFrom":"2024-05-01","dueDateTo":"2024-05-01"})", R"({"dueDate":"2024-05-01T23:30:00-05:00"})", true},
      {R"({"dueDateTo":"2024-04-30"})", R"({"dueDate":1714521600000})", false},
      {R"({"dueDateFrom":"2024-05-01"})", R"({"dueDate":0})", false},
      {R"({"dueDatePreset":"due_today"})", R"({})", false},
      {R"({"dueDatePreset":"due_today"})", R"({"dueDate":")" + today + R"("})", true},
      {R"({"dueDatePreset":"due_this_week"})", R"({"dueDate":")" + iso_day(kToday + 7) + R"("})", true},
      {R"({"dueDatePreset":"due_this_week"})", R"({"dueDate":")" + iso_day(kToday + 8) + R"("})", false},
      {R"({"dueDatePreset":"due_this_week"})", R"({"dueDate":")" + iso_day(kToday - 1) + R"("})", false},
      {R"({"dueDatePreset":"overdue"})", R"({"dueDate":")" + today + R"("})", false},
      {R"({"dueDatePreset":"overdue"})", R"({"dueDate":")" + iso_day(kToday - 1) + R"("})", true},
      {R"({"dueDatePreset":"someday"})", R"({})", true},
      {R"({"dueDatePreset":1})", R"({})", true},
  };
  // Both texts go into the failure message because many cases share the same filters and differ
  // only in the task.
  for (const auto& c : cases) {
    EXPECT_EQ(dashboard::matches_filters(parse(c.task), parse(c.filters), kToday), c.pass) << c.filters << " " << c.task;
  }
}

// The group text is trimmed, including the no-break space, and lower-cased, then known spellings
// are mapped; an unknown one such as "Review" is kept as "review". The name is consulted only when
// the group is blank or not text. In a name, cancellation wins over completion ("Cancelled,
// done"), and a name that matches nothing gives planned, which is why "Backlog" is not_started as
// a group but planned as a name.
TEST(DashboardRules, StatusGroups) {
  const struct {
    std::string status;
    std::string_view group;
  } cases[] = {
      {R"({"group":" In_Progress "})", "started"},
      {R"({"group":"\u00a0TODO"})", "planned"},
      {R"({"group":"backlog"})", "not_started"},
      {R"({"group":"Unstarted"})", "not_started"},
      {R"({"group":"ACTIVE"})", "started"},
      {R"({"group":"Closed","name":"Отменено"})", "completed"},
      {R"({"group":"Canceled"})", "cancelled"},
      {R"({"group":"Review"})", "review"},
      {R"({"group":"  ","name":"Done"})", "completed"},
      {R"({"group":5,"name":"Отклонено"})", "cancelled"},
      {R"({"name":"Готово"})", "completed"},
      {R"({"name":"ЗАКРЫТА"})", "completed"},
      {R"({"name":"В работе"})", "started"},
      {R"({"name":"In Review"})", "started"},
      {R"({"name":"Cancelled, done"})", "cancelled"},
      {R"({"name":"Backlog"})", "planned"},
      {R"({"name":7})", "planned"},
      {R"({})", "planned"},
  };
  // The raw entry is printed, so a failure shows which member, group or name, was there to decide.
  for (const auto& c : cases) EXPECT_EQ(dashboard::status_group(parse(c.status)), c.group) << c.status;

  // Entries without a text id and values that are no object are skipped, leaving one key. For a
  // repeated id the later entry wins: "a" is first done, then review.
  const dashboard::GroupMap groups = dashboard::group_map(
      {parse(R"({"id":"a","group":"done"})"), parse(R"({"id":"a","group":"review"})"), parse(R"({"id":5})"), Json(3)});
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_EQ(dashboard::task_group(groups, parse(R"({"status":"a"})")), "review");
  // An id the map does not hold, a status that is not text and a missing status share one
  // fallback, planned, so task_group has an answer for each of them.
  EXPECT_EQ(dashboard::task_group(groups, parse(R"({"status":"b"})")), "planned");
  EXPECT_EQ(dashboard::task_group(groups, parse(R"({"status":5})")), "planned");
  EXPECT_EQ(dashboard::task_group(groups, parse(R"({})")), "planned");
}

// A non-empty color wins, then the icon is tried. An icon text holding a JSON object with a
// non-empty color yields that color; otherwise the text itself is the answer, even when it is
// empty or reads {"color":""}. An icon object gives its color even if empty, and the grey default
// appears only when neither member offers a text.
TEST(DashboardRules, ItemColour) {
  const struct {
    std::string item;
    std::string_view color;
  } cases[] = {
      {R"({"color":"#111","icon":"#222"})", "#111"},
      {R"({"color":"","icon":"#222"})", "#222"},
      {R"({"icon":"{\"color\":\"#333\"}"})", "#333"},
      {R"({"icon":"{\"color\":\"\"}"})", R"({"color":""})"},
      {R"({"icon":"[1]"})", "[1]"},
      {R"({"icon":""})", ""},
      {R"({"icon":{"color":""}})", ""},
      {R"({"icon":{"color":"#444"}})", "#444"},
      {R"({"icon":{"name":"star"}})", "#9CA3AF"},
      {R"({"icon":5})", "#9CA3AF"},
      {R"({"icon":null,"color":7})", "#9CA3AF"},
      {R"({})", "#9CA3AF"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard::item_color(parse(c.item)), c.color) << c.item;
}

// Compared as dumped text, so that writing 50.0 and not 50 is part of the check. The last digits
// depend on the order of arithmetic: 100 / 3 gives 33.333333333333336, while 1 / 3 * 100 gives
// 33.33333333333333. A whole of zero and a negative part both give 0.0.
TEST(DashboardRules, PercentagesAreWrittenWithAFraction) {
  EXPECT_EQ(kernel::json::dump(Json{dashboard::percentage(1, 2), dashboard::percentage(1, 3),
                                    dashboard::percentage(2, 3), dashboard::percentage(0, 3),
                                    dashboard::percentage(3, 0), dashboard::percentage(-1, 3), dashboard::percentage(3, 3)}),
            "[50.0,33.333333333333336,66.66666666666667,0.0,0.0,0.0,100.0]");
}

// --- The answer of one project --------------------------------------------------------------------

class Dashboard : public DiskTest {
 protected:
  // This override hides the base SetUp, so it has to call it, and does so before store() is used.
  // Each test of the fixture then begins with the project pr, with no tasks and no dictionaries.
  void SetUp() override {
    DiskTest::SetUp();
    put_all(store(), {entity("PROJECT", "pr", Json{{"name", "P"}}, "w", "w")});
  }

  // Stores the entries as the cached by-parent list of that kind for pr, so another project sees
  // none of them. The ASSERT leaves only this helper: the calling test runs on after a failure
  // here.
  void dictionary(std::string_view kind, std::string_view entries) {
    ASSERT_TRUE(store().caches().put_detail(fmt::format("BYPARENT:{}", kind), "pr", std::nullopt, parse(entries)).has_value());
  }
  // Tasks of the project named t1, t2, ... in the store's order, each with the members given.
  void tasks(std::initializer_list<std::string_view> members) {
    // Rows are collected first and written by one put_all at the end, so a call of this helper is
    // one write to the store.
    std::vector<Entity> rows;
    for (auto m : members) {
      Json data = parse(m);
      // The counter belongs to the fixture and is not reset between calls, so a second call in one
      // test continues with new ids instead of replacing t1.
      const std::string id = fmt::format("t{}", ++task_count_);
      // The three-digit padding keeps the order by name equal to the order given: unpadded, "task
      // 10" would sort before "task 2". A name among the members is overwritten.
      data["name"] = fmt::format("task {:03}", task_count_);
      // A projectId given by the test stays, which puts the task into another project although its
      // parent is still pr.
      if (!data.contains("projectId")) data["projectId"] = "pr";
      rows.push_back(entity("PROJECTTASK", id, data, "pr", "w"));
    }
    put_all(store(), rows);
  }

  // Runs the statistics inside one reading scope, while some tests call the overload that takes
  // the store itself. An error is recorded as a failure and a null value returned, so only tests
  // that expect success should use it.
  Json answer(std::string_view body) {
    auto reply = store().reading(
        [&](const store::ReadScope& scope) { return dashboard::statistics(scope, body, kNow); });
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
    if (!reply) return Json();
    EXPECT_EQ(reply->status, 200);
    // Part of every successful answer read through this helper: the header has to say that the
    // local copy answered.
    EXPECT_EQ(reply->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
    return parse(body_text(*reply));
  }
  // Computes the whole answer again on each call and keeps one member. A test that needs several
  // members of the same answer does better to keep the result of answer().
  Json answer_of(std::string_view key, std::string_view body = R"({"projectId":"pr"})") { return answer(body)[key]; }

  int task_count_ = 0;
};

// A missing projectId, one that is not text and a body that is no object give the same message.
// Broken JSON gives the position instead: "{" ends after its first character, so the error is at
// column 2.
TEST_F(Dashboard, BadBodiesAreRefused) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"{}", "неверный запрос: нет projectId"},
      {R"({"projectId":5})", "неверный запрос: нет projectId"},
      {R"({"projectId":null})", "неверный запрос: нет projectId"},
      {"[]", "неверный запрос: нет projectId"},
      {"{", "неверный запрос: тело статистики: line 1, column 2"},
  };
  for (const auto& c : cases) {
    auto reply = dashboard::statistics(store(), c.body, kNow);
    // An ASSERT, because error() on the next lines may be read only when there is no value.
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_TRUE(reply.error().is<error::BadRequest>());
    // Only the beginning is compared, as the message for broken JSON goes on after the position
    // with the parser's own words.
    EXPECT_TRUE(reply.error().message().starts_with(c.message)) << reply.error().message();
  }
}

// Three tasks must not be counted: one of another project, one whose projectId is the number 5 and
// one deleted. Filters given as an array are ignored.
TEST_F(Dashboard, AProjectWithNothing) {
  dictionary("item-statuses", R"([{"id":"s1","name":"Открыта","group":"todo","color":"#111"}])");
  put_all(store(), {entity("PROJECTTASK", "other", Json{{"projectId", "elsewhere"}, {"status", "s1"}}, "w", "w"),
                    entity("PROJECTTASK", "num", Json{{"projectId", 5}}, "w", "w"),
                    entity("PROJECTTASK", "gone", Json{{"projectId", "pr"}}, "w", "w", 1, true),
                    entity("MILESTONE", "m-other", Json{{"projectId", "elsewhere"}}, "w", "w")});
  auto reply = dashboard::statistics(store(), R"({"projectId":"pr","filters":[1]})", kNow);
  ASSERT_TRUE(reply.has_value());
  // The exact text pins which parts keep rows at zero. Every usable dictionary status is listed
  // and "Not assigned" stays with count 0, while milestones, priorities and types are empty lists.
  EXPECT_EQ(body_text(*reply),
            R"({"assigneeDistribution":[{"count":0,"memberAvatar":null,"memberEmail":null,"memberId":null,)"
            R"("memberName":"Not assigned","percentage":0.0}],"milestoneStatusDistribution":[],"offline":true,)"
            R"("priorityDistribution":[],"statusDistribution":[{"count":0,"percentage":0.0,"statusColor":"#111",)"
            R"("statusGroup":"planned","statusId":"s1","statusName":"Открыта"}],"summary":{"completed":0,"created":0,)"
            R"("dueSoon":0,"overdue":0,"totalTasks":0,"updated":0},"taskTypeDistribution":[]})");
  // A project the copy has never heard of answers the same way, without dictionaries.
  EXPECT_EQ(answer_of("statusDistribution", R"({"projectId":"nowhere"})"), Json::array());
  // The stored task num has the number 5 as its projectId; asking for the text "5" does not match
  // it, so ids are compared without conversion between types.
  EXPECT_EQ(answer_of("summary", R"({"projectId":"5"})")["totalTasks"], 0);
}

// The period reaches back from now with its lower bound included and has no upper bound, so a task
// created in 2999 counts in every period. A period that is zero, negative, fractional, null, text
// or too large for 64 bits falls back to seven days.
TEST_F(Dashboard, SummaryPeriodAndItsBounds) {
  const auto created = [](std::int64_t ms) { return fmt::format(R"({{"createdAt":"{}"}})", reply::iso_ms(ms)); };
  // Three pairs straddle the bounds of one, two and seven days by a single millisecond. With a
  // period of 2, c1, c2 and c3 count and c4 does not; adding the future task makes 4.
  const std::string c1 = created(kNow - kDay), c2 = created(kNow - kDay - 1), c3 = created(kNow - 2 * kDay),
                    c4 = created(kNow - 2 * kDay - 1), c5 = created(kNow - 7 * kDay), c6 = created(kNow - 7 * kDay - 1);
  // Has no createdAt, so it counts only through the fallback key, and as a JSON number rather than
  // text.
  const std::string by_timestamp = fmt::format(R"({{"timestamp":{}}})", kNow - 3 * kDay);
  // Eleven tasks, of which ten have a readable creation instant. The largest 64-bit period
  // therefore expects 10, which also shows that turning such a number of days into milliseconds
  // must not wrap round and cut off the tasks from the year 1 or before.
  tasks({c1, c2, c3, c4, c5, c6, by_timestamp, R"({"createdAt":"0001-01-01T00:00:00Z"})",
         R"({"timestamp":"-8000000000000000"})", R"({"createdAt":"2999-01-01T00:00:00Z"})", R"({})"});
  const struct {
    std::string days;
    std::int64_t created;
  } cases[] = {
      {"1", 2},  // c1 and the one in the future
      {"2", 4},
      {"7", 7},
      {"0", 7},
      {"-3", 7},
      {"2.5", 7},
      {"null", 7},
      {R"("14")", 7},
      {"14", 8},
      {"9223372036854775807", 10},
      {"9223372036854775808", 7},
  };
  for (const auto& c : cases) {
    const Json summary = answer_of("summary", fmt::format(R"({{"projectId":"pr","summaryPeriodDays":{}}})", c.days));
    EXPECT_EQ(summary["created"], c.created) << c.days;
    // The period narrows only the created count here; the total keeps all eleven tasks, including
    // the one without any date.
    EXPECT_EQ(summary["totalTasks"], 11) << c.days;
  }
}

// Due soon and overdue leave out completed and cancelled tasks, so the done task due yesterday and
// the cancelled one due today add to neither.
TEST_F(Dashboard, SummaryCountsByGroupAndDueDay) {
  dictionary("item-statuses",
             R"([{"id":"open","group":"todo"},{"id":"done","name":"Готово"},{"id":"off","group":"canceled"},)"
             R"({"id":"rev","group":"Review"}])");
  // One instant inside the default period of seven days and one well outside it, to separate the
  // tasks that were touched recently from the others.
  const std::string recent = reply::iso_ms(kNow - kHour), old = reply::iso_ms(kNow - 30 * kDay);
  const auto due = [](Day day) { return iso_day(day); };
  // The second task is due at 23:00 at -05:00 on the last day that counts. In UTC that is already
  // day + 8, so it is due soon only because the day is taken as written. The fifth gives its due
  // date as a number of milliseconds.
  tasks({
      fmt::format(R"({{"status":"open","dueDate":"{}"}})", due(kToday)),                       // due soon
      fmt::format(R"({{"status":"open","dueDate":"{}T23:00:00-05:00"}})", due(kToday + 7)),    // due soon
      fmt::format(R"({{"status":"rev","dueDate":"{}"}})", due(kToday + 8)),                    // neither
      fmt::format(R"({{"status":"missing","dueDate":"{}"}})", due(kToday - 1)),                // overdue
      fmt::format(R"({{"dueDate":{}}})", (kToday - 3) * kDay),                                  // overdue
      fmt::format(R"({{"status":"done","dueDate":"{}","updatedAt":"{}"}})", due(kToday - 1), recent),
      fmt::format(R"({{"status":"done","updated":"{}"}})", old),
      fmt::format(R"({{"status":"off","dueDate":"{}","updatedAt":"{}","createdAt":"{}"}})", due(kToday), recent, recent),
  });
  // Completed is 1 although two tasks are done, because the one last updated 30 days ago lies
  // outside the period. Updated is 2 because the cancelled task counts there beside the recent
  // done one.
  EXPECT_EQ(answer_of("summary"), (Json{{"completed", 1},
                                        {"created", 1},
                                        {"dueSoon", 2},
                                        {"overdue", 2},
                                        {"totalTasks", 8},
                                        {"updated", 2}}));
  // The filters narrow the set every count is taken from.
  EXPECT_EQ(answer_of("summary", R"({"projectId":"pr","filters":{"statuses":["open","done"]}})")["totalTasks"], 4);
  // matches_filters is given no status groups, so the preset goes by the due day alone and also
  // lets the done task due yesterday through. The overdue count then leaves that task out again:
  // three pass, two count.
  EXPECT_EQ(answer_of("summary", R"({"projectId":"pr","filters":{"dueDatePreset":"overdue"}})")["overdue"], 2);
}

// Dictionary entries that are no object or have no id are skipped, and the rest get a row even at
// count 0. Status ids found only on tasks follow as "Unknown", including the empty text.
TEST_F(Dashboard, StatusDistribution) {
  dictionary("item-statuses",
             R"([{"id":"open","name":"Открыта","group":"todo","color":"#111"},5,{"name":"no id"},)"
             R"({"id":"done","name":"Готово","icon":"{\"color\":\"#0f0\"}"},{"id":"blank","icon":{"color":""}}])");
  // Seven tasks, but only five have a text status. The other two get no row and still belong to
  // the whole, so two open tasks make 2 / 7, or 28.57 percent, and the shares do not add up to
  // 100.
  tasks({R"({"status":"open"})", R"({"status":"zzz"})", R"({"status":"open"})", R"({"status":"done"})",
         R"({"status":""})", R"({})", R"({"status":7})"});
  EXPECT_EQ(kernel::json::dump(answer_of("statusDistribution")),
            // The dictionary comes in its by-parent order: by order number, then id.
            R"([{"count":0,"percentage":0.0,"statusColor":"","statusGroup":"planned","statusId":"blank",)"
            R"("statusName":"Unknown"},)"
            R"({"count":1,"percentage":14.285714285714286,"statusColor":"#0f0","statusGroup":"completed",)"
            R"("statusId":"done","statusName":"Готово"},)"
            R"({"count":2,"percentage":28.571428571428573,"statusColor":"#111","statusGroup":"planned",)"
            R"("statusId":"open","statusName":"Открыта"},)"
            R"({"count":1,"percentage":14.285714285714286,"statusColor":"#9CA3AF","statusGroup":"planned",)"
            R"("statusId":"","statusName":"Unknown"},)"
            R"({"count":1,"percentage":14.285714285714286,"statusColor":"#9CA3AF","statusGroup":"planned",)"
            R"("statusId":"zzz","statusName":"Unknown"}])");
}

// Cancelled tasks are left out of the whole as well as the rows: six tasks, one cancelled, so two
// of type A make 2 / 5, or 40 percent. Here the first entry of a repeated id gives name and icon,
// unlike the group map, where the last one wins.
TEST_F(Dashboard, TypeDistributionOrder) {
  dictionary("item-statuses", R"([{"id":"off","group":"cancelled"}])");
  dictionary("task-types", R"([{"id":"A","name":"Alpha","icon":{"k":1}},{"id":"A","name":"Second"},{"id":"B","name":""}])");
  // An empty typeId is counted as no type and reported with a null id, whereas an empty status
  // keeps a row of its own.
  tasks({R"({"typeId":"A"})", R"({"typeId":"B"})", R"({"typeId":"C"})", R"({"typeId":""})", R"({"typeId":"A"})",
         R"({"typeId":"A","status":"off"})"});
  EXPECT_EQ(kernel::json::dump(answer_of("taskTypeDistribution")),
            R"([{"count":2,"percentage":40.0,"taskTypeIcon":{"k":1},"taskTypeId":"A","taskTypeName":"Alpha"},)"
            R"({"count":1,"percentage":20.0,"taskTypeIcon":null,"taskTypeId":null,"taskTypeName":"Not specified"},)"
            R"({"count":1,"percentage":20.0,"taskTypeIcon":null,"taskTypeId":"B","taskTypeName":"Unknown"},)"
            R"({"count":1,"percentage":20.0,"taskTypeIcon":null,"taskTypeId":"C","taskTypeName":"Unknown"}])");

  // Two of one type and one of another among three active tasks.
  put_all(store(), {entity("PROJECTTASK", "x1", Json{{"projectId", "p2"}, {"typeId", "B"}}, "w", "w"),
                    entity("PROJECTTASK", "x2", Json{{"projectId", "p2"}, {"typeId", "A"}}, "w", "w"),
                    entity("PROJECTTASK", "x3", Json{{"projectId", "p2"}, {"typeId", "A"}}, "w", "w")});
  // p2 was not stored as a project and has no dictionary, yet its tasks are counted. The B task
  // was written first, so A leading shows that the larger count comes first.
  const Json shares = answer_of("taskTypeDistribution", R"({"projectId":"p2"})");
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0]["taskTypeId"], "A");
  EXPECT_EQ(kernel::json::dump(shares[0]["percentage"]), "66.66666666666667");
  EXPECT_EQ(kernel::json::dump(shares[1]["percentage"]), "33.333333333333336");
}

// Numeric weights come first, from high to low: 3, 1, 0.5. An entry whose weight is missing or is
// text ranks after them, although the text "2" is still handed back unchanged. Among those, the
// priority with two tasks precedes the ones with a single task.
TEST_F(Dashboard, PriorityDistributionOrder) {
  dictionary("sprint-priorities",
             R"([{"id":"p1","name":"Low","weight":1,"color":"#111"},{"id":"p3","name":"High","weight":3,"icon":"#abc"},)"
             R"({"id":"pn","name":"Nw"},{"id":"pf","name":"Ff","weight":"2"},{"id":"pz","name":"Zero","weight":0.5}])");
  // Eight tasks cover the five dictionary entries, an id the dictionary lacks (px) and a task with
  // no priority, which gets the "None" row with a null id.
  tasks({R"({"priority":"p1"})", R"({"priority":"pn"})", R"({"priority":"p3"})", R"({})", R"({"priority":"px"})",
         R"({"priority":"pf"})", R"({"priority":"pz"})", R"({"priority":"pn"})"});
  EXPECT_EQ(kernel::json::dump(answer_of("priorityDistribution")),
            R"([{"count":1,"priorityColor":"#abc","priorityId":"p3","priorityName":"High","priorityWeight":3},)"
            R"({"count":1,"priorityColor":"#111","priorityId":"p1","priorityName":"Low","priorityWeight":1},)"
            R"({"count":1,"priorityColor":"#9CA3AF","priorityId":"pz","priorityName":"Zero","priorityWeight":0.5},)"
            R"({"count":2,"priorityColor":"#9CA3AF","priorityId":"pn","priorityName":"Nw","priorityWeight":null},)"
            R"({"count":1,"priorityColor":"#9CA3AF","priorityId":"pf","priorityName":"Ff","priorityWeight":"2"},)"
            R"({"count":1,"priorityColor":"#9CA3AF","priorityId":null,"priorityName":"None","priorityWeight":null},)"
            R"({"count":1,"priorityColor":"#9CA3AF","priorityId":"px","priorityName":"Unknown","priorityWeight":null}])");
}

// A task with several performers counts once for each, and the percentages are taken from the sum
// of those counts, not from the number of tasks. Here five active tasks give 2 + 2 + 1 + 1 = 6, so
// a count of 2 is 33.3 percent and not 40.
TEST_F(Dashboard, AssigneeDistribution) {
  dictionary("item-statuses", R"([{"id":"off","group":"cancelled"}])");
  // The empty name of u1 is passed over for displayName, and u3 shows that a deleted user still
  // lends its name and avatar. No record is stored for u2, so its row reads "Unknown member".
  put_all(store(), {entity("USER", "u1", Json{{"name", ""}, {"displayName", "Анна"}, {"email", "a@x"}, {"avatarUrl", "img"}}),
                    entity("USER", "u3", Json{{"fullName", "Борис"}, {"avatar", Json{{"s", 1}}}}, std::nullopt,
                           std::nullopt, 1, true)});
  // performerId is used when performerIds is empty. The last task has a number in the list and an
  // empty performerId, so nothing usable remains and it counts as not assigned.
  tasks({R"({"performerIds":["u1","u2"]})", R"({"performerId":"u1"})", R"({})", R"({"performerIds":[],"performerId":"u3"})",
         R"({"performerIds":["u1"],"status":"off"})", R"({"performerIds":[5],"performerId":""})"});
  EXPECT_EQ(kernel::json::dump(answer_of("assigneeDistribution")),
            // Equal shares and counts go by lower-cased name, in byte order.
            R"([{"count":2,"memberAvatar":null,"memberEmail":null,"memberId":null,"memberName":"Not assigned",)"
            R"("percentage":33.333333333333336},)"
            R"({"count":2,"memberAvatar":"img","memberEmail":"a@x","memberId":"u1","memberName":"Анна",)"
            R"("percentage":33.333333333333336},)"
            R"({"count":1,"memberAvatar":null,"memberEmail":null,"memberId":"u2","memberName":"Unknown member",)"
            R"("percentage":16.666666666666668},)"
            R"({"count":1,"memberAvatar":{"s":1},"memberEmail":null,"memberId":"u3","memberName":"Борис",)"
            R"("percentage":16.666666666666668}])");
}

// The entry has no group, so the task is cancelled through the name alone. It has every member a
// distribution could count, which makes each empty list below the result of the cancellation and
// not of missing data.
TEST_F(Dashboard, CancelledTasksCountOnlyInTheTotalsAndStatuses) {
  dictionary("item-statuses", R"([{"id":"off","name":"Отменена"}])");
  dictionary("task-types", R"([{"id":"A","name":"Alpha"}])");
  const std::string recent = reply::iso_ms(kNow - kHour);
  tasks({fmt::format(R"({{"status":"off","typeId":"A","priority":"p","performerId":"u1","dueDate":"{}",)"
                     R"("createdAt":"{}","updatedAt":"{}"}})",
                     iso_day(kToday - 1), recent, recent)});
  const Json all = answer(R"({"projectId":"pr"})");
  // The task was due yesterday and is still not overdue, while the total, created and updated
  // counts include it.
  EXPECT_EQ(all["summary"], (Json{{"completed", 0},
                                  {"created", 1},
                                  {"dueSoon", 0},
                                  {"overdue", 0},
                                  {"totalTasks", 1},
                                  {"updated", 1}}));
  EXPECT_EQ(all["statusDistribution"][0]["count"], 1);
  EXPECT_EQ(all["statusDistribution"][0]["statusGroup"], "cancelled");
  EXPECT_EQ(all["taskTypeDistribution"], Json::array());
  EXPECT_EQ(all["priorityDistribution"], Json::array());
  // u1 gets no row because its only task is cancelled; what remains is the "Not assigned" row at
  // zero, as in a project without tasks.
  EXPECT_EQ(all["assigneeDistribution"].size(), 1u);
  EXPECT_EQ(all["assigneeDistribution"][0]["memberName"], "Not assigned");
  EXPECT_EQ(all["assigneeDistribution"][0]["count"], 0);
}

// Statuses are compared in upper case, so "done" and "At_Risk" land in the fixed rows, which are
// listed in a set order even at zero. A status outside that set, "paused", gets a row after them.
// The deleted m4 and the m5 of another project are left out, so the whole is 3.
TEST_F(Dashboard, MilestoneStatuses) {
  put_all(store(), {entity("MILESTONE", "m1", Json{{"projectId", "pr"}, {"status", "done"}}, "pr", "w"),
                    entity("MILESTONE", "m2", Json{{"projectId", "pr"}, {"status", "At_Risk"}}, "pr", "w"),
                    entity("MILESTONE", "m3", Json{{"projectId", "pr"}, {"status", "paused"}}, "pr", "w"),
                    entity("MILESTONE", "m4", Json{{"projectId", "pr"}, {"status", "x"}}, "pr", "w", 1, true),
                    entity("MILESTONE", "m5", Json{{"projectId", "other"}, {"status", "DONE"}}, "w", "w")});
  EXPECT_EQ(kernel::json::dump(answer_of("milestoneStatusDistribution")),
            R"([{"count":0,"percentage":0.0,"status":"NOT_STARTED"},{"count":0,"percentage":0.0,"status":"IN_PROGRESS"},)"
            R"({"count":1,"percentage":33.333333333333336,"status":"AT_RISK"},)"
            R"({"count":1,"percentage":33.333333333333336,"status":"DONE"},{"count":0,"percentage":0.0,"status":"CANCELLED"},)"
            R"({"count":1,"percentage":33.333333333333336,"status":"PAUSED"}])");

  // An empty status counts as NOT_STARTED. The whole rises to four milestones, which makes the
  // share exactly 25.0.
  put_all(store(), {entity("MILESTONE", "m6", Json{{"projectId", "pr"}, {"status", ""}}, "pr", "w")});
  EXPECT_EQ(answer_of("milestoneStatusDistribution")[0], (Json{{"count", 1}, {"percentage", 25.0}, {"status", "NOT_STARTED"}}));
}

TEST_F(Dashboard, LocalEntriesAndTasksCount) {
  // A dictionary entry made here joins the node's cached list; a task changed here counts as changed.
  dictionary("item-statuses", R"([{"id":"open","name":"Открыта","orderIndex":1}])");
  // orderIndex 0 puts this entry before the cached one with 1. By id alone "open" would come
  // first, so its place at index 0 below proves that both sources are sorted together.
  put_all(store(), {entity("ITEMSTATUS", "s-local", Json{{"id", "s-local"}, {"name", "Готово"}, {"orderIndex", 0}}, "pr", "w")});
  tasks({R"({"status":"s-local"})", R"({"status":"open"})"});
  // The change is only queued, not written over the stored task, so the counts below have to come
  // from the task with its pending change applied. It names just the status: t2 must keep its
  // projectId from the stored data or it would drop out of the project.
  store::Change change;
  change.entity_type = "PROJECTTASK";
  change.entity_id = "t2";
  change.data = Json{{"status", "s-local"}};
  ASSERT_TRUE(store().queue().enqueue(std::move(change)).has_value());
  const Json statuses = answer_of("statusDistribution");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["statusId"], "s-local");
  // Task t1 had this status from the start and t2 gets it through the queued change, which leaves
  // "open" at zero but still listed.
  EXPECT_EQ(statuses[0]["count"], 2);
  EXPECT_EQ(statuses[0]["statusGroup"], "completed");
  EXPECT_EQ(statuses[1]["count"], 0);
}

TEST_F(Dashboard, TheTaskSideTableAnswersAsTheTasksDataAndFollowsEveryWrite) {
  dictionary("item-statuses", R"([{"id":"s1","name":"Открыта","group":"todo"},{"id":"s2","name":"Готово"}])");
  dictionary("task-types", R"([{"id":"bug","name":"Ошибка"}])");
  dictionary("sprint-priorities", R"([{"id":"hi","weight":9},{"id":"lo","weight":1}])");
  // Members of every form the readings meet: null, numbers, texts of numbers, the fallback keys,
  // escapes, non-text elements, nested values.
  tasks({R"({"status":"s1","typeId":"bug","priority":"hi","performerIds":["u1","u2"],"createdAt":"2024-05-09T10:00:00Z","dueDate":"2024-05-12"})",
         R"({"status":"s2","typeId":null,"priority":"lo","performerIds":[],"performerId":"u3","timestamp":"1715256000000","updated":1715256000000,"dueDate":1715000000000})",
         R"({"status":5,"typeId":"x\"y","performerIds":[1,"u1",{"a":null}],"createdAt":null,"updatedAt":"2024-05-10T00:00:00.5+03:00","dueDate":"bad"})",
         R"({"status":"s1","priority":{"id":"hi"},"performerId":"","createdAt":1715256000000.5,"dueDate":"2024-05-01T00:00:00Z"})",
         R"({"status":"s2","typeId":"bug","performerIds":"u1","updatedAt":"2024-05-10"})",
         R"({"status":"s1"})"});
  // Later writes: a task moved to another project and one back, a deleted task, a name changed
  // alone (the order), data changed under the same name, a task written by a tool.
  put_all(store(), {entity("PROJECTTASK", "t2", Json{{"projectId", "elsewhere"}, {"status", "s2"}, {"name", "task 002"}}, "pr", "w"),
                    entity("PROJECTTASK", "t6", Json{{"projectId", "pr"}, {"status", "s2"}, {"name", "a first"}, {"typeId", "bug"}}, "pr", "w"),
                    entity("PROJECTTASK", "t5", Json{{"projectId", "pr"}}, "pr", "w", 1, true)});
  // Changes the sort name directly in SQL without touching the data, so what the side table holds
  // about the name has to follow by trigger and not through the store's own write path.
  exec("UPDATE entities SET name_lc='zzz' WHERE id='t1'");
  exec("INSERT INTO entities(entity_type,id,parent_id,name_lc,data,deleted,updated_at) VALUES('PROJECTTASK','raw','pr',"
       "'raw','{\"projectId\": \"pr\", \"status\": \"s1\", \"performerIds\": [\"u9\"]}',0,1)");
  // The bodies cover the unfiltered answer, a short period with assignees, a mix of status, preset
  // and date filters, and the project t2 was moved to.
  const std::vector<std::string> bodies = {
      R"({"projectId":"pr"})",
      R"({"projectId":"pr","summaryPeriodDays":3,"filters":{"assignees":["u1","u3"]}})",
      R"({"projectId":"pr","filters":{"statuses":["s1"],"dueDatePreset":"overdue","createdFrom":"2024-05-01"}})",
      R"({"projectId":"elsewhere"})",
  };
  std::vector<Json> answers;
  // These answers, taken with the side table in place, are the reference for both comparisons
  // below.
  for (const auto& body : bodies) answers.push_back(answer(body));
  // Left in pr are t1, t3, t4, t6 and raw; t2 has moved away and t5 is deleted.
  EXPECT_EQ(answers[0]["summary"]["totalTasks"], 5);
  EXPECT_EQ(answers[3]["summary"]["totalTasks"], 1);

  // Without the side table's columns the tasks' own data answer the same.
  exec("DROP TRIGGER task_stats_insert; DROP TRIGGER task_stats_name; DROP INDEX task_index_dashboard; "
       "ALTER TABLE task_index DROP COLUMN stats; ALTER TABLE task_index DROP COLUMN name_lc; PRAGMA user_version=10");
  // The triggers and the index were dropped before the columns because SQLite refuses to drop a
  // column they still use. The version was set back to 10 so that the reopening below treats the
  // file as an older one and upgrades it.
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(answer(bodies[i]), answers[i]) << bodies[i];
  // A file of the program before them gets them, filled, when it opens.
  reopen();
  EXPECT_EQ(one<std::int64_t>("PRAGMA user_version"), store::kSchemaVersion);
  // All seven task rows are filled: t1 to t6 and raw. The deleted t5 and the moved t2 are among
  // them, so the upgrade does not pick rows by project or deletion.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_index WHERE stats IS NOT NULL"), 7);
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(answer(bodies[i]), answers[i]) << bodies[i];
}

// Each task counts as the JSON readings of its own data say (`instant_of`, `due_day`, `assignees_of`, a
// member's text), whatever form its members take: escapes, mixed lists, numbers, texts of numbers.
TEST_F(Dashboard, EachTaskCountsAsTheReadingsOfItsDataSay) {
  // Two days to either side of today, so that each date falls clearly into one of the two due
  // counts and the bounds stay the business of the other tests.
  const std::string due_soon = iso_day(kToday + 2), overdue = iso_day(kToday - 2);
  const std::vector<std::string> datas = {
      R"({"status":"a\"b","typeId":"t\u0041","priority":"","performerIds":["x\"y","u1",2,null,"u1"],)"
      R"("createdAt":"2024-05-09T10:00:00Z","dueDate":")" + due_soon + R"("})",
      R"({"status":"s","performerIds":[],"performerId":"p\n","timestamp":"1715256000000","updated":1715256000000,)"
      R"("dueDate":)" + std::to_string(kNow - 2 * kDay) + "}",
      R"({"status":5,"typeId":["a"],"performerIds":"u1","performerId":"u2","createdAt":null,)"
      R"("timestamp":"2024-05-01T00:00:00Z","updatedAt":"2024-05-10T00:00:00.5+03:00","dueDate":"bad"})",
      R"({"priority":{"id":"hi"},"createdAt":1715256000000.5,"updatedAt":-5,"dueDate":")" + overdue + R"(T00:00:00Z"})",
      R"({"status":"","performerIds":["",""],"createdAt":"12","updated":"  2024-05-09T00:00:00Z","dueDate":true})",
      R"({"status":"\u0441","typeId":"т","priority":"p","performerIds":["ю",{"id":"u"}],"performerId":"z",)"
      R"("updatedAt":"2024-05-09","dueDate":")" + overdue + R"(ф"})",
  };
  for (std::size_t i = 0; i < datas.size(); ++i) {
    Json data = parse(datas[i]);
    // Each task gets a project of its own, so an answer describes exactly one task and a mismatch
    // can be traced to one text. These projects have no dictionaries, so every task is in the
    // planned group and counts as active.
    data["projectId"] = fmt::format("p{}", i);
    tasks({kernel::json::dump(data)});
  }
  for (std::size_t i = 0; i < datas.size(); ++i) {
    const Json data = parse(datas[i]);
    SCOPED_TRACE(datas[i]);
    // A million days is roughly 2700 years, enough to take in every readable instant used here.
    // Created and updated therefore become 1 exactly when instant_of finds a value, whatever its
    // age.
    const Json got = answer(fmt::format(R"({{"projectId":"p{}","summaryPeriodDays":1000000}})", i));
    const auto due = dashboard::due_day(data);
    EXPECT_EQ(got["summary"], (Json{{"completed", 0},
                                    {"created", dashboard::instant_of(data, dashboard::kCreatedKeys) ? 1 : 0},
                                    {"dueSoon", due && *due >= kToday && *due <= kToday + 7 ? 1 : 0},
                                    {"overdue", due && *due < kToday ? 1 : 0},
                                    {"totalTasks", 1},
                                    {"updated", dashboard::instant_of(data, dashboard::kUpdatedKeys) ? 1 : 0}}));
    // The expected id of a member: its text, or null. The flag carries the difference between the
    // members: an empty status is still a status, while an empty type or priority counts as none.
    const auto text = [&](std::string_view key, bool non_empty) {
      auto value = kernel::json::get_str(data, key);
      return value && (!non_empty || !value->empty()) ? Json(std::string(*value)) : Json(nullptr);
    };
    const Json statuses = got["statusDistribution"];
    // Without a text status and without a dictionary there is nothing to list, so the distribution
    // is empty. Type and priority differ: they still have a row, with a null id.
    if (text("status", false).is_null()) {
      EXPECT_EQ(statuses, Json::array());
    } else {
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0]["statusId"], text("status", false));
    }
    EXPECT_EQ(got["taskTypeDistribution"][0]["taskTypeId"], text("typeId", true));
    EXPECT_EQ(got["priorityDistribution"][0]["priorityId"], text("priority", true));
    // Compared as maps from id to count, so the order of the rows plays no part here. Counts are
    // added up per id, which means a member listed in two rows would not go unnoticed.
    std::map<Json, std::int64_t> members, expected;
    for (const auto& entry : got["assigneeDistribution"]) members[entry["memberId"]] += entry["count"].get<std::int64_t>();
    for (auto id : dashboard::assignees_of(data)) ++expected[Json(std::string(id))];
    // A task without a usable performer is expected in the "Not assigned" row, whose memberId is
    // null, with a count of 1.
    if (expected.empty()) expected[Json(nullptr)] = 1;
    EXPECT_EQ(members, expected);
  }
}

// With the table renamed, the queries cannot find it. The failure has to come back as a database
// error and not as an answer full of zeros, which would look just like an empty project.
TEST_F(Dashboard, AStoreFailureIsTheAnswer) {
  tasks({R"({})"});
  exec("ALTER TABLE entities RENAME TO entities_away");
  auto reply = dashboard::statistics(store(), R"({"projectId":"pr"})", kNow);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is<error::Db>()) << reply.error().message();
  // Gives the table its name back, so that the fixture ends with the schema it began with.
  exec("ALTER TABLE entities_away RENAME TO entities");
}

}  // namespace
}  // namespace q7::sync::test

#include "sync/items/task_dates.h"

#include "kernel/text.h"
#include "kernel/time.h"

namespace q7::sync::items {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// The years a reading accepts: wide enough for every date the interface writes, small enough that
// their milliseconds fit signed 64 bits many times over.
constexpr std::int64_t kMaxYear = 262'143;

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned month_days(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; every reader consumes only on success.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat_any(std::string_view set) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  // `min` to `max` decimal digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < max && pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return v;
  }
  // A fraction after its dot: the milliseconds of its first three digits; the rest dropped.
  std::optional<std::int64_t> fraction_ms() {
    std::size_t n = 0;
    std::int64_t ms = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (n < 3) ms = ms * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) ms *= 10;
    return ms;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// "YYYY-MM-DD": exactly four year digits and two of each other field when `strict`, else a year of
// one to four digits (any number after a sign) and fields of one or two digits.
std::optional<Civil> read_date(Scan& s, bool strict) {
  std::optional<std::int64_t> year;
  if (strict) {
    year = s.digits(4, 4);
  } else if (s.eat('-')) {
    if (auto y = s.digits(1, 7)) year = -*y;
  } else if (s.eat('+')) {
    year = s.digits(1, 7);
  } else {
    year = s.digits(1, 4);
  }
  if (!year || *year > kMaxYear || *year < -kMaxYear || !s.eat('-')) return std::nullopt;
  auto month = s.digits(strict ? 2 : 1, 2);
  if (!month || *month < 1 || *month > 12 || !s.eat('-')) return std::nullopt;
  auto day = s.digits(strict ? 2 : 1, 2);
  if (!day || *day < 1 || *day > month_days(*year, static_cast<unsigned>(*month))) return std::nullopt;
  return Civil{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

// "HH:MM:SS" with an optional fraction: the milliseconds into the day (a leap second counts as the
// next second).
std::optional<std::int64_t> read_time(Scan& s, bool strict) {
  const std::size_t min = strict ? 2 : 1;
  auto hour = s.digits(min, 2);
  if (!hour || *hour > 23 || !s.eat(':')) return std::nullopt;
  auto minute = s.digits(min, 2);
  if (!minute || *minute > 59 || !s.eat(':')) return std::nullopt;
  auto second = s.digits(min, 2);
  if (!second || *second > 60) return std::nullopt;
  std::int64_t ms = 0;
  if (s.eat('.')) {
    auto fraction = s.fraction_ms();
    if (!fraction) return std::nullopt;
    ms = *fraction;
  }
  return ((*hour * 60 + *minute) * 60 + *second) * 1000 + ms;
}

// The zone of a date-time in minutes east of UTC: "Z" and "±HH:MM" in RFC 3339; "±HH:MM", "±HHMM" or
// "±HH MM" in the other form.
std::optional<std::int64_t> read_zone(Scan& s, bool rfc) {
  if (rfc && s.eat_any("Zz")) return 0;
  std::int64_t sign = 1;
  if (s.eat('-')) {
    sign = -1;
  } else if (!s.eat('+')) {
    return std::nullopt;
  }
  auto hours = s.digits(2, 2);
  if (!hours || *hours > 23) return std::nullopt;
  if (rfc) {
    if (!s.eat(':')) return std::nullopt;
  } else {
    (void)s.eat_any(": ");
  }
  auto minutes = s.digits(2, 2);
  if (!minutes || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

enum class Form { Rfc3339, WithZone, NoZone };

struct DateTime {
  Civil date;
  std::int64_t ms_of_day;
  std::optional<std::int64_t> zone_minutes;
};

std::optional<DateTime> read_date_time(std::string_view text, Form form) {
  const bool rfc = form == Form::Rfc3339;
  Scan s(text);
  auto date = read_date(s, rfc);
  if (!date || !(rfc ? s.eat_any("Tt ") : s.eat('T'))) return std::nullopt;
  auto time = read_time(s, rfc);
  if (!time) return std::nullopt;
  std::optional<std::int64_t> zone;
  if (form != Form::NoZone) {
    zone = read_zone(s, rfc);
    if (!zone) return std::nullopt;
  }
  if (!s.done()) return std::nullopt;
  return DateTime{*date, *time, zone};
}

std::int64_t utc_ms(const DateTime& t) {
  const std::int64_t local = kernel::days_from_civil(t.date.year, t.date.month, t.date.day) * kMsPerDay + t.ms_of_day;
  return local - t.zone_minutes.value_or(0) * 60'000;
}

std::optional<Day> bare_day(std::string_view text) {
  Scan s(text);
  auto date = read_date(s, false);
  if (!date || !s.done()) return std::nullopt;
  return kernel::days_from_civil(date->year, date->month, date->day);
}

}  // namespace

Day day_of_ms(std::int64_t ms) {
  return ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
}

std::optional<Day> parse_day(std::string_view text) {
  if (auto day = bare_day(text)) return day;
  for (Form form : {Form::Rfc3339, Form::WithZone}) {
    if (auto t = read_date_time(text, form)) return day_of_ms(utc_ms(*t));
  }
  if (auto t = read_date_time(text, Form::NoZone)) {
    return kernel::days_from_civil(t->date.year, t->date.month, t->date.day);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_moment(std::string_view text) {
  for (Form form : {Form::Rfc3339, Form::WithZone, Form::NoZone}) {
    if (auto t = read_date_time(text, form)) return utc_ms(*t);
  }
  if (auto day = bare_day(text)) return *day * kMsPerDay;
  return std::nullopt;
}

std::optional<std::int64_t> moment_of(const kernel::json::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return parse_moment(kernel::text::trim_white(value->get_ref<const std::string&>()));
  if (value->is_number_integer()) return kernel::json::as_i64(*value);
  return std::nullopt;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto t = read_date_time(text, Form::Rfc3339);
  if (!t) return std::nullopt;
  return utc_ms(*t);
}

std::optional<Day> parse_iso_day(std::string_view text) {
  Scan s(text);
  auto date = read_date(s, true);
  if (!date || !s.done()) return std::nullopt;
  return kernel::days_from_civil(date->year, date->month, date->day);
}

std::int64_t earliest_moment() {
  return kernel::days_from_civil(-kMaxYear, 1, 1) * kMsPerDay;
}

std::int64_t latest_moment() {
  return kernel::days_from_civil(kMaxYear + 1, 1, 1) * kMsPerDay - 1;
}

}  // namespace q7::sync::items

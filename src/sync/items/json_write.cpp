#include "sync/items/json_write.h"

#include "kernel/json_write.h"
#include "kernel/time.h"
#include "sync/reply/dates.h"

#include <array>
#include <charconv>

namespace q7::sync::items {
namespace json = kernel::json;

namespace {

// Appends `n` as `width` digits, zero-padded (n < 10^width).
void put_digits(char* at, unsigned n, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

}  // namespace

void write_json_int(std::string& out, std::int64_t n) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out.append(buf.data(), end);
}

// Years 0..9999 are written here without a formatting call, any other through it.
void write_iso_ms(std::string& out, std::int64_t ms) {
  const kernel::UtcTime t = kernel::utc_from_ms(ms);
  if (t.date.year < 0 || t.date.year > 9999) {
    json::append_string(out, reply::iso_ms(ms));
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" in quotes.
  char text[26] = "\"0000-00-00T00:00:00.000Z";
  text[25] = '"';
  put_digits(text + 1, static_cast<unsigned>(t.date.year), 4);
  put_digits(text + 6, t.date.month, 2);
  put_digits(text + 9, t.date.day, 2);
  put_digits(text + 12, t.hour, 2);
  put_digits(text + 15, t.minute, 2);
  put_digits(text + 18, t.second, 2);
  put_digits(text + 21, t.millisecond, 3);
  out.append(text, sizeof text);
}

}  // namespace q7::sync::items

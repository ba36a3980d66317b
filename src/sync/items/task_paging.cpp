/*
 * Reads a request's paging, finds the run of items it covers and appends the paging members to an
 * answer. The reader sets the bounds that the other steps rely on: a size of at least 1 and an
 * offset of at least 0.
 */
#include "sync/items/task_paging.h"

#include "sync/items/json_write.h"
#include "sync/items/readers.h"

#include <algorithm>
#include <limits>

namespace q7::sync::items::tasks {
namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // An overflowing product has no zero factor, so the two signs alone tell which limit it passed.
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : kMax;
  return out;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both signs agree, so one of them is enough.
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : kMax;
  return out;
}

Window window(std::int64_t n, const Paging& paging) {
  Window w;
  w.begin = std::min(paging.offset, n);
  // For 25 items, offset 20 and size 10, past is 30, the end is 25 and nothing follows.
  const std::int64_t past = sat_add(w.begin, paging.size);
  w.end = std::min(past, n);
  w.more = past < n;
  return w;
}

void write_paging(std::string& out, std::int64_t offset, const Paging& paging, std::int64_t total,
                  std::string_view last, std::int64_t last_value) {
  out += ",\"offset\":";
  write_json_int(out, offset);
  out += ",\"page\":";
  write_json_int(out, paging.page);
  out += ",\"size\":";
  write_json_int(out, paging.size);
  out += ",\"totalElements\":";
  write_json_int(out, total);
  out += ",\"";
  out += last;
  out += "\":";
  write_json_int(out, last_value);
}

std::int64_t pages(std::int64_t n, std::int64_t size) {
  // Rounds up without a sum that could overflow: 101 items at size 50 fill 3 pages, 0 items none.
  // The size must not be 0.
  return n / size + (n % size != 0 ? 1 : 0);
}

std::int64_t int_or(const Json& request, std::string_view key, std::int64_t fallback) {
  return int_value(json::find(request, key)).value_or(fallback);
}

Paging read_paging(const Json& request) {
  Paging p;
  p.size = std::max<std::int64_t>(int_or(request, "size", 50), 1);
  // A given offset wins over the page and is not aligned to one: 75 at size 50 stays 75, on page
  // 1.
  if (auto offset = int_value(json::find(request, "offset"))) {
    p.offset = std::max<std::int64_t>(*offset, 0);
    p.page = p.offset / p.size;
  } else {
    p.page = std::max<std::int64_t>(int_or(request, "page", 0), 0);
    // A page past every list is an empty page, never a wrapped-round offset.
    p.offset = sat_mul(p.size, p.page);
  }
  return p;
}

}  // namespace q7::sync::items::tasks

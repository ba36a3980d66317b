// Inside the offline task list: the paging of an answer. The request's page, size or offset read with
// every step saturated, the run of items a page shows and the paging members that end its object.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace q7::sync::items::tasks {

// Paging numbers of the request, every step saturated.
struct Paging {
  std::int64_t size = 50;
  std::int64_t page = 0;
  std::int64_t offset = 0;
};
// Sums and products held at the 64-bit limits instead of wrapping round.
std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);
// The items of a run of `n` from `offset`: first and end positions, and whether more follow.
struct Window {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool more = false;
};
Window window(std::int64_t n, const Paging& paging);
// Appends the paging members that end a page's object: ,"offset","page","size","totalElements" and
// then `last` (the pages or the groups).
void write_paging(std::string& out, std::int64_t offset, const Paging& paging, std::int64_t total,
                  std::string_view last, std::int64_t last_value);
// The pages of `size` items that `n` items fill.
std::int64_t pages(std::int64_t n, std::int64_t size);

// The request's integer member `key` (as `int_value` reads it), else `fallback`.
std::int64_t int_or(const kernel::json::Json& request, std::string_view key, std::int64_t fallback);
// The request's paging: "size" (at least 1), then "offset" when given (the page it falls in), else
// "page" (the offset it starts at).
Paging read_paging(const kernel::json::Json& request);

}  // namespace q7::sync::items::tasks

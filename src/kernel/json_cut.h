// Reading a node's page, where one record nesting deeper than the program reads must not make the
// whole page unreadable: a container opened past `kMaxDepth` is skipped to its end and a marker takes
// its place, so the records around it still read and the reader sets aside only the record holding it.
#pragma once
#include "kernel/json.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace q7::kernel::json {

struct CutDocument {
  Json value;
  // How many containers nested too deep were replaced by the marker.
  std::size_t cut = 0;
};

// parse() that replaces every container opened deeper than `kMaxDepth` by the marker instead of
// refusing the text. Syntax errors and repeated-key rules are those of parse(). Never throws.
std::expected<CutDocument, JsonError> parse_cutting_deep(std::string_view text);

// --- A page read record by record ----------------------------------------------------------------
// A page is one list of records, either the text itself or an array under a named member of the
// top-level object. Read whole, a page of many tiny records takes many times its text in memory; read
// record by record, each record is built, handed over and dropped before the next is read.

struct PageShape {
  // Members of the top-level object whose array elements are records.
  std::span<const std::string_view> lists;
  // Members of the top-level object kept whole beside the records (small values such as a position).
  std::span<const std::string_view> keep;
};

struct PageSink {
  // A member named as list `list` begins (again, when the object repeats it: the last one counts).
  std::function<void(std::size_t list)> list_started;
  // One record of list `list` (`lists.size()` when the text itself is the list), containers nested too
  // deep cut as parse_cutting_deep cuts them; `cut` says whether one was.
  std::function<void(std::size_t list, Json record, bool cut)> record;
  // When `record` is left empty: called once per record instead, which is then read through without
  // being built (the outline of a long page, read before its records are).
  std::function<void(std::size_t list)> skipped;
};

struct PageOutline {
  bool array = false;   // the text itself is the list
  bool object = false;  // the text is an object
  // Per list of the shape: the last member of that name was an array (its records were handed over).
  std::vector<bool> list_found;
  // The kept members present (an object, empty when none).
  Json kept = Json::object();
};

// Reads `text` as parse_cutting_deep would, handing records to `sink` as they are read. Syntax errors
// are those of parse(), for the whole text: a page that is not JSON is refused whole, whatever records
// were handed over before the error. Never throws: an exception out of the sink ends the read as its error.
std::expected<PageOutline, JsonError> read_page(std::string_view text, const PageShape& shape,
                                               const PageSink& sink);

// Whether `v` is, or holds at any depth, the marker of a container cut by parse_cutting_deep.
bool holds_cut(const Json& v);

}  // namespace q7::kernel::json

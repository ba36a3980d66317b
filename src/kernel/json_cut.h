// Reading a node's page, where one record nesting deeper than the program reads must not make the
// whole page unreadable: a container opened past `kMaxDepth` is skipped to its end and a marker takes
// its place, so the records around it still read and the reader sets aside only the record holding it.
#pragma once
#include "kernel/json.h"

#include <cstddef>
#include <expected>
#include <string_view>

namespace q7::kernel::json {

struct CutDocument {
  Json value;
  // How many containers nested too deep were replaced by the marker.
  std::size_t cut = 0;
};

// parse() that replaces every container opened deeper than `kMaxDepth` by the marker instead of
// refusing the text. Syntax errors and repeated-key rules are those of parse(). Never throws.
std::expected<CutDocument, JsonError> parse_cutting_deep(std::string_view text);

// Whether `v` is, or holds at any depth, the marker of a container cut by parse_cutting_deep.
bool holds_cut(const Json& v);

}  // namespace q7::kernel::json

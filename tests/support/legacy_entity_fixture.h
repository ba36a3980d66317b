// The earlier product's entity databases ("local.sqlite", "server.sqlite") for the migration's tests:
// every table and column its entity reader looks at, written as that product spelled them (mixed
// "parent_id" / "parentId", times as milliseconds or text, flags as numbers or text). Our own SQL,
// never a real earlier product's file.
#pragma once
#include <string_view>

namespace q7::test {

extern const std::string_view kLegacyEntitySchema;

}  // namespace q7::test

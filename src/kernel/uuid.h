// New random identifiers (version-4 UUIDs from the OpenSSL random generator) and the reader of the
// textual forms of a UUID that requests carry.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel {

// A random version-4 UUID in lower-case hyphenated form, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string new_uuid_v4();

// Reads a UUID in any of its usual textual forms, hex digits in either case: hyphenated
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), 32 plain hex digits, the hyphenated form in braces, or the
// hyphenated form behind "urn:uuid:" (the prefix in either case). Any version or variant. Gives the
// lower-case hyphenated form, or none for anything else (surrounding blanks included).
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace q7::kernel

// UUIDs: new random version-4 identifiers from the OpenSSL random generator, and the one reader of
// UUID texts that every route taking an id goes through.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel {

// A random version-4 UUID in lower-case hyphenated form, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string new_uuid_v4();

// Reads a UUID text of any version, in any of the forms clients write: hyphenated
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits without hyphens, either of these in braces, or
// the hyphenated form after "urn:uuid:"; hex digits of either case. Answers the lower-case hyphenated
// form (which sorts as the 16 bytes do); none for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace q7::kernel

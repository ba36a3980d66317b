// New random identifiers: version-4 UUIDs from the OpenSSL random generator.
#pragma once
#include <string>

namespace q7::kernel {

// A random version-4 UUID in lower-case hyphenated form, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string new_uuid_v4();

}  // namespace q7::kernel

// Writing JSON text straight into a string, without building a value, in the bytes dump() writes for
// the same value: the writers that answer thousands of records at a time (the offline task list, the
// records converted from an earlier product's database) go through here instead of imitating the
// library each on its own.
#pragma once
#include <string>
#include <string_view>

namespace q7::kernel::json {

// Appends `text` as the JSON string dump() writes of it: '"', '\\' and the control characters
// escaped (\b \f \n \r \t, the others \u00xx in lower-case hex), every other character as it is.
// Text that is not valid UTF-8 goes through dump() itself, which writes its invalid sequences as
// U+FFFD.
void append_string(std::string& out, std::string_view text);

}  // namespace q7::kernel::json

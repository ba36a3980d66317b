// The content type of a new attachment, from its file name.
#pragma once
#include <string_view>

namespace q7::sync::disk {

// The content type of a new attachment from its file name's extension (the text after the last ".",
// the whole name when it has none, in ASCII lower case); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace q7::sync::disk

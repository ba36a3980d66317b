// The web interface's files, served from its folder: GET and HEAD, one byte range, conditional
// requests by entity tag and date, and the folder's "index.html" for every path that names no file
// (so every route of the interface loads the application). No request path leaves the folder: a
// decoded "..", an encoded "/" or "\", a NUL byte or a symbolic link that points outside never
// reach a file outside it.
#pragma once
#include "kernel/http.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace q7::proxy::static_files {

// The file inside `root` (canonical) that the request path names, or none; `root` itself must be
// canonical. Blocking.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path);

// The whole answer. Blocking: reads the file system.
kernel::HttpResponse serve(const std::filesystem::path& root, std::string_view method, std::string_view path,
                           const kernel::Headers& headers);

// By the file's extension.
std::string_view file_type(std::string_view name);

}  // namespace q7::proxy::static_files

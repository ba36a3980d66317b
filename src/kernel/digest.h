// Content digests shared by every module that names things by their hash.
#pragma once
#include <string>
#include <string_view>

namespace q7::kernel {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace q7::kernel

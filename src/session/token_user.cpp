// The user id inside an access token.
#include "session/secrets.h"

#include "kernel/json.h"

#include <cstdint>

namespace q7::session::secrets {
namespace {

// Base64 of either alphabet, even mixed; padding optional and the first "=" ends the data; the bits
// of an incomplete last group are dropped.
std::optional<std::string> decode_base64_any(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    std::uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0') + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Six bits enter per character and a byte leaves once eight are held. For "TW" the values 19
    // and 22 make 1238 in 12 bits, so 1238 >> 4 gives 77, "M", and 4 bits wait for the next
    // character.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      // Clears the bits just written, so acc stays small and the next shift cannot push old data
      // through it.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> token_user(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // The payload ends at the second dot; with a single dot it runs to the end of the token.
  if (const auto end = payload.find('.'); end != std::string_view::npos) payload = payload.substr(0, end);

  auto bytes = decode_base64_any(payload);
  if (!bytes) return std::nullopt;
  auto claims = kernel::json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;

  const kernel::json::Json* id = kernel::json::find(*claims, "userId");
  // "sub" is consulted only when "userId" is absent: a "userId" of an unusable type yields none
  // rather than falling back.
  if (id == nullptr) id = kernel::json::find(*claims, "sub");
  if (id == nullptr) return std::nullopt;
  if (auto text = kernel::json::as_str(*id)) return std::string(*text);
  // A numeric id is returned as decimal text, so 42 and "42" name the same user.
  if (auto number = kernel::json::as_i64(*id)) return std::to_string(*number);
  return std::nullopt;
}

}  // namespace q7::session::secrets

// The offline sign-in record of one server and its password verifier. A user who signed in online
// once may sign in again on this computer while the node cannot be reached: the record keeps the
// login, a salted PBKDF2-HMAC-SHA-256 verifier (never the password), a copy of the profile answer and
// the times that bound how long offline sign-in stays allowed. It is stored as the desktop.db setting
// "offline_login:{server}". `make_verifier` and `check` take a noticeable fraction of a second: run
// them on the blocking pool.
#pragma once
#include "kernel/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::session::offline_login {

enum class TermCheck { Expired = 0, ClockBack = 1, Valid = 2 };

struct Term {
  TermCheck check = TermCheck::Expired;
  std::uint32_t hours = 0;  // the term that was applied

  friend bool operator==(const Term&, const Term&) = default;
};

struct OfflineLogin {
  std::string login{};                        // trimmed login of the last online sign-in
  std::optional<std::string> user_id{};       // the node's id of that user
  std::string verifier{};                     // "pbkdf2-sha256$<rounds>$<salt hex>$<key hex>"
  std::optional<kernel::json::Json> me{};     // the node's "/v1/me" answer for this user
  std::optional<std::int64_t> online_at{};    // Unix seconds, last known online
  std::optional<std::uint32_t> hours{};       // how long after online_at offline sign-in stays allowed
  std::optional<bool> sso_only{};             // the account signs in only through single sign-on
  std::optional<std::int64_t> server_time{};  // the node's clock as last seen, Unix seconds

  // Compact JSON, members in the order above, absent values as null.
  std::string to_json() const;
  // Reads a stored record. `login` and `verifier` are required; null and absent are the same; unknown
  // members are ignored; a repeated member or a value of the wrong type is an error (the text).
  static std::expected<OfflineLogin, std::string> from_json(std::string_view text);

  // Whether offline sign-in is allowed at `now` (Unix seconds), and the term applied.
  Term within_term(std::int64_t now) const;

  friend bool operator==(const OfflineLogin&, const OfflineLogin&) = default;
};

// A new verifier of `password` (its UTF-8 bytes as given, not trimmed) with a fresh random salt.
std::string make_verifier(std::string_view password);
// True when `password` matches; a malformed verifier never matches.
bool check(std::string_view password, std::string_view verifier);
// Logins compare trimmed, ASCII letters without regard to case; other letters exactly.
bool same_login(std::string_view a, std::string_view b);

std::string hex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);

}  // namespace q7::session::offline_login

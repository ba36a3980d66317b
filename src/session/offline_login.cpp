// The offline sign-in record, its JSON form and the PBKDF2 password verifier.
#include "session/offline_login.h"

#include "kernel/text.h"
#include "kernel/uuid.h"
#include "session/limits.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <limits>
#include <set>
#include <utility>

namespace q7::session::offline_login {
namespace {

namespace json = kernel::json;
using json::Json;

// The first piece of every verifier that make_verifier writes. check() refuses any other text
// here, so changing it would make stored verifiers stop matching.
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Finds a member named twice in the top-level object; the nested values (the profile answer) may
// repeat keys as they like, as the node wrote them.
class TopLevelKeys : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Arrays are counted as well as objects, so depth_ is 1 only directly inside the outermost
    // object. In {"login":"a","me":{"x":1,"x":2}} the names login and me are seen at depth 1, both
    // x at depth 2.
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(k).second) {
      repeated = k;
      // Returning false stops the parser; the first repeated name is enough for the error text.
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

std::string json_or_null(const std::optional<std::string>& v) {
  return v ? json::dump(Json(*v)) : "null";
}
template <class T>
std::string number_or_null(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string wrong_type(std::string_view field, std::string_view expected) {
  return fmt::format("invalid type for field `{}`, expected {}", field, expected);
}

// A member that is absent or null reads as none; any other kind must be what `read` accepts.
template <class T, class Read>
std::expected<std::optional<T>, std::string> optional_member(const Json& obj, std::string_view name,
                                                             std::string_view expected, Read read) {
  const Json* v = json::find(obj, name);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  // There are two levels of result: an absent member is a success holding no value, while an empty
  // answer from read means the wrong kind and becomes an error.
  std::optional<T> value = read(*v);
  if (!value) return std::unexpected(wrong_type(name, expected));
  return value;
}

// Used both to make a verifier and to check one, so the same password, salt and round count give
// the same key. The round count must fit an int; check() lets through at most 10000000.
std::vector<std::uint8_t> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::uint32_t iterations) {
  std::vector<std::uint8_t> key(kVerifierKeyBytes);
  // An empty salt is legal for PBKDF2; OpenSSL only needs a valid pointer for it.
  static constexpr std::uint8_t kNoSalt = 0;
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.empty() ? &kNoSalt : salt.data(),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

// The 16 bytes of a new random version-4 UUID, in its standard byte order.
std::array<std::uint8_t, 16> uuid_bytes() {
  std::string digits = kernel::new_uuid_v4();
  // Without its four hyphens the usual 36-character UUID text is 32 hex digits, which unhex turns
  // into 16 bytes.
  std::erase(digits, '-');
  auto bytes = unhex(digits);
  std::array<std::uint8_t, 16> out{};
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is. "4294967295" is accepted, "4294967296"
    // is not.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- Record ----------------------------------------------------------------------------------------

std::string OfflineLogin::to_json() const {
  // The text is put together by hand so that the order of members does not depend on how the Json
  // type orders its own objects. Strings still go through json::dump for quoting and escaping.
  std::string out = "{\"login\":";
  out += json::dump(Json(login));
  out += ",\"user_id\":" + json_or_null(user_id);
  out += ",\"verifier\":" + json::dump(Json(verifier));
  out += ",\"me\":" + (me ? json::dump(*me) : std::string("null"));
  out += ",\"online_at\":" + number_or_null(online_at);
  out += ",\"hours\":" + number_or_null(hours);
  out += ",\"sso_only\":" + (sso_only ? std::string(*sso_only ? "true" : "false") : std::string("null"));
  out += ",\"server_time\":" + number_or_null(server_time);
  out += "}";
  return out;
}

std::expected<OfflineLogin, std::string> OfflineLogin::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  // The parsed document holds one value per name and no longer shows a repeat, so the text is read
  // a second time just to look for one.
  TopLevelKeys keys;
  (void)Json::sax_parse(text.begin(), text.end(), &keys);
  if (keys.repeated) return std::unexpected(fmt::format("duplicate field `{}`", *keys.repeated));

  OfflineLogin r;
  // These two are required, so they are looked up here and not through optional_member, which
  // would accept an absent one. Each pair carries a pointer to the field of r to fill.
  for (auto [name, field] : {std::pair{"login", &r.login}, std::pair{"verifier", &r.verifier}}) {
    const Json* v = json::find(*doc, name);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
    auto s = json::as_str(*v);
    if (!s) return std::unexpected(wrong_type(name, "a string"));
    *field = std::string(*s);
  }

  auto user_id = optional_member<std::string>(*doc, "user_id", "a string", [](const Json& v) {
    auto s = json::as_str(v);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  });
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  r.user_id = std::move(*user_id);

  // Any JSON value other than null is kept as it is; its shape is not checked here.
  if (const Json* me = json::find(*doc, "me"); me != nullptr && !me->is_null()) r.me = *me;

  auto online_at = optional_member<std::int64_t>(*doc, "online_at", "i64", json::as_i64);
  if (!online_at) return std::unexpected(std::move(online_at.error()));
  r.online_at = *online_at;

  auto hours =
      optional_member<std::uint32_t>(*doc, "hours", "u32", [](const Json& v) -> std::optional<std::uint32_t> {
        auto n = json::as_u64(v);
        // The range is tested before narrowing: 4294967296 would otherwise become 0, which
        // within_term counts as a term of one hour.
        if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
      });
  if (!hours) return std::unexpected(std::move(hours.error()));
  r.hours = *hours;

  auto sso_only = optional_member<bool>(*doc, "sso_only", "a boolean", json::as_bool);
  if (!sso_only) return std::unexpected(std::move(sso_only.error()));
  r.sso_only = *sso_only;

  auto server_time = optional_member<std::int64_t>(*doc, "server_time", "i64", json::as_i64);
  if (!server_time) return std::unexpected(std::move(server_time.error()));
  r.server_time = *server_time;
  return r;
}

Term OfflineLogin::within_term(std::int64_t now) const {
  // Differences of two 64-bit times may not fit 64 bits.
  using Wide = __int128;
  std::uint32_t h = kDefaultOfflineHours;
  // No stored term means 72 hours, and a stored 0 is raised to 1.
  if (hours) h = *hours == 0 ? 1 : *hours;

  // With server_time 1000000, a local time of 999700 is exactly 300 seconds behind and passes;
  // 999699 gives ClockBack.
  if (server_time && Wide{*server_time} - now > kServerClockSlackSecs) return {TermCheck::ClockBack, h};
  // The later of the two clocks is used, so a local clock that lags within the slack does not
  // lengthen the term.
  const std::int64_t reference = server_time ? std::max(now, *server_time) : now;
  // Without a last online time there is nothing to count the term from, so the answer is Expired.
  if (!online_at) return {TermCheck::Expired, h};
  // A lead of up to one day passes; the age computed below is then zero or negative and counts as
  // Valid.
  if (Wide{*online_at} - reference > kOnlineAtFutureSlackSecs) return {TermCheck::ClockBack, h};
  // The limit itself is included: for 72 hours an age of 259200 seconds is Valid and 259201 is
  // Expired.
  if (Wide{reference} - *online_at <= Wide{h} * 3600) return {TermCheck::Valid, h};
  return {TermCheck::Expired, h};
}

// --- Verifier --------------------------------------------------------------------------------------

std::string make_verifier(std::string_view password) {
  std::vector<std::uint8_t> salt;
  salt.reserve(kVerifierSaltBytes);
  // Two UUIDs of 16 bytes make the 32-byte salt. The length comes from this loop;
  // kVerifierSaltBytes only sizes the reservation, so the two must be changed together.
  for (int i = 0; i < 2; ++i) {
    const auto part = uuid_bytes();
    salt.insert(salt.end(), part.begin(), part.end());
  }
  const auto key = derive(password, salt, kVerifierIterations);
  // The round count and the salt travel with the key, so verifiers made before a change of
  // kVerifierIterations can still be checked, as long as their count stays within the accepted
  // range.
  return fmt::format("{}${}${}${}", kScheme, kVerifierIterations, hex(salt), hex(key));
}

bool check(std::string_view password, std::string_view verifier) {
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto end = verifier.find('$', start);
    // Tested before storing, so a fifth piece is refused instead of written past the array. A
    // trailing '$' after the key also makes a fifth, empty piece.
    if (count == pieces.size()) return false;
    pieces[count++] =
        verifier.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != pieces.size() || pieces[0] != kScheme) return false;
  const auto iterations = parse_u32(pieces[1]);
  if (!iterations) return false;
  // The salt may have any length, even none, since unhex turns empty text into an empty vector;
  // only the key has a fixed size.
  const auto salt = unhex(pieces[2]);
  const auto expected = unhex(pieces[3]);
  if (!salt || !expected) return false;
  // Checked before derive, whose running time grows with the count: a damaged record asking for
  // 4000000000 rounds is turned away at once.
  if (*iterations < kVerifierMinIterations || *iterations > kVerifierMaxIterations) return false;
  // The comparison loop reads kVerifierKeyBytes bytes of expected, so a shorter key must not reach
  // it.
  if (expected->size() != kVerifierKeyBytes) return false;

  const auto actual = derive(password, *salt, *iterations);
  // Every byte is compared, with no early exit, so the time says nothing about where keys differ.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kVerifierKeyBytes; ++i)
    diff |= static_cast<std::uint8_t>(actual[i] ^ (*expected)[i]);
  return diff == 0;
}

bool same_login(std::string_view a, std::string_view b) {
  a = kernel::text::trim_white(a);
  b = kernel::text::trim_white(b);
  return kernel::text::iequals_ascii(a, b);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  // Two digits make one byte, so an odd length is refused. Empty text is valid and gives an empty
  // vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    // One bad digit rejects the whole text, so callers never get a partly decoded value.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3c" gives 3 << 4 | 12, which is 60.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace q7::session::offline_login

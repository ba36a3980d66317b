/*
 * Reduces a typed address to scheme, host and optional port, or to none as soon as a part is
 * invalid. The text is cleaned, the scheme is read, and the authority is cut out and split into
 * host and port. The host then takes one of two ways: a bracketed one is parsed as IPv6, any other
 * is percent-decoded, converted to ASCII, checked for forbidden characters and, if it ends in a
 * number, read as IPv4. That order matters, because decoding and conversion can both produce
 * characters the later checks must see. Nothing is kept between calls.
 */
#include "session/web_origin.h"
#include "kernel/text.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace q7::session {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for anything else; callers compare the result with zero or with their
// number base.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it is copied as it stands, and the domain check later refuses it.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Code points no domain may hold once it is in ASCII form.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 host: decimal, "0x" hex or leading-zero octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" does not come here and is read as decimal; "010" loses its zero and is read as
    // octal 8.
    part.remove_prefix(1);
    base = 8;
  }
  // Only a bare "0x" is empty at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The cap lies above the largest limit in parse_ipv4, so a clamped value is still refused
    // there, however many digits follow.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // already too large; stay bounded
  }
  return value;
}

// Returns at least one part, even for an empty host, so callers may use back() unchecked. "a."
// gives "a" and an empty part. The parts are views into host, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

// A host whose last part is a number is an IPv4 address, and must then be a valid one.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." is judged by "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The text is meaningful only when ok is true.
struct Ipv4 {
  bool ok = false;
  std::string text;
};

Ipv4 parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return {};
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return {};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return {};
  }
  // The last part fills all the bytes the earlier ones leave: with four parts it must be below
  // 256, with two below 2^24, with one below 2^32.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return {};
  std::uint64_t address = numbers.back();
  // Earlier parts take the high bytes in order. "127.1" gives 127 << 24 plus 1, written out as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFF);
  }
  return {true, std::move(text)};
}

// The ASCII form of a domain by the UTS #46 rules browsers apply (no hyphen or length checks).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
      &uidna_close);
  if (U_FAILURE(status) || !idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // Reset for each attempt, because ICU functions do nothing when handed a status that already
    // holds a failure.
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has a buffer that fits.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // These length, hyphen and empty-label errors are tolerated; any other error bit refuses the
    // domain.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Expects the host without its port. IPv6 keeps its brackets in the result, so a port can be
// appended after them without ambiguity.
std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string_view inside = raw.substr(1, raw.size() - 2);
    auto v6 = boost::urls::parse_ipv6_address(boost::core::string_view(inside.data(), inside.size()));
    if (!v6) return std::nullopt;
    // Appended piece by piece: "[" + text reads to g++ 12 at -O3 as an overlapping copy.
    std::string bracketed = "[";
    bracketed += v6->to_string();
    bracketed += ']';
    return bracketed;
  }
  std::string decoded = percent_decode(raw);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char& c : *ascii) {
    // Checked on the converted form, since an escape such as "%2F" or a full-width slash has
    // become a plain "/" only by now.
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
    c = kernel::text::ascii_lower(c);
  }
  // Also runs on the converted text, so digits that were escaped or full-width are recognised as
  // an IPv4 address.
  if (ends_in_number(*ascii)) {
    Ipv4 v4 = parse_ipv4(*ascii);
    if (!v4.ok) return std::nullopt;
    return v4.text;
  }
  return ascii;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view address) {
  // Leading and trailing controls and spaces go; tabs and line breaks go wherever they are.
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  std::string text;
  text.reserve(address.size());
  for (char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  // Text typed without a scheme is not completed: in "localhost:8080" the part before the colon is
  // read as the scheme "localhost" and refused below.
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(kernel::text::ascii_lower(c));
  }
  std::uint32_t default_port = 0;
  if (scheme == "https") {
    default_port = 443;
  } else if (scheme == "http") {
    default_port = 80;
  } else {
    return std::nullopt;
  }

  // Slashes are skipped before the authority's end is searched for; otherwise the search would
  // stop at the first of them and leave an empty host.
  std::size_t at = colon + 1;
  while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
  std::size_t end = text.find_first_of("/\\?#", at);
  std::string_view authority = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
  // The last "@" counts, so "a@b@host" leaves "host". This must precede the port search, because
  // "user:pw@host" has a colon of its own.
  if (std::size_t user = authority.rfind('@'); user != std::string_view::npos) {
    authority.remove_prefix(user + 1);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // Colons inside brackets belong to the IPv6 address: "[::1]:8080" splits into "[::1]" and
  // "8080".
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }

  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  std::string out = scheme + "://" + *parsed_host;
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits is refused before the number can
      // overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port != default_port) {
      out += ':';
      out += std::to_string(port);
    }
  }
  return out;
}

}  // namespace q7::session

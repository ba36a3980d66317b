/*
 * Makes and reads the 36-character lower-case hyphenated form of a UUID. The generator fills
 * sixteen bytes and writes them as hex; the reader strips a known wrapper, checks each character
 * and writes the digits out afresh, so different spellings of one UUID give equal strings. Neither
 * keeps state between calls.
 */
#include "kernel/uuid.h"
#include "kernel/text.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace q7::kernel {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator failed to seed (practically never): fall back to the system's random device.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  // The high half of byte 6 is the thirteenth hex digit: 0xAB becomes 0x4B, so that digit is 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, which leaves 8, 9, a or b as the digit.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

namespace {

// Gives -1 for a character that is no hex digit, so callers must test the sign before using it as
// an index.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text::starts_with_ascii_ci(text, "urn:uuid:")) {
    text.remove_prefix(9);
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 34 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 32);
  }
  // With the wrapper gone, the length alone picks the form: 36 must carry hyphens at fixed places,
  // 32 must be digits throughout.
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Counts digits written, not input positions, so plain and hyphenated input get their hyphens
    // in the same places.
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) out.push_back('-');
    out.push_back(kHex[v]);
    ++digits;
  }
  return out;
}

}  // namespace q7::kernel

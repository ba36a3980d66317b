#include "support/sim_proxy.h"

#include <array>

namespace q7::test {
namespace {

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_le(std::string& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

SimResponse echo_answer(const SimRequest& r) {
  SimResponse resp;
  resp.headers.add("content-type", std::string(r.header("content-type").value_or("application/json")));
  resp.body = r.body;
  return resp;
}

std::string gzip_bytes(std::string_view bytes) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = bytes;
  do {
    const std::size_t n = std::min<std::size_t>(rest.size(), 65535);
    out.push_back(n == rest.size() ? '\x01' : '\x00');
    put_le(out, static_cast<std::uint32_t>(n), 2);
    put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  } while (!rest.empty());
  put_le(out, crc32(bytes), 4);
  put_le(out, static_cast<std::uint32_t>(bytes.size()), 4);
  return out;
}

SimResponse gzip_answer(const SimRequest& r, std::string json) {
  SimResponse resp = SimResponse::json(200, std::move(json));
  auto accept = r.header("accept-encoding");
  if (accept && accept->find("gzip") != std::string_view::npos) {
    resp.body = gzip_bytes(resp.body);
    resp.headers.add("content-encoding", "gzip");
  }
  return resp;
}

SimResponse chunked_json(std::uint64_t total) {
  SimResponse resp;
  resp.headers.add("content-type", "application/json; charset=utf-8");
  auto sent = std::make_shared<std::uint64_t>(0);
  resp.source = [sent, total]() -> std::optional<std::string> {
    if (*sent >= total) return std::nullopt;
    const std::uint64_t n = std::min<std::uint64_t>(total - *sent, 64 * 1024);
    std::string piece(static_cast<std::size_t>(n), 'a');
    if (*sent == 0) piece.front() = '"';
    if (*sent + n == total) piece.back() = '"';
    *sent += n;
    return piece;
  };
  return resp;
}

SimResponse cut_json(std::size_t total, std::size_t sent) {
  SimResponse resp = SimResponse::json(200, "\"" + std::string(total - 2, 'b') + "\"");
  resp.cut_after = sent;
  return resp;
}

SimResponse slow_json(std::chrono::milliseconds delay, std::string json) {
  SimResponse resp = SimResponse::json(200, std::move(json));
  resp.delay = delay;
  return resp;
}

SimSink PatternSink::sink() {
  return [this](std::uint64_t offset, std::string_view piece) {
    if (intact.load() && piece != pattern_bytes(offset, piece.size())) intact = false;
    received += piece.size();
  };
}

}  // namespace q7::test

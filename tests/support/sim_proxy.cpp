/*
 * Builds the pieces a test gives to SimNode: ready-made SimResponse values, route handlers and a
 * body sink. The answer functions only fill in a SimResponse; the node does the sending, pausing
 * and cutting. PatternSink, serve_images and SimPrefs work through callbacks on the node's thread,
 * so what they share with the test's thread is atomic, constant or behind a mutex. The callbacks
 * of PatternSink and SimPrefs hold a plain `this`, so those objects must stay alive as long as the
 * node can call them.
 */
#include "support/sim_proxy.h"

#include "kernel/json.h"

#include <array>

namespace q7::test {
namespace {

// The CRC-32 that gzip's trailer needs, lowest bit first. The table is built on the first call and
// holds the effect of each byte value, so the loop takes one lookup per byte.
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
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = bytes;
  // A stored block holds at most 65535 bytes, as its length field has 16 bits: 70000 bytes become
  // a block of 65535 and a last one of 4465. Testing at the end gives empty input its one, final
  // block.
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
  // Copies of the source share this position, so a response that has been sent is used up; build a
  // new one for each answer.
  auto sent = std::make_shared<std::uint64_t>(0);
  resp.source = [sent, total]() -> std::optional<std::string> {
    if (*sent >= total) return std::nullopt;
    const std::uint64_t n = std::min<std::uint64_t>(total - *sent, 64 * 1024);
    std::string piece(static_cast<std::size_t>(n), 'a');
    if (*sent == 0) piece.front() = '"';
    // `total` must be at least 2 for both quotes to fit. With 65537, the second piece is one byte,
    // the closing quote.
    if (*sent + n == total) piece.back() = '"';
    *sent += n;
    return piece;
  };
  return resp;
}

SimResponse cut_json(std::size_t total, std::size_t sent) {
  std::string quoted(total, 'b');
  quoted.front() = '"';
  quoted.back() = '"';
  SimResponse resp = SimResponse::json(200, std::move(quoted));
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
    // Once a piece differs, `intact` stays false and comparing stops, but counting goes on.
    if (intact.load() && piece != pattern_bytes(offset, piece.size())) intact = false;
    received += piece.size();
  };
}

const std::vector<SimImage>& sim_images() {
  static const std::vector<SimImage> images = [] {
    std::vector<SimImage> v;
    v.push_back({"images/covers/a1.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes"});
    v.push_back({"images/covers/a1.jpg", "image/jpeg", "\xff\xd8\xff" + std::string("jpeg-bytes")});
    v.push_back({"images/covers/logo.svg", "image/svg+xml",
                 R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(document.cookie)</script></svg>)"});
    v.push_back({"images/channels/c1.webp", "image/webp", "RIFF----WEBPVP8 "});
    v.push_back({"images/form-themes/t1.mp4", "video/mp4", "----ftypisom"});
    v.push_back({"images/covers/page.png", "text/html", "<html><script>alert(1)</script></html>"});
    v.push_back({"images/covers/doc.png", "application/xhtml+xml", "<html xmlns='x'/>"});
    v.push_back({"images/covers/big.png", "image/png", pattern_bytes(0, 12 * 1024 * 1024)});
    return v;
  }();
  return images;
}

void serve_images(SimNode& node) {
  node.on("GET", "/images/{folder}/{name}", [](const SimRequest& r) {
    for (const SimImage& image : sim_images()) {
      if ("/" + image.path == r.path) {
        SimResponse resp;
        resp.headers.add("content-type", image.type);
        resp.body = image.bytes;
        return resp;
      }
    }
    return SimResponse::text(404, "no such image");
  });
}

SimPrefs::SimPrefs(SimNode& node) {
  node.on("PUT", "/v1/ui-prefs/{key}", [this](const SimRequest& r) {
    std::lock_guard lock(mutex_);
    if (fail_ != 0) return SimResponse::json(fail_, R"({"message":"fail"})");
    // Only text that parses is stored, which lets the GET handler dereference its parse result
    // unchecked.
    if (!kernel::json::parse(r.body)) return SimResponse::json(400, R"({"message":"not JSON"})");
    // Cut from the path, not taken from the decoded `params`: "a%2Fb" stays "a%2Fb".
    values_[r.path.substr(std::string_view("/v1/ui-prefs/").size())] = r.body;
    return SimResponse::json(200, "{}");
  });
  node.on("GET", "/v1/ui-prefs", [this](const SimRequest&) {
    std::lock_guard lock(mutex_);
    kernel::json::Json all = kernel::json::Json::object();
    for (const auto& [key, value] : values_) all[key] = *kernel::json::parse(value);
    return SimResponse::json(200, kernel::json::dump(all));
  });
}

std::map<std::string, std::string> SimPrefs::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void SimPrefs::fail_with(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  // 0 lets PUTs be stored again.
  fail_ = status;
}

}  // namespace q7::test

// 900 MiB each way through forwarding: the bytes arrive intact and the client never holds more of
// an answer than its ahead limit allows.
#include "proxy_fixture.h"

namespace q7::proxy::test {
namespace {

using q7::test::pattern_bytes;
using q7::test::SimRequest;
using q7::test::SimResponse;

constexpr std::uint64_t kHuge = 900ull * 1024 * 1024;

// Pattern bytes made as they are asked for.
class PatternStream final : public kernel::BodyStream {
 public:
  // With declare off, the total stays hidden from size_hint(), as in an upload of unknown length.
  PatternStream(std::uint64_t total, bool declare) : total_(total), declare_(declare) {}
  // An empty optional marks the end. Pieces are at most 256 KiB, so 900 MiB comes in 3600 of them,
  // and each is made from its absolute offset, which lets the receiver check its position as well
  // as its content.
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (at_ >= total_) co_return std::optional<std::string>();
    // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be cut off by
    // size_t.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - at_, 256 * 1024));
    std::string piece = pattern_bytes(at_, n);
    at_ += n;
    co_return std::optional<std::string>(std::move(piece));
  }
  std::optional<std::uint64_t> size_hint() const override {
    return declare_ ? std::optional<std::uint64_t>(total_) : std::nullopt;
  }

 private:
  std::uint64_t total_;
  std::uint64_t at_ = 0;
  bool declare_;
};

TEST_F(ProxyTest, HugeUploadsStream) {
  add_handler();  // a handler is there, yet bodies over the limit are never held
  q7::test::PatternSink sink;
  node_.sink("/v1/attachments", sink.sink());
  node_.on("POST", "/v1/attachments", [](const SimRequest& r) {
    return SimResponse::json(201, "{\"got\":" + std::to_string(r.body_length) + "}");
  });
  // One round announces the length in both the header and the size hint, the other in neither. The
  // counter is reset so that the rounds do not add up.
  for (bool declare : {true, false}) {
    sink.received = 0;
    Headers h{{"cookie", window_cookie()}};
    if (declare) h.add("content-length", std::to_string(kHuge));
    HttpRequest r = request("POST", "/v1/attachments", h);
    r.body = std::make_shared<PatternStream>(kHuge, declare);
    Got got = run(std::move(r));
    EXPECT_EQ(got.status, 201) << declare;
    EXPECT_EQ(got.body, "{\"got\":" + std::to_string(kHuge) + "}") << declare;
    EXPECT_EQ(sink.received.load(), kHuge) << declare;
    EXPECT_TRUE(sink.intact) << declare;
  }
}

TEST_F(ProxyTest, HugeDownloadsStream) {
  node_.on("GET", "/v1/files/big", [](const SimRequest&) { return SimResponse::pattern(kHuge, 256 * 1024); });
  // Reads piece by piece and keeps only the offset and a flag, so the test itself never holds the
  // download. A body that is not a stream returns length 0 and fails the check below.
  auto check = [](std::shared_ptr<Host> host, HttpRequest r) -> Task<std::pair<std::uint64_t, bool>> {
    HttpResponse res = co_await forward(host, std::move(r), RequestCtx{});
    auto* stream = std::get_if<kernel::BodyStreamPtr>(&res.body);
    if (!stream) co_return std::pair<std::uint64_t, bool>{0, false};
    std::uint64_t at = 0;
    bool intact = true;
    while (true) {
      auto piece = co_await (*stream)->next();
      // An error and a normal end both stop the loop; a broken stream then shows as a length short
      // of kHuge.
      if (!piece || !*piece) break;
      intact = intact && **piece == pattern_bytes(at, (*piece)->size());
      at += (*piece)->size();
    }
    co_return std::pair{at, intact};
  };
  auto [length, intact] = q7::test::run_sync(check(host_, window_request("GET", "/v1/files/big")));
  EXPECT_EQ(length, kHuge);
  EXPECT_TRUE(intact);
  const std::size_t held = reads_.client()->stats().max_stream_buffered;
  // A value above zero proves that the figure is really measured. The upper bound allows one 256
  // KiB piece over the limit, since a piece may arrive while the buffer is still just under it.
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kernel::kStreamAheadLimit + 256 * 1024);
}

}  // namespace
}  // namespace q7::proxy::test

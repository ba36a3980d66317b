// Pieces the tests of the roads without the node share: a body stream that counts what was read of
// it, and a handler that takes uploads as streams.
#pragma once
#include "proxy_fixture.h"

#include <atomic>

namespace q7::proxy::test {

// `total` bytes of "x", produced only as they are read; `read` counts them.
class CountingStream final : public kernel::BodyStream {
 public:
  explicit CountingStream(std::uint64_t total) : total_(total) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (sent_ >= total_) co_return std::optional<std::string>();
    const std::uint64_t n = std::min<std::uint64_t>(total_ - sent_, 64 * 1024);
    sent_ += n;
    read += n;
    co_return std::optional<std::string>(std::string(static_cast<std::size_t>(n), 'x'));
  }
  std::optional<std::uint64_t> size_hint() const override { return total_; }
  std::atomic<std::uint64_t> read{0};

 private:
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
};

// Declines everything but uploads, which it reads to their end and answers 201 with the count.
class UploadTaker final : public kernel::OfflineHandler {
 public:
  std::atomic<std::uint64_t> read_before{~0ull};  // what had been read of the body when it arrived
  kernel::BodyStreamPtr seen;

  Task<std::optional<HttpResponse>> offline_read(const RequestCtx&, std::string_view, const kernel::Target&,
                                                const Headers&) override {
    co_return std::nullopt;
  }
  Task<std::optional<HttpResponse>> offline_write(const RequestCtx&, std::string_view, const kernel::Target&,
                                                 const Headers&, std::string) override {
    co_return std::nullopt;
  }
  Task<kernel::AnswerOrBody> offline_upload(const RequestCtx&, std::string_view, const kernel::Target&, const Headers&,
                                            kernel::BodyStreamPtr body) override {
    seen = body;
    if (auto* counting = dynamic_cast<CountingStream*>(body.get())) read_before = counting->read.load();
    auto all = co_await kernel::read_all(*body, 1ull << 30);
    co_return answer_of(201, std::to_string(all ? all->size() : 0));
  }
  Task<std::optional<HttpResponse>> online_read(const RequestCtx&, std::string_view, const kernel::Target&,
                                               const Headers&) override {
    co_return std::nullopt;
  }
  std::optional<std::string> amend_read(const RequestCtx&, std::string_view, const kernel::Target&,
                                        std::optional<std::string_view>) override {
    return std::nullopt;
  }
  Task<std::optional<HttpResponse>> guard_online_write(const RequestCtx&, std::string_view, const kernel::Target&,
                                                      std::string_view) override {
    co_return std::nullopt;
  }
  void after_online_write(const RequestCtx&, std::string_view, const kernel::Target&, std::string_view,
                          std::optional<std::string_view>) override {}
  Task<kernel::AnswerOrBody> online_write(const RequestCtx&, std::string_view, const kernel::Target&, const Headers&,
                                          kernel::BodyStreamPtr body) override {
    co_return body;
  }
};

}  // namespace q7::proxy::test

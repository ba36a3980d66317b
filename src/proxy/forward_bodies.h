// The bodies on their way: the page's as a stream, watched on its way to the node, so a break on its
// side is told apart from the node's, or read whole as far as a limit; the node's read up to a limit,
// or passed on to the page as it comes; and the one answer to a page's body that broke off.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q7::proxy {

// The request's body as a stream, whatever form it came in.
kernel::BodyStreamPtr body_stream(kernel::Body& body);

// The page's body on its way to the node; notes when the page's side broke off, so that failure is
// told apart from the node's.
class WatchedStream final : public kernel::BodyStream {
 public:
  WatchedStream(kernel::BodyStreamPtr inner, std::shared_ptr<bool> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await inner_->next();
    if (!piece) *broken_ = true;
    co_return piece;
  }
  std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }

 private:
  kernel::BodyStreamPtr inner_;
  std::shared_ptr<bool> broken_;
};

// A body read as far as `limit`: whole, or (past the limit) handed on as a stream of everything, or
// broken off.
struct ReadOutcome {
  enum class Kind { Whole, Over, Broken } kind = Kind::Whole;
  std::string bytes;             // Whole
  kernel::BodyStreamPtr stream;  // Over
  std::string error;             // Broken
};

kernel::Task<ReadOutcome> read_up_to(kernel::BodyStreamPtr stream, std::uint64_t limit);

// Exactly `length` bytes, or none when the body breaks off, ends early or runs longer.
kernel::Task<std::optional<std::string>> read_exact(kernel::BodyStreamPtr stream, std::uint64_t length);

// The answer the page gets with the node's body as the node sent it: the bytes when it declares a
// short length and they are all there in one piece, else a stream of what the node sends (starting
// with the piece looked at).
kernel::Task<kernel::HttpResponse> passed_on(std::string_view method, kernel::StreamedResponse node);

// A caller's body read whole as far as a limit: its bytes, past the limit, or broken off (the caller
// ended before its declared length, or its chunks did not parse).
struct CallerBody {
  enum class Kind { Whole, Over, Broken } kind = Kind::Whole;
  std::string bytes;  // Whole
};
kernel::Task<CallerBody> read_caller_body(kernel::BodyStreamPtr stream, const kernel::Headers& headers,
                                          std::uint64_t limit);
// The one answer to a body that broke off, on every road: 400, never a success; nothing is kept or
// sent from half a body.
kernel::HttpResponse broken_body_answer();

}  // namespace q7::proxy

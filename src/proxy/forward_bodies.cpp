#include "proxy/forward_bodies.h"

#include "kernel/router.h"
#include "proxy/body_limits.h"
#include "proxy/forward_headers.h"
#include "proxy/offline_answer.h"

namespace q7::proxy {
namespace {

using kernel::BodyStreamPtr;
using kernel::HttpResponse;
using kernel::Task;

// Bytes already read handed on first, then the rest of the stream.
class PrefixedStream final : public kernel::BodyStream {
 public:
  PrefixedStream(std::string head, BodyStreamPtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!head_.empty()) {
      std::string out = std::move(head_);
      head_.clear();
      co_return std::optional<std::string>(std::move(out));
    }
    co_return co_await rest_->next();
  }

 private:
  std::string head_;
  BodyStreamPtr rest_;
};

// The first piece already read (bytes, the end or a failure) handed on first, then the rest.
class ReplayedStream final : public kernel::BodyStream {
 public:
  using Piece = std::expected<std::optional<std::string>, std::string>;
  ReplayedStream(Piece first, BodyStreamPtr rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  Task<Piece> next() override {
    if (first_) {
      Piece out = std::move(*first_);
      first_.reset();
      co_return out;
    }
    co_return co_await rest_->next();
  }
  std::optional<std::uint64_t> size_hint() const override { return rest_->size_hint(); }

 private:
  std::optional<Piece> first_;
  BodyStreamPtr rest_;
};

// Answers up to this length that have come whole leave as bytes, head and body in one write; a
// stream costs the loopback server a write per piece and one for its end.
constexpr std::uint64_t kWholeAnswerLimit = 64 * 1024;

}  // namespace

Task<ReadOutcome> read_up_to(BodyStreamPtr stream, std::uint64_t limit) {
  ReadOutcome out;
  std::string bytes;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) {
      out.kind = ReadOutcome::Kind::Broken;
      out.error = std::move(piece.error());
      co_return out;
    }
    if (!*piece) break;
    bytes += **piece;
    if (bytes.size() > limit) {
      out.kind = ReadOutcome::Kind::Over;
      out.stream = std::make_shared<PrefixedStream>(std::move(bytes), std::move(stream));
      co_return out;
    }
  }
  out.bytes = std::move(bytes);
  co_return out;
}

Task<std::optional<std::string>> read_exact(BodyStreamPtr stream, std::uint64_t length) {
  auto all = co_await kernel::read_all(*stream, length);
  if (!all || all->size() != length) co_return std::nullopt;
  co_return std::move(*all);
}

Task<HttpResponse> passed_on(std::string_view method, kernel::StreamedResponse node) {
  const std::optional<std::uint64_t> declared = declared_answer_length(node.headers.get("content-length"));
  HttpResponse answer = answer_head(std::move(node));
  const std::uint16_t status = node.status;
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) {
    answer.body = std::move(node.body);
    co_return answer;
  }
  if (!declared || *declared > kWholeAnswerLimit) {
    answer.body = std::move(node.body);
    co_return answer;
  }
  auto first = co_await node.body->next();
  // The loopback server states the length of bytes itself.
  if (first && !*first && *declared == 0) {
    answer.headers.remove("content-length");
    answer.body = std::string();
    co_return answer;
  }
  if (first && *first && (*first)->size() == *declared) {
    auto end = co_await node.body->next();
    if (end && !*end) {
      answer.headers.remove("content-length");
      answer.body = std::move(**first);
      co_return answer;
    }
    // More than declared, or a failure after it: the stream tells, as it would have.
    answer.body = BodyStreamPtr(std::make_shared<PrefixedStream>(
        std::move(**first), std::make_shared<ReplayedStream>(std::move(end), std::move(node.body))));
    co_return answer;
  }
  answer.body = BodyStreamPtr(std::make_shared<ReplayedStream>(std::move(first), std::move(node.body)));
  co_return answer;
}

kernel::BodyStreamPtr body_stream(kernel::Body& body) {
  if (auto* s = std::get_if<kernel::BodyStreamPtr>(&body); s && *s) return *s;
  if (auto* b = std::get_if<std::string>(&body)) return kernel::stream_from_bytes(std::move(*b));
  return kernel::stream_from_bytes({});
}

kernel::Task<CallerBody> read_caller_body(kernel::BodyStreamPtr stream, const kernel::Headers& headers,
                                          std::uint64_t limit) {
  ReadOutcome read = co_await read_up_to(std::move(stream), limit);
  CallerBody out;
  switch (read.kind) {
    case ReadOutcome::Kind::Over:
      out.kind = CallerBody::Kind::Over;
      co_return out;
    case ReadOutcome::Kind::Broken:
      out.kind = CallerBody::Kind::Broken;
      co_return out;
    case ReadOutcome::Kind::Whole:
      break;
  }
  // A stream that ended early without saying so broke off all the same.
  const auto declared = declared_request_length(headers.get("content-length"));
  if (declared && *declared != read.bytes.size()) {
    out.kind = CallerBody::Kind::Broken;
    co_return out;
  }
  out.bytes = std::move(read.bytes);
  co_return out;
}

kernel::HttpResponse broken_body_answer() { return kernel::broken_body_response(); }

}  // namespace q7::proxy

/*
 * Holds ordered header lists, keeps a request's parsed target, and serves or collects bodies chunk
 * by chunk. Both stream factories end in one in-memory stream, which read_all can drain like any
 * other BodyStream. The header lookups return views into the list, so a later change to the list
 * can leave them dangling.
 */
#include "kernel/http.h"
#include "kernel/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace q7::kernel {

void HttpRequest::set_target(std::string text) {
  target = std::move(text);
  parts_cache = std::make_shared<const Target>(target);
}

const Target& HttpRequest::target_parts() const {
  // Comparing the texts catches a `target` assigned directly. A new object is made rather than the
  // old one altered, so earlier holders of the pointer keep their reading.
  if (!parts_cache || parts_cache->text() != target) parts_cache = std::make_shared<const Target>(target);
  return *parts_cache;
}

std::shared_ptr<const Target> HttpRequest::shared_target_parts() const {
  // Called for its effect: it brings `parts_cache` up to date before the pointer is copied out.
  target_parts();
  return parts_cache;
}

namespace {

class BytesStream final : public BodyStream {
 public:
  // A chunk of 0 means everything in one piece. `bytes_` must stay declared before `chunk_`, whose
  // initialiser reads it, and the pointer must not be null.
  BytesStream(std::shared_ptr<const std::string> bytes, std::size_t chunk)
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? bytes_->size() : chunk) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (pos_ >= bytes_->size()) co_return std::optional<std::string>();
    // With 150 KiB and 64 KiB chunks, the pieces are 64, 64 and 22 KiB; each later call reports
    // the end.
    std::size_t n = std::min(chunk_, bytes_->size() - pos_);
    std::string chunk = bytes_->substr(pos_, n);
    pos_ += n;
    co_return std::optional<std::string>(std::move(chunk));
  }

  std::optional<std::uint64_t> size_hint() const override { return bytes_->size(); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Header& h : items_) {
    if (text::iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : items_) {
    if (text::iequals_ascii(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // The one value takes the place of the first old one, so the order of the others is kept.
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const Header& h) { return text::iequals_ascii(h.name, name); });
  if (first == items_.end()) {
    items_.push_back(Header{std::move(name), std::move(value)});
    return;
  }
  std::size_t keep = static_cast<std::size_t>(first - items_.begin());
  items_[keep] = Header{std::move(name), std::move(value)};
  // Later duplicates are squeezed out in place: setting A in the list A, B, a, C leaves A, B, C.
  // The comparison uses the stored name because `name` has been moved from.
  std::size_t out = keep + 1;
  for (std::size_t i = keep + 1; i < items_.size(); ++i) {
    if (text::iequals_ascii(items_[i].name, items_[keep].name)) continue;
    if (out != i) items_[out] = std::move(items_[i]);
    ++out;
  }
  items_.resize(out);
}

std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(items_, [&](const Header& h) { return text::iequals_ascii(h.name, name); });
}

BodyStreamPtr stream_from_bytes(std::string bytes, std::size_t chunk) {
  return stream_from_shared(std::make_shared<const std::string>(std::move(bytes)), chunk);
}

BodyStreamPtr stream_from_shared(std::shared_ptr<const std::string> bytes, std::size_t chunk) {
  return std::make_shared<BytesStream>(std::move(bytes), chunk);
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_all(BodyStream& stream,
                                                                         std::uint64_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return all;
    // Checked before appending, so `all` never exceeds the limit. With a limit of 10, chunks of 6
    // and 4 pass, while 6 and 5 fail.
    if (all.size() + (*chunk)->size() > limit) {
      co_return std::unexpected(fmt::format("тело длиннее {} байт", limit));
    }
    all += **chunk;
  }
}

}  // namespace q7::kernel

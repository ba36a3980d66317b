// What the engine keeps for offline use after each push loop: attachment contents that are wanted or
// small enough, the node's files of attachment conflicts, and the detail answers of pages, projects,
// tasks and forms. Refusals, gone contents and files whose answer could not become their content are
// remembered per version so the node is not asked again and again, and one such file never ends the
// pass for the others; a short disk stops the prefetch and shows in the status instead of failing.
#include "kernel/json.h"
#include "kernel/json_check.h"
#include "kernel/memory.h"
#include "kernel/optional_view.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/blobs/blob_store.h"
#include "sync/engine/constants.h"
#include "sync/engine/download_failures.h"
#include "sync/engine/engine.h"
#include "sync/node/node_path.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

namespace q7::sync::engine {

namespace {

struct DetailKind {
  std::string_view type;
  std::string_view path;
};
constexpr std::array<DetailKind, 4> kDetailKinds{{
    {"PAGE", "/v1/pages/"},
    {"PROJECT", "/v1/project/"},
    {"PROJECTTASK", "/v1/project/task/"},
    {"FORM", "/v1/forms/"},
}};
constexpr std::array<std::string_view, 4> kDictionaryKinds{"item-statuses", "task-types", "task-tags",
                                                           "sprint-priorities"};

std::optional<std::uint16_t> server_status(const Error& e) {
  if (const auto* s = e.get<error::Server>()) return s->status_code;
  return std::nullopt;
}

// Failures that say "not now" rather than "not this one": they end the pass.
bool transient(const Error& e) {
  if (e.is<error::Offline>() || e.is<error::Io>() || e.is<error::RetryAfter>()) return true;
  const auto s = server_status(e);
  return s && (*s == 401 || *s == 408 || *s == 429 || *s >= 500);
}

// The node will not give this file to this user (or has no such file).
bool refused(const Error& e) {
  const auto s = server_status(e);
  return e.is<error::NotFound>() || (s && (*s == 403 || *s == 404));
}

bool gone(const Error& e) {
  const auto s = server_status(e);
  return s && *s == 410;
}

// The size the node gives for an attachment's file: its "fileSize" when a non-negative integer.
std::optional<std::uint64_t> file_size(const kernel::json::Json& data) {
  auto size = kernel::json::get_i64(data, "fileSize");
  if (!size || *size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

std::optional<std::string> version_text(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

}  // namespace

void Engine::note_content_failure(std::string_view id, const std::optional<std::string>& version, const Error& e) {
  std::string message = e.message();
  if (download_failures_) download_failures_->note(id, version.value_or(std::string(kLatestVersion)), message);
  // A refused or withdrawn file is the node's answer, not a failure; everything else is shown.
  if (!refused(e) && !gone(e)) content_error_ = std::move(message);
}

kernel::Task<Result<void>> Engine::fetch_offline() {
  const std::string_view type = prefetch_type();

  // --- Contents, wanted ones and interrupted downloads first ---
  struct Found {
    Result<std::vector<std::string>> wanted;
    std::unordered_set<std::string> partials;
    Result<std::vector<store::Entity>> candidates;
  };
  auto found = co_await store_.blocking([&](store::Store& s, const blobs::BlobStore& blobs) {
    auto wanted = s.caches().wanted_contents();
    auto partials = blobs.partial_ids();
    return Found{std::move(wanted), std::move(partials), s.caches().without_fresh_content(type)};
  });
  auto& wanted_ids = found.wanted;
  if (!wanted_ids) co_return std::unexpected(std::move(wanted_ids.error()));
  const std::unordered_set<std::string> wanted(wanted_ids->begin(), wanted_ids->end());
  const auto& partials = found.partials;
  auto& candidates = found.candidates;
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  std::vector<std::pair<bool, store::Entity>> kept;
  for (auto& e : *candidates) {
    const bool priority = wanted.contains(e.id) || partials.contains(partial_id_part(e.id));
    if (priority || (prefetch_filter_ && prefetch_filter_(e.data))) kept.emplace_back(priority, std::move(e));
  }
  std::stable_partition(kept.begin(), kept.end(), [](const auto& k) { return k.first; });

  for (const auto& [priority, e] : kept) {
    const auto free = co_await store_.blocking(
        [](store::Store&, const blobs::BlobStore& blobs) { return blobs.free_space(); });
    if (free < kPrefetchFreeBytes) {
      set_low_disk();
      break;
    }
    if (!online_now()) co_return std::unexpected(Error(error::Offline{}));
    const auto version = version_text(e.version);
    const std::int64_t now_secs = clock_->now_ms() / 1000;
    // Whether the copy here is fresh (and no longer wanted), or the node refused or withdrew it.
    enum class Skip : std::uint8_t { No, Fresh, Refused };
    auto skip = co_await store_.blocking([&](store::Store& s, const blobs::BlobStore& blobs) -> Result<Skip> {
      auto row = s.caches().content(e.id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row &&
          ((*row)->local || ((*row)->version_key == version && (*row)->blob && blobs.has(*(*row)->blob)))) {
        (void)s.caches().unwant_content(e.id);
        return Skip::Fresh;
      }
      if (s.caches().content_gone(e.id, kernel::optional_view(version)).value_or(false) ||
          s.caches().content_denied_at(e.id, kernel::optional_view(version), now_secs).value_or(false)) {
        return Skip::Refused;
      }
      return Skip::No;
    });
    if (!skip) co_return std::unexpected(std::move(skip.error()));
    if (*skip == Skip::Fresh) continue;
    if (*skip == Skip::Refused) {
      if (priority && download_failures_) {
        download_failures_->note(e.id, version.value_or(std::string(kLatestVersion)), std::string(kContentRefusedText));
      }
      (void)co_await store_.blocking([&](store::Store& s) { return s.caches().unwant_content(e.id); });
      continue;
    }
    // The digest the node published for this version, when it did: the finished file must match it.
    std::optional<std::string> digest;
    if (auto sha = kernel::json::get_str(e.data, "sha256"); sha && blobs::is_hash(*sha)) digest = std::string(*sha);
    auto got = co_await download_blob_versioned(e.id, version, digest, file_size(e.data));
    if (got) {
      auto ok = co_await store_.blocking([&](store::Store& s, const blobs::BlobStore& blobs) -> Result<void> {
        std::error_code ec;
        const auto size = std::filesystem::file_size(blobs.path(got->blob.sha256), ec);
        if (auto put = s.caches().put_node_content(e.id, kernel::optional_view(version), got->blob.sha256,
                                               ec ? 0 : static_cast<std::int64_t>(size));
            !put)
          return put;
        return s.caches().unwant_content(e.id);
      });
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    const Error& failure = got.error();
    if (failure.is<error::DiskFull>()) {
      note_content_failure(e.id, version, failure);
      set_low_disk();
      break;
    }
    const bool withdrawn = content_overrun(failure) || gone(failure);
    if (!withdrawn && !refused(failure) && transient(failure))
      co_return std::unexpected(std::move(got.error()));
    co_await store_.blocking([&](store::Store& s) {
      if (withdrawn) {
        (void)s.caches().mark_content_gone(e.id, kernel::optional_view(version));
      } else {
        // Refused, or this file's answer could not become its content (a piece without its range, a
        // wrong size or digest): the file waits out the refusal pause for this version, so one bad
        // file costs the node one download per pause instead of one per pass, and the pass goes on.
        (void)s.caches().mark_content_denied_at(e.id, kernel::optional_view(version), now_secs);
      }
    });
    note_content_failure(e.id, version, failure);
    (void)co_await store_.blocking([&](store::Store& s) { return s.caches().unwant_content(e.id); });
  }

  // --- The node's files of attachment conflicts ---
  auto open = co_await store_.blocking([](store::Store& s) { return s.conflicts().list(false); });
  if (!open) co_return std::unexpected(std::move(open.error()));
  for (const auto& c : *open) {
    if (c.server_blob || !c.local_blob || !kernel::text::iequals_ascii(c.entity_type, type)) continue;
    if (!online_now()) co_return std::unexpected(Error(error::Offline{}));
    const auto version = version_text(c.server_version);
    const std::int64_t now_secs = clock_->now_ms() / 1000;
    const bool skip = co_await store_.blocking([&](store::Store& s) {
      return s.caches().content_gone(c.entity_id, kernel::optional_view(version)).value_or(false) ||
             s.caches().content_denied_at(c.entity_id, kernel::optional_view(version), now_secs).value_or(false);
    });
    if (skip) continue;
    // The node's side of the conflict tells the size of its file, when it was kept with it.
    std::optional<std::uint64_t> size;
    if (c.server_data && kernel::json::get_i64(*c.server_data, "version") == c.server_version) {
      size = file_size(*c.server_data);
    }
    auto got = co_await download_blob_versioned(c.entity_id, version, std::nullopt, size);
    if (got) {
      auto ok = co_await store_.blocking(
          [&](store::Store& s) { return s.conflicts().set_conflict_server_blob(c.id, got->blob.sha256); });
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    const Error& failure = got.error();
    if (gone(failure) || content_overrun(failure)) {
      (void)co_await store_.blocking(
          [&](store::Store& s) { return s.caches().mark_content_gone(c.entity_id, kernel::optional_view(version)); });
    } else if (transient(failure) || failure.is<error::DiskFull>()) {
      co_return std::unexpected(std::move(got.error()));
    } else {
      (void)co_await store_.blocking(
          [&](store::Store& s) { return s.caches().mark_content_denied_at(c.entity_id, kernel::optional_view(version), now_secs); });
    }
  }

  // --- Details the interface reads offline ---
  // Each answer is stored as the node wrote it, checked to be JSON but never built as a document: a
  // long document's detail (its blocks, many small objects) would take ten to twenty times its text.
  auto remote = remote_;
  // A read's answer, JSON null for "not there"; none when the read is skipped; an error ends the pass.
  auto read = [remote](std::string path) -> kernel::Task<Result<std::optional<node::JsonText>>> {
    auto answer = co_await remote->get_text(std::move(path));
    if (!answer) {
      if (transient(answer.error()) || answer.error().is<error::DiskFull>())
        co_return std::unexpected(std::move(answer.error()));
      co_return std::optional<node::JsonText>();
    }
    co_return std::optional<node::JsonText>(std::move(*answer).value_or(node::JsonText{"null", kernel::json::Kind::Null}));
  };
  bool stored_any = false;
  // The write's job owns what it writes: the text is moved, never copied, on its way to the store. A
  // plain lambda handing back the store's job, not a coroutine: built with g++ 12, a coroutine lambda
  // taking the text by value freed it twice.
  auto put = [&](std::string_view type, const std::string& id, std::optional<std::int64_t> version,
                 node::JsonText& detail) {
    stored_any = true;
    return store_.blocking([type = std::string(type), id, version, text = std::move(detail.text)](store::Store& s) {
      return s.with_tx([&](store::Tx& tx) { return s.caches().put_detail_text_tx(tx, type, id, version, text); });
    });
  };
  for (const DetailKind& kind : kDetailKinds) {
    auto stale = co_await store_.blocking(
        [&](store::Store& s) { return s.caches().stale_details(kind.type, kStaleDetailsPerType); });
    if (!stale) co_return std::unexpected(std::move(stale.error()));
    for (const auto& item : *stale) {
      if (!online_now()) co_return std::unexpected(Error(error::Offline{}));
      // An id no node address can carry is skipped: asking would fail the read (and the whole pass
      // with it) in every cycle, and tell the status "нет сети" for it.
      if (item.id.size() > kDetailIdMax) continue;
      const std::string id = node::encode_component(item.id);
      auto detail = co_await read(fmt::format("{}{}", kind.path, id));
      if (!detail) co_return std::unexpected(std::move(detail.error()));
      if (*detail) {
        if (auto ok = co_await put(kind.type, item.id, item.version, **detail); !ok)
          co_return std::unexpected(std::move(ok.error()));
      }
      if (kind.type == "PAGE") {
        auto meeting = co_await read(fmt::format("/v1/pages/{}/meeting-model", id));
        if (!meeting) co_return std::unexpected(std::move(meeting.error()));
        if (*meeting) {
          if (auto ok = co_await put("PAGE_MEETING", item.id, item.version, **meeting); !ok)
            co_return std::unexpected(std::move(ok.error()));
        }
      } else if (kind.type == "PROJECT") {
        for (std::string_view dictionary : kDictionaryKinds) {
          auto list = co_await read(fmt::format(
              "/v1/{}/by-parent{}", dictionary, node::Query().add("parentId", item.id).add("parentType", "PROJECT").text()));
          if (!list) co_return std::unexpected(std::move(list.error()));
          if (*list && (*list)->kind == kernel::json::Kind::Array) {
            const std::string type = fmt::format("BYPARENT:{}", dictionary);
            if (auto ok = co_await put(type, item.id, item.version, **list); !ok)
              co_return std::unexpected(std::move(ok.error()));
          }
        }
      }
    }
  }
  // The answers of a pass were read and freed on several threads; the heap they leave is given back
  // once the pass is over (off the runtime's worker: trimming a large heap takes a while).
  if (stored_any) co_await kernel::blocking([] { kernel::give_back_freed_memory(); });
  co_return Result<void>{};
}

}  // namespace q7::sync::engine

// The push pass: queued operations go to the node (data operations in batches, contents and recorded
// interface writes one at a time), and every answer settles its operation as done, retried later,
// failed for good or parked as a conflict. Claimed operations that a failing step leaves unsettled go
// back to pending at once, so they never block their entity for the rest of the run.
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/coro_sync.h"
#include "kernel/text.h"
#include "sync/engine/constants.h"
#include "sync/engine/engine.h"
#include "sync/store/limits.h"
#include "sync/store/sendable.h"
#include "sync/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>

namespace q7::sync::engine {

namespace {

using node::PushOutcome;
using store::Op;
using store::Operation;

bool is_data_op(const Op& op) {
  const auto v = op.operation.value();
  return v == Operation::Create || v == Operation::Update || v == Operation::Delete;
}

std::optional<std::uint16_t> push_server_status(const Error& e) {
  if (const auto* s = e.get<error::Server>()) return s->status_code;
  return std::nullopt;
}

bool is_gateway_status(std::uint16_t status) {
  return status == 502 || status == 503 || status == 504;
}

bool retryable(const Error& e) {
  if (e.is<error::DiskFull>() || e.is<error::Offline>() || e.is<error::Io>() || e.is<error::RetryAfter>())
    return true;
  const auto status = push_server_status(e);
  return status && (*status == 401 || *status == 408 || *status == 429 || *status >= 500);
}

std::optional<std::int64_t> version_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

void release_claims(store::Store& store, const std::vector<std::int64_t>& open) {
  if (auto ok = store.queue().release_inflight(open); !ok) {
    log::warn(kLogTarget, "взятые операции не вернулись в очередь: они вернутся при следующем открытии",
              {{"error", ok.error().message()}});
  }
}

// Operations claimed in one step and not settled yet. Whatever is still open when the step ends (an
// error, or the task aborted) goes back to pending, due at once.
class Claims {
 public:
  explicit Claims(const BlockingStore& store) : store_(store) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // Only an aborted step gets here with open claims. It waits for their release on the pool: whoever
  // aborted the engine (a sign-out, an account switch) reads the queue next and must find them pending.
  // A rare path, so holding this thread for one small commit is the lesser harm.
  ~Claims() {
    if (open_.empty()) return;
    auto released = std::make_shared<std::promise<void>>();
    auto done = released->get_future();
    store_.blocking_detached([open = std::move(open_), released](store::Store& store) noexcept {
      try {
        release_claims(store, open);
      } catch (...) {
      }
      released->set_value();
    });
    done.wait();
  }
  void add(std::int64_t seq) { open_.push_back(seq); }
  void settled(std::int64_t seq) { std::erase(open_, seq); }
  bool empty() const { return open_.empty(); }
  // Puts what is still open back to pending.
  kernel::Task<void> release() {
    if (open_.empty()) co_return;
    co_await store_.blocking([&](store::Store& store) { release_claims(store, open_); });
    open_.clear();
  }

 private:
  const BlockingStore& store_;
  std::vector<std::int64_t> open_;
};

// The next batch when it can be claimed in the commit that settles the one before it: a run of
// creations never sent, which no question to the node has to precede. None otherwise: that batch is
// claimed in a turn of its own.
std::vector<std::int64_t> fresh_creations(std::span<const Op> ready) {
  std::vector<std::int64_t> out;
  if (ready.empty() || !is_data_op(ready.front())) return out;
  const Op& head = ready.front();
  for (const Op& op : ready) {
    if (!is_data_op(op) || op.device_id != head.device_id) break;
    if (op.operation != Operation::Create || op.attempts > 0) return {};
    out.push_back(op.seq);
  }
  return out;
}

// Batches of fresh creations claimed ahead, in queue order, and the commit settling the batch sent
// before them, which runs on the pool while the next batch is on its way to the node. A commit claims
// batches until two wait: the one sent while it runs and the one sent while the next commit runs.
// The node still gets each batch only after it answered the one before it, and every batch is
// claimed by a commit that ended before the batch is sent.
class Pipeline {
 public:
  explicit Pipeline(Engine& engine) : engine_(engine), store_(engine.store()), ahead_(engine.store()) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Only an aborted pass gets here with a commit running: it waits for it (as `Claims` does), and what
  // the commit claimed goes back to pending with the rest of the batches ahead.
  ~Pipeline() {
    if (!running_) return;
    running_->finished.wait();
    take(*running_);
  }

  Claims& ahead() { return ahead_; }
  bool has_next() const { return !batches_.empty(); }
  bool running() const { return running_ != nullptr; }
  std::vector<Op> take_next() {
    std::vector<Op> next = std::move(batches_.front());
    batches_.pop_front();
    return next;
  }

  // Starts the commit that settles a batch's answers (`seqs`, its operations) and claims what goes
  // next. The commit before it must have been joined.
  void settle(std::vector<store::Settlement> settled, std::vector<std::int64_t> seqs, std::int64_t now) {
    auto job = std::make_shared<Job>();
    job->finished = job->done_flag.get_future().share();
    job->settling = std::move(seqs);
    const std::size_t wanted = batches_.size() >= 2 ? 0 : 2 - batches_.size();
    store_.blocking_detached([job, settled = std::move(settled), now, wanted](
                                 store::Store& s, const blobs::BlobStore& blobs) noexcept {
      std::size_t first = 0;
      auto pick = [&first, wanted](const std::vector<Op>& ready) {
        const std::span<const Op> all(ready);
        std::vector<std::int64_t> out = fresh_creations(all.first(std::min(all.size(), kReadyPerTurn)));
        first = out.size();
        if (wanted > 1 && first == kReadyPerTurn && all.size() > kReadyPerTurn) {
          for (std::int64_t seq : fresh_creations(all.subspan(kReadyPerTurn))) out.push_back(seq);
        }
        return out;
      };
      try {
        job->result = s.queue().settle_then_claim(settled, now, kReadyPerTurn * wanted, pick);
        // The counts as this commit left them, read while the connection is at hand: a read from the
        // pass would wait for the commit and so hold back the next batch.
        if (*job->result) {
          if (auto counts = Engine::read_counts(s, blobs)) job->counts = *counts;
        }
      } catch (...) {
        // Only an allocation can fail here; the pass ends as on any store error.
        job->result = std::unexpected(Error(error::Io{std::make_error_code(std::errc::not_enough_memory)}));
      }
      job->first = first;
      job->done_flag.set_value();
      job->done.notify_one();
    });
    running_ = std::move(job);
  }

  // Waits for the running commit, if any, and shows the counts it left; the batches it claimed join
  // those waiting. Its failure leaves the batch it settled to go back to pending with the batches ahead.
  kernel::Task<Result<void>> join() {
    if (!running_) co_return Result<void>{};
    std::shared_ptr<Job> job = running_;
    co_await job->done.notified();
    running_.reset();
    if (job->counts) engine_.publish_counts(*job->counts);
    co_return take(*job);
  }

 private:
  struct Job {
    std::promise<void> done_flag;
    std::shared_future<void> finished;
    kernel::Notify done;
    std::vector<std::int64_t> settling;
    std::optional<Result<std::vector<Op>>> result;
    std::optional<Engine::Counts> counts;
    std::size_t first = 0;
  };

  Result<void> take(Job& job) {
    Result<std::vector<Op>> got = std::move(*job.result);
    if (!got) {
      for (std::int64_t seq : job.settling) ahead_.add(seq);
      return std::unexpected(std::move(got.error()));
    }
    std::vector<Op> claimed = std::move(*got);
    for (const Op& op : claimed) ahead_.add(op.seq);
    const std::size_t first = std::min(job.first, claimed.size());
    if (first > 0) {
      batches_.emplace_back(std::make_move_iterator(claimed.begin()),
                            std::make_move_iterator(claimed.begin() + static_cast<std::ptrdiff_t>(first)));
    }
    if (claimed.size() > first) {
      batches_.emplace_back(std::make_move_iterator(claimed.begin() + static_cast<std::ptrdiff_t>(first)),
                            std::make_move_iterator(claimed.end()));
    }
    return {};
  }

  Engine& engine_;
  const BlockingStore& store_;
  Claims ahead_;
  std::deque<std::vector<Op>> batches_;
  std::shared_ptr<Job> running_;
};

// The data an UPDATE or DELETE sends: the entity as it is here, the operation's own fields added
// where it lacks them, and the node's later changes kept for the fields this operation did not touch.
Result<void> build_sent_data(store::Store& store, Op& op, const std::optional<PrecheckSend>& seen) {
  auto entity = store.entities().entity(op.entity_type, op.entity_id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (*entity) {
    Json data = with_missing_patch((*entity)->data, op.data);
    if (seen && seen->seen && seen->current && op.data && op.data->is_object() && data.is_object() &&
        seen->current->is_object() && seen->seen->is_object()) {
      for (const auto& [key, now] : seen->current->items()) {
        if (is_meta_key(key) || op.data->contains(key) || !data.contains(key) || !seen->seen->contains(key))
          continue;
        if (differs(key, &seen->seen->at(key), &now)) data[key] = now;
      }
    }
    op.data = std::move(data);
  }
  strip_access_on_edit(op);
  return {};
}

// An upload's resume points, saved on the blocking pool as the upload reports them. Each write takes
// the newest point not yet written, one write at a time, so an older point never lands after a newer
// one; `flush` writes what is still waiting before the operation is settled.
class TransferSaver : public std::enable_shared_from_this<TransferSaver> {
 public:
  TransferSaver(const BlockingStore& store, std::int64_t seq) : store_(store), seq_(seq) {}
  void save(std::string_view state) {
    {
      std::lock_guard lock(next_mutex_);
      next_ = std::string(state);
    }
    store_.blocking_detached([self = shared_from_this()](store::Store& s) noexcept {
      try {
        self->write(s);
      } catch (...) {
      }
    });
  }
  kernel::Task<void> flush() {
    co_await store_.blocking([this](store::Store& s) { write(s); });
  }

 private:
  void write(store::Store& s) {
    std::lock_guard writing(write_mutex_);
    std::optional<std::string> state;
    {
      std::lock_guard lock(next_mutex_);
      state = std::exchange(next_, std::nullopt);
    }
    if (state) (void)s.queue().save_transfer(seq_, *state);
  }

  BlockingStore store_;
  std::int64_t seq_;
  std::mutex write_mutex_;
  std::mutex next_mutex_;
  std::optional<std::string> next_;
};

}  // namespace

// --- Retry schedule -------------------------------------------------------------------------------

std::int64_t retry_delay_ms(std::int64_t attempts, const Error& e) {
  const auto shift = static_cast<unsigned>(std::clamp<std::int64_t>(attempts, 0, kRetryMaxShift));
  const std::int64_t backoff = std::min<std::int64_t>(kRetryFirstMs << shift, kRetryMaxMs);
  std::int64_t requested = 0;
  if (const auto* later = e.get<error::RetryAfter>()) {
    requested = static_cast<std::int64_t>(std::min<std::uint64_t>(later->ms, kRetryMaxMs));
  }
  return std::max(backoff, requested);
}

// --- Steps ----------------------------------------------------------------------------------------

namespace {

// How one send result settles a claimed operation (`sent`: the data that went). Only the node is asked
// here (is the entity gone, what is its file); the store is written by the caller, a batch's answers
// all in one transaction.
kernel::Task<store::Settlement> settlement_of(Engine& e, const Op& op, Result<PushOutcome> result,
                                             std::optional<Json> sent) {
  using conflict::ConflictKind;
  const auto kind = op.operation.value();
  const std::optional<std::uint16_t> status = result ? std::nullopt : push_server_status(result.error());
  const bool server_fault = status && *status >= 500 && *status <= 599;
  const bool rejected = result && result->is<PushOutcome::Rejected>();
  auto done = [&op](std::optional<std::int64_t> version, std::optional<Json> data = std::nullopt) {
    return store::Settlement(store::DoneOp{version, std::nullopt, std::nullopt, op.seq, std::move(data)});
  };
  auto park = [&op](std::optional<std::int64_t> version, std::optional<std::string> blob, ConflictKind why) {
    return store::Settlement(store::ConflictOp{op, version, std::move(blob), why});
  };
  auto failed = [&op](std::string text) { return store::Settlement(store::FailedOp{op.seq, std::move(text)}); };
  // A restore is for an item the node has in its trash: that the node reports it gone says nothing.
  if ((server_fault || rejected) && !is_restore(op) &&
      (kind == Operation::Content || kind == Operation::Http || (kind == Operation::Update && op.attempts > 1))) {
    if (co_await e.gone_state(op) == Gone::Gone) {
      // A recorded delete of what the node has deleted has nothing left to do.
      if (is_window_delete(op)) co_return done(std::nullopt);
      co_return park(std::nullopt, std::nullopt, ConflictKind::DeletedOnServer);
    }
  }

  if (result) {
    const PushOutcome& outcome = *result;
    if (const auto* answered = outcome.get<PushOutcome::Done>()) {
      co_return done(answered->version, std::move(sent));
    }
    if (const auto* clash = outcome.get<PushOutcome::Conflict>()) {
      if (kind == Operation::Create && op.attempts > 0) {
        // The new id is this creation's own: an earlier send of it took effect, only its answer was lost.
        log::info(kLogTarget, "создание уже есть на узле — прошлый ответ потерялся",
                  {{"seq", std::to_string(op.seq)}, {"id", op.entity_id}});
        co_return done(clash->server_version);
      }
      if (kind == Operation::Delete) {
        co_return park(clash->server_version, std::nullopt, ConflictKind::EditedOnServer);
      }
      if (kind == Operation::Content) {
        std::optional<std::string> version;
        if (clash->server_version) version = std::to_string(*clash->server_version);
        auto got = co_await e.download_blob_versioned(op.entity_id, version);
        std::optional<std::int64_t> server_version = clash->server_version;
        if (!server_version && got) server_version = version_number(got->version);
        if (got && op.blob && op.attempts > 0 && kernel::text::iequals_ascii(got->blob.sha256, *op.blob)) {
          co_return done(server_version);
        }
        std::optional<std::string> server_blob;
        if (got) server_blob = got->blob.sha256;
        co_return park(server_version, std::move(server_blob), ConflictKind::BothEdited);
      }
      co_return park(clash->server_version, std::nullopt, ConflictKind::BothEdited);
    }
    if (outcome.is<PushOutcome::NotFound>()) {
      if (deletes(op)) co_return done(std::nullopt);
      co_return park(std::nullopt, std::nullopt, ConflictKind::DeletedOnServer);
    }
    if (const auto* denied = outcome.get<PushOutcome::Forbidden>()) {
      co_return failed(fmt::format("нет прав: {}", denied->message));
    }
    co_return failed(outcome.get<PushOutcome::Rejected>()->message);
  }

  const Error& failure = result.error();
  if (status && *status == 500 && op.attempts >= kFailAfterAttempts) {
    co_return failed(fmt::format("сервер не принимает операцию: {}", failure.get<error::Server>()->body));
  }
  if (retryable(failure)) {
    // A gateway's 502, 503 or 504 says nothing of whether the node went on and applied the operation:
    // it keeps its id, so that the node recognises a second send of what it already did. The node's
    // own failure gets a fresh id: the next send is a new request for its idempotency handling.
    const bool new_op_id = server_fault && !is_gateway_status(*status);
    const std::int64_t next = e.clock().now_ms() + retry_delay_ms(op.attempts, failure);
    co_return store::Settlement(store::RetryOp{op.seq, failure.message(), next, new_op_id});
  }
  co_return failed(failure.message());
}

kernel::Task<Result<void>> send_one_by_one(Engine& e, std::vector<Op> claimed, Claims& claims) {
  for (auto& op : claimed) {
    auto remote = e.remote();
    auto answer = co_await remote->send_op(op, {}, std::nullopt);
    const std::int64_t seq = op.seq;
    std::optional<Json> sent = op.data;
    if (auto ok = co_await e.settle_outcome(op, std::move(answer), std::move(sent)); !ok)
      co_return std::unexpected(std::move(ok.error()));
    claims.settled(seq);
  }
  co_return Result<void>{};
}

// Sends a claimed batch and settles every answer in one commit, started on the pool while the next
// batch goes out.
kernel::Task<Result<void>> send_claimed(Engine& e, std::vector<Op> claimed, Claims& claims, Pipeline& pipe);

// `ahead`: the batch was claimed ahead, by a commit that settled a batch before it.
kernel::Task<Result<void>> batch_claimed(Engine& e, std::vector<Op> ready, Claims& claims, bool claimed_ahead,
                                         Pipeline& pipe) {
  const BlockingStore& store = e.store();
  if (claimed_ahead) co_return co_await send_claimed(e, std::move(ready), claims, pipe);

  const Op& head = ready.front();
  std::vector<const Op*> batch;
  for (const Op& op : ready) {
    if (!is_data_op(op) || op.device_id != head.device_id) break;
    batch.push_back(&op);
  }

  // What the node already has and what the prechecks park stays behind; the rest is claimed with one
  // commit, so a precheck that fails leaves the whole batch pending as it was.
  std::vector<std::int64_t> wanted;
  std::map<std::int64_t, PrecheckSend> seen;
  for (const Op* op : batch) {
    if (op->operation == Operation::Create && op->attempts > 0) {
      if (co_await e.gone_state(*op) == Gone::Present) {
        log::info(kLogTarget, "создание уже есть на узле — прошлый ответ потерялся, второй раз не шлём",
                  {{"seq", std::to_string(op->seq)}, {"id", op->entity_id}});
        auto ok = co_await store.blocking(
            [&](store::Store& s) { return s.queue().mark_done(op->seq, std::nullopt, std::nullopt, std::nullopt); });
        if (!ok) co_return std::unexpected(std::move(ok.error()));
        continue;
      }
    }
    if (op->operation == Operation::Update) {
      auto pre = co_await e.precheck_seen(*op);
      if (!pre) co_return std::unexpected(std::move(pre.error()));
      if (std::holds_alternative<PrecheckConflict>(*pre)) continue;
      seen.emplace(op->seq, std::get<PrecheckSend>(std::move(*pre)));
    }
    wanted.push_back(op->seq);
  }
  if (wanted.empty()) co_return Result<void>{};

  // The claims and the data each edit sends, in one job: the edits read the entities as they are.
  auto got = co_await store.blocking([&](store::Store& s) -> Result<std::vector<Op>> {
    auto ops = s.queue().claim_many(wanted);
    if (!ops) return ops;
    for (const Op& op : *ops) claims.add(op.seq);
    for (Op& sent : *ops) {
      if (sent.operation == Operation::Create) continue;
      std::optional<PrecheckSend> pre;
      if (auto it = seen.find(sent.seq); it != seen.end()) pre = std::move(it->second);
      if (auto ok = build_sent_data(s, sent, pre); !ok) return std::unexpected(std::move(ok.error()));
    }
    return ops;
  });
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::vector<Op> claimed = std::move(*got);
  if (claimed.empty()) co_return Result<void>{};

  co_return co_await send_claimed(e, std::move(claimed), claims, pipe);
}

// Every answer is settled in one commit, after the node answered: a crash before it leaves the batch
// in flight, and the next open sends it again under the same op ids. The same commit claims the
// batches after it when nothing has to be asked before claiming them. The commit runs on while the
// next batch is sent; the batch's claims are the pipeline's from here on.
void settle_sent(Engine& e, const std::vector<Op>& ops, std::vector<store::Settlement> settled, Claims& claims,
                 Pipeline& pipe) {
  std::vector<std::int64_t> seqs;
  seqs.reserve(ops.size());
  for (const Op& op : ops) seqs.push_back(op.seq);
  pipe.settle(std::move(settled), std::move(seqs), e.clock().now_ms());
  for (const Op& op : ops) claims.settled(op.seq);
}

kernel::Task<Result<void>> send_claimed(Engine& e, std::vector<Op> claimed, Claims& claims, Pipeline& pipe) {
  auto remote = e.remote();
  auto answer = co_await remote->push_batch(claimed);
  // The commit of the batch before has had the round trip to end; nothing of this batch touches the
  // store before it did.
  if (auto joined = co_await pipe.join(); !joined) co_return std::unexpected(std::move(joined.error()));
  if (answer) {
    if (answer->size() != claimed.size()) {
      if (claimed.size() > 1) co_return co_await send_one_by_one(e, std::move(claimed), claims);
      co_return std::unexpected(Error(error::BadRequest{"сервер вернул не столько ответов, сколько операций"}));
    }
    std::vector<store::Settlement> settled;
    settled.reserve(claimed.size());
    // Done ones first, as they come, then every other answer in order.
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      if (const auto* d = (*answer)[i].get<PushOutcome::Done>()) {
        // Only its seq is read again: its data goes with the settlement.
        settled.emplace_back(store::DoneOp{d->version, std::nullopt, std::nullopt, claimed[i].seq,
                                           std::move(claimed[i].data)});
      }
    }
    for (std::size_t i = 0; i < claimed.size(); ++i) {
      if ((*answer)[i].is<PushOutcome::Done>()) continue;
      auto outcome = std::move((*answer)[i]);
      store::Settlement one = co_await settlement_of(e, claimed[i], std::move(outcome), claimed[i].data);
      settled.push_back(std::move(one));
    }
    settle_sent(e, claimed, std::move(settled), claims, pipe);
    co_return Result<void>{};
  }

  const Error failure = std::move(answer.error());
  const auto status = push_server_status(failure);
  if (claimed.size() > 1 && status) {
    const std::uint16_t s = *status;
    const bool per_op = s == 400 || s == 403 || s == 404 || s == 409 || s == 413 || s == 422;
    const bool tried_often = std::any_of(claimed.begin(), claimed.end(),
                                         [](const Op& op) { return op.attempts >= kSplitAfterAttempts; });
    if (per_op || (s == 500 && tried_often)) co_return co_await send_one_by_one(e, std::move(claimed), claims);
  }
  std::vector<store::Settlement> settled;
  settled.reserve(claimed.size());
  for (const Op& op : claimed) {
    store::Settlement one = co_await settlement_of(e, op, std::unexpected(clone_err(failure)), op.data);
    settled.push_back(std::move(one));
  }
  settle_sent(e, claimed, std::move(settled), claims, pipe);
  co_return Result<void>{};
}

kernel::Task<Result<void>> batch_step(Engine& e, std::vector<Op> ready, bool claimed_ahead, Pipeline& pipe) {
  Claims claims(e.store());
  if (claimed_ahead) {
    // This step answers for them now.
    for (const Op& op : ready) {
      claims.add(op.seq);
      pipe.ahead().settled(op.seq);
    }
  }
  auto done = co_await batch_claimed(e, std::move(ready), claims, claimed_ahead, pipe);
  co_await claims.release();
  co_return done;
}

kernel::Task<Result<void>> single_claimed(Engine& e, const Op& head, Claims& claims) {
  const BlockingStore& store = e.store();
  if (head.operation == Operation::Http) {
    // A recorded write that may not be sent is set aside before the node is even asked about it.
    if (auto refusal = store::unsendable_write(head.data, head.entity_id)) {
      auto failed = co_await store.blocking(
          [&](store::Store& s) { return s.queue().mark_failed(head.seq, Error(error::BadRequest{*refusal}).message()); });
      if (!failed) co_return std::unexpected(std::move(failed.error()));
      co_return Result<void>{};
    }
    auto pre = co_await e.precheck_seen(head);
    if (!pre) co_return std::unexpected(std::move(pre.error()));
    if (std::holds_alternative<PrecheckConflict>(*pre)) co_return Result<void>{};
  }
  auto got = co_await store.blocking([&](store::Store& s) { return s.queue().claim(head.seq); });
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return Result<void>{};
  claims.add(head.seq);
  Op op = std::move(**got);

  std::optional<std::filesystem::path> blob_path;
  if (op.operation == Operation::Content && op.blob) {
    // The file's path and whether it is there; a missing file fails the operation in the same job.
    auto found = co_await store.blocking([&](store::Store& s, const blobs::BlobStore& blobs) {
      std::error_code ec;
      auto path = blobs.path(*op.blob);
      const bool there = std::filesystem::is_regular_file(path, ec);
      Result<void> failed;
      if (!there) failed = s.queue().mark_failed(op.seq, "содержимое файла не найдено на диске");
      return std::tuple(std::move(path), there, std::move(failed));
    });
    auto& [path, there, failed] = found;
    if (!there) {
      if (auto& ok = failed; !ok) co_return std::unexpected(std::move(ok.error()));
      claims.settled(op.seq);
      co_return Result<void>{};
    }
    auto job = [path] { return blobs::hash_file(path); };
    auto hashed = co_await kernel::blocking(std::move(job));
    if (!hashed) {
      const std::int64_t next = e.clock().now_ms() + kContentReadRetryMs;
      auto ok = co_await store.blocking(
          [&](store::Store& s) { return s.queue().mark_retry(op.seq, hashed.error().message(), next); });
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      claims.settled(op.seq);
      co_return Result<void>{};
    }
    if (!kernel::text::iequals_ascii(hashed->sha256, *op.blob)) {
      log::error(kLogTarget, "содержимое в хранилище повреждено", {{"blob", *op.blob}, {"got", hashed->sha256}});
      auto ok = co_await store.blocking([&](store::Store& s) {
        return s.queue().mark_failed(op.seq, "содержимое файла на диске повреждено (не совпал sha256)");
      });
      if (!ok) co_return std::unexpected(std::move(ok.error()));
      claims.settled(op.seq);
      co_return Result<void>{};
    }
    blob_path = std::move(path);
  }
  if (op.operation == Operation::Content && !(op.data && op.data->is_object() && op.data->contains("fileName"))) {
    auto entity =
        co_await store.blocking([&](store::Store& s) { return s.entities().entity(op.entity_type, op.entity_id); });
    if (!entity) co_return std::unexpected(std::move(entity.error()));
    if (*entity) op.data = (*entity)->data;
  }
  auto saver = std::make_shared<TransferSaver>(store, op.seq);
  node::TransferFn on_transfer = [saver](std::string_view state) { saver->save(state); };
  auto remote = e.remote();
  auto answer = co_await remote->send_op(op, std::move(on_transfer), std::move(blob_path));
  co_await saver->flush();
  if (auto ok = co_await e.settle_outcome(op, std::move(answer)); !ok) co_return std::unexpected(std::move(ok.error()));
  claims.settled(op.seq);
  co_return Result<void>{};
}

kernel::Task<Result<void>> single_step(Engine& e, const Op& head) {
  Claims claims(e.store());
  auto done = co_await single_claimed(e, head, claims);
  co_await claims.release();
  co_return done;
}

}  // namespace

// --- The pass -------------------------------------------------------------------------------------

kernel::Task<Result<std::chrono::milliseconds>> Engine::push_all() {
  if (auto ok = co_await recheck_deleted_conflicts(); !ok) co_return std::unexpected(std::move(ok.error()));
  // Batches claimed in the commits that settled the ones before them, and the last such commit while
  // it runs; whatever of them a failing turn leaves unsent goes back to pending.
  Pipeline pipe(*this);
  auto stop = [&pipe]() -> kernel::Task<void> {
    (void)co_await pipe.join();
    co_await pipe.ahead().release();
  };
  for (;;) {
    if (!online_now()) {
      co_await stop();
      co_return std::unexpected(Error(error::Offline{}));
    }
    if (!pipe.has_next() && pipe.running()) {
      // Nothing claimed ahead: the queue is read again once the last commit is in.
      auto joined = co_await pipe.join();
      if (!joined) {
        co_await stop();
        co_return std::unexpected(std::move(joined.error()));
      }
      continue;
    }
    const bool claimed_ahead = pipe.has_next();
    Result<std::vector<Op>> ready = claimed_ahead ? pipe.take_next() : std::vector<Op>{};
    if (!claimed_ahead) {
      const std::int64_t now = clock_->now_ms();
      ready =
          co_await store_.blocking([&](store::Store& s) { return s.queue().ready_ops(now, kReadyPerTurn); });
      if (!ready) co_return std::unexpected(std::move(ready.error()));
      if (ready->empty()) break;
    }
    auto step = is_data_op(ready->front())
                    ? co_await batch_step(*this, std::move(*ready), claimed_ahead, pipe)
                    : co_await single_step(*this, ready->front());
    if (!step) {
      co_await stop();
      co_return std::unexpected(std::move(step.error()));
    }
    // A step whose outcomes are still being committed has its counts shown when that commit is joined.
    if (!pipe.running()) co_await refresh_counts();
  }
  if (auto ok = co_await fetch_offline(); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::int64_t now = clock_->now_ms();
  auto wait = co_await store_.blocking([&](store::Store& s) {
    (void)s.queue().prune_done(store::kDoneKeepMs);
    return queue_wait(s, now);
  });
  if (!wait) co_return std::unexpected(std::move(wait.error()));
  if (*wait != kDueWait) co_return *wait;
  // Due operations may all wait behind an earlier operation of their entity.
  auto one = co_await store_.blocking([&](store::Store& s) { return s.queue().ready_ops(now, 1); });
  if (!one) co_return std::unexpected(std::move(one.error()));
  co_return one->empty() ? kIdleWait : kDueWait;
}

kernel::Task<Result<void>> Engine::recheck_deleted_conflicts() {
  auto open = co_await store_.blocking([](store::Store& s) { return s.conflicts().list(false); });
  if (!open) co_return std::unexpected(std::move(open.error()));
  for (const auto& c : *open) {
    if (c.kind != conflict::ConflictKind::DeletedOnServer || c.server_data || c.server_blob ||
        !kernel::text::iequals_ascii(c.entity_type, prefetch_type()) || !c.op_seq)
      continue;
    auto op = co_await store_.blocking([&](store::Store& s) { return s.queue().op(*c.op_seq); });
    if (!op) co_return std::unexpected(std::move(op.error()));
    if (!*op || (*op)->state != store::OpState::Conflict) continue;
    if (!online_now()) co_return std::unexpected(Error(error::Offline{}));
    if (co_await gone_state(**op) != Gone::Present) continue;
    log::info(kLogTarget, "файл на узле есть — правка снова в очереди, конфликт «удалён» снят",
              {{"id", c.entity_id}});
    auto ok = co_await store_.blocking([&](store::Store& s) { return s.conflicts().reopen_conflict(c.id); });
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  co_return Result<void>{};
}

kernel::Task<Result<void>> Engine::settle_outcome(const store::Op& op, Result<node::PushOutcome> result,
                                                  std::optional<Json> sent) {
  store::Settlement settled = co_await settlement_of(*this, op, std::move(result), std::move(sent));
  co_return co_await store_.blocking(
      [&](store::Store& s) { return s.queue().settle_many(std::span<const store::Settlement>(&settled, 1)); });
}

}  // namespace q7::sync::engine

/*
 * Runs a bounded queue of row batches through worker threads and collects the results in hand-over
 * order. The reading thread may take spare_cells, fills them and calls add; a worker in run
 * converts the batch into the slot add reserved for it. One mutex guards the queue, spare cells,
 * counters and failure. Call finish once, after the last add; it waits, joins the workers and
 * gives up the results.
 */
#include "migrate/local_db/converters.h"

#include <algorithm>

namespace q7::migrate::local_db {

namespace {

// More converters than this gain nothing: the reading thread cannot hand rows over faster.
constexpr unsigned kMaxConverters = 8;

const std::optional<std::string>& parent_in(const NodeMap& nodes, std::string_view id) {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::optional<std::string> kNoParent;
  const auto it = nodes.find(id);
  return it == nodes.end() ? kNoParent : it->second.parent;
}

}  // namespace

void convert_main_rows(const MainContext& context, std::string_view type,
                       const std::shared_ptr<const Cells>& cells, ConvertedBatch& out) {
  const std::size_t count = cells->row_count();
  out.output.reserve(out.output.size() + count);
  const bool workspace = type == "WORKSPACE";
  for (std::size_t i = 0; i < count; ++i) {
    const Row row(cells, i);
    auto id = text(row, {"id"});
    if (!id) continue;
    const std::optional<std::string>& parent = parent_in(context.maps.nodes, *id);
    std::optional<std::int64_t> parent_type;
    if (workspace) {
      parent_type = std::nullopt;
    } else if (context.moved_tasks.contains(*id)) {
      parent_type = type_code("SPRINT");
    } else if (context.moved_folders.contains(*id)) {
      parent_type = type_code("FOLDER");
    } else {
      parent_type = parent_type_code(context.maps.nodes, row, parent);
    }
    const std::string name = entity_name(row, type);
    ObjectText data = convert_main({.row = row,
                                    .type = type,
                                    .id = *id,
                                    .name = name,
                                    .parent = parent,
                                    .parent_type = parent_type,
                                    .workspace_id = workspace ? id : workspace_of(context.maps.nodes, *id),
                                    .maps = context.maps},
                                   out.made);
    if (workspace) out.made.workspaces.push_back({*id, name});
    // Braced initialisers run left to right, so the depth is looked up before the id is moved
    // away.
    out.output.push_back({depth_of(context.maps.nodes, *id), std::string(type), std::move(*id), data});
  }
}

unsigned converter_count(std::size_t main_rows, std::size_t batch_rows) {
  // Rounds up: 2500 rows in batches of 1000 make 3 batches, hence at most 3 converters. No rows
  // still give one converter through the clamp below.
  const std::size_t batches = (main_rows + batch_rows - 1) / std::max<std::size_t>(batch_rows, 1);
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(
      std::clamp<std::size_t>(std::min<std::size_t>(batches, cores), 1, kMaxConverters));
}

MainConverters::MainConverters(const MainContext& context, unsigned threads)
    : context_(context), max_waiting_(2 * std::max(threads, 1u)) {
  threads_.reserve(std::max(threads, 1u));
  try {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread ends
    // the program, so the threads already started are joined here.
    stop();
    throw;
  }
}

MainConverters::~MainConverters() {
  stop();
}

std::shared_ptr<Cells> MainConverters::spare_cells() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return nullptr;
  std::shared_ptr<Cells> cells = std::move(spare_.back());
  spare_.pop_back();
  return cells;
}

void MainConverters::add(std::string_view type, std::shared_ptr<Cells> cells) {
  std::unique_lock lock(mutex_);
  // Four converters allow eight waiting batches. A failure also ends the wait.
  room_.wait(lock, [&] { return waiting_.size() < max_waiting_ || failure_; });
  if (failure_) return;  // `finish` reports it
  // The slot is taken under the same lock as the queue entry, so result order equals hand-over
  // order whichever converter ends first.
  ConvertedBatch& out = done_.emplace_back();
  waiting_.push_back({type, std::move(cells), &out});
  ++unfinished_;
  lock.unlock();
  work_.notify_one();
}

std::deque<ConvertedBatch> MainConverters::finish() {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return unfinished_ == 0 || failure_; });
  }
  // Joining first lets the lines below read `failure_` and `done_` without the lock; after a
  // failure other converters may still be writing.
  stop();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(done_);
}

void MainConverters::run() {
  while (true) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return !waiting_.empty() || closed_; });
    // Closing does not drop work: a converter leaves only once the queue is empty, so even the
    // destructor waits for queued batches.
    if (waiting_.empty()) return;
    Pending job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    room_.notify_one();
    std::exception_ptr failed;
    try {
      convert_main_rows(context_, job.type, job.cells, *job.out);
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried to
      // finish. Only the first one is kept.
      failed = std::current_exception();
    }
    lock.lock();
    // The rows are let go as soon as they are converted; their cells serve the next batch read.
    if (job.cells.use_count() == 1 && spare_.size() < max_waiting_) spare_.push_back(std::move(job.cells));
    --unfinished_;
    if (failed && !failure_) failure_ = failed;
    lock.unlock();
    // Both add and finish may wait on this condition, so all are woken to test their own.
    room_.notify_all();
  }
}

void MainConverters::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a converter about to sleep cannot miss the wake-up.
    closed_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Makes a second call harmless, as when the destructor follows finish.
  threads_.clear();
}

}  // namespace q7::migrate::local_db

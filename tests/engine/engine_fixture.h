// Shared set-up of the engine tests: the simulated node, an account's Disk in a fresh folder, the
// node client, and an engine running on a runtime thread of its own with a clock the test drives:
// every wait is recorded and a cycle wait lasts until the test lets it end, so no test sleeps
// through a back-off.
#pragma once
#include "kernel/blocking_jobs.h"
#include "kernel/runtime.h"
#include "sync/disk/disk.h"
#include "sync/engine/engine.h"
#include "sync/node_fixture.h"
#include "sync/store_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace q7::sync::test {

using engine::WaitKind;
using Status = engine::Status;
using std::chrono::milliseconds;

// Real time a test waits for the engine to reach a point before it gives up (a hang guard only).
inline constexpr auto kHangGuard = std::chrono::seconds(180);

class TestClock final : public engine::Clock {
 public:
  struct Wait {
    milliseconds d;
    WaitKind kind;
    friend bool operator==(const Wait&, const Wait&) = default;
  };

  std::int64_t now_ms() const override { return now_.load(); }
  kernel::Task<void> sleep(milliseconds d, WaitKind kind) override {
    std::shared_ptr<kernel::Notify> gate;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back({d, kind});
      gate = kind == WaitKind::Pull && !hold_pull_ ? nullptr : gate_;
    }
    cv_.notify_all();
    if (gate) co_await gate->notified();
  }

  // Blocks until the engine asked for its nth wait (from 1); that wait.
  Wait await_wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return waits_.size() >= n; })) {
      ADD_FAILURE() << "the engine never asked for wait " << n << " (asked for " << waits_.size() << ")";
      return {};
    }
    return waits_[n - 1];
  }
  std::vector<Wait> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Ends the wait the engine is in (or its next one).
  void release() { gate_->notify_one(); }
  void hold_pull_waits(bool on) {
    std::lock_guard lock(mutex_);
    hold_pull_ = on;
  }
  void set_now(std::int64_t ms) { now_ = ms; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  bool hold_pull_ = false;
  std::shared_ptr<kernel::Notify> gate_ = std::make_shared<kernel::Notify>();
  std::atomic<std::int64_t> now_{1'700'000'000'000};
};

class EngineFixture : public NodeFixture {
 protected:
  EngineFixture() {
    blobs::BlobOptions options;
    options.free_space = [free = free_](const fs::path&) { return std::optional<std::uint64_t>(free->load()); };
    options.gc_grace = milliseconds(0);
    auto disk = disk::Disk::open(dir_.path() / "acct", std::move(options));
    if (!disk) throw std::runtime_error(disk.error().message());
    disk_.emplace(std::move(*disk));
  }
  ~EngineFixture() override { stop(); }

  store::Store& store() { return *disk_->store(); }

  engine::Engine::Parts parts() {
    engine::Engine::Parts p{disk_->store(), disk_->blobs(), remote_, kick_, online_.subscribe(), status_,
                            [](const Json&) { return true; }, clock_, push_,
                            std::make_shared<engine::DownloadFailures>()};
    return p;
  }
  std::unique_ptr<engine::Engine> make_engine() { return std::make_unique<engine::Engine>(parts()); }

  // Starts the engine task on a thread of its own.
  void start() { start(make_engine()); }
  void start(std::unique_ptr<engine::Engine> e) {
    ended_ = false;
    io_ = std::make_unique<boost::asio::io_context>();
    work_.emplace(io_->get_executor());
    stop_signal_ = std::make_unique<boost::asio::cancellation_signal>();
    auto body = [](std::unique_ptr<engine::Engine> e, std::atomic<bool>& ended) -> kernel::Task<void> {
      struct Mark {
        std::atomic<bool>& ended;
        ~Mark() { ended = true; }
      } mark{ended};
      co_await engine::Engine::run(std::move(e));
    };
    kernel::spawn(io_->get_executor(), body(std::move(e), ended_), "engine", stop_signal_->slot());
    thread_ = std::thread([io = io_.get()] { io->run(); });
  }
  // Aborts the engine task wherever it is and waits for it to end.
  void stop() {
    if (!io_) return;
    boost::asio::post(*io_, [s = stop_signal_.get()] { s->emit(boost::asio::cancellation_type::all); });
    work_.reset();
    for (auto until = std::chrono::steady_clock::now() + kHangGuard;
         !ended_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    io_->stop();
    thread_.join();
    stop_signal_.reset();  // its handler holds the task's strand, which lives in the io_context
    // A pool job's handler, already handed back, may still be let go of on the pool thread.
    q7::kernel::wait_for_blocking_jobs(*io_, std::chrono::seconds(30));
    io_.reset();
  }

  Status status() const { return status_->get(); }
  std::string meta(std::string_view key) {
    auto v = store().meta(key);
    return v && *v ? **v : std::string("<none>");
  }
  // Requests the node received on a path, in order.
  std::vector<q7::test::SimRequest> requests_to(std::string_view path) const {
    std::vector<q7::test::SimRequest> out;
    for (auto& r : node_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  std::optional<disk::Disk> disk_;
  std::shared_ptr<std::atomic<std::uint64_t>> free_ =
      std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{100} << 30);
  std::shared_ptr<kernel::Notify> kick_ = std::make_shared<kernel::Notify>();
  kernel::Watch<bool> online_{true};
  std::shared_ptr<kernel::Watch<Status>> status_ = std::make_shared<kernel::Watch<Status>>(Status{});
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  engine::Engine::PushStep push_;

  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<boost::asio::cancellation_signal> stop_signal_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace q7::sync::test

// Shared set-up of the sync service tests: the simulated node, a multi-threaded runtime as the
// program runs one, the network state the monitor would publish, and an account's Disk in a fresh
// folder with a signed-in user who may edit its workspace.
#pragma once
#include "engine_fixture.h"
#include "kernel/runtime.h"
#include "support/async.h"
#include "sync/service/service.h"
#include "sync/store/store.h"

namespace q7::sync::test {

using service::SyncService;
using disk::Disk;

class ServiceFixture : public NodeFixture {
 protected:
  ServiceFixture() {
    rt_.start();
    disk_.emplace(open_disk("acct"));
  }
  ~ServiceFixture() override {
    for (auto& s : started_) s.stop();
    wait_until([&] { return kernel::live_tasks() == tasks_at_start_; });
    rt_.stop();
    rt_.join();
  }

  Disk open_disk(std::string_view name) {
    blobs::BlobOptions options;
    options.free_space = [free = free_](const fs::path&) { return std::optional<std::uint64_t>(free->load()); };
    auto disk = Disk::open(dir_.path() / name, std::move(options));
    if (!disk) throw std::runtime_error(disk.error().message());
    return std::move(*disk);
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T on_rt(kernel::Task<T> task) {
    return q7::test::run_on(rt_, std::move(task));
  }

  template <class F>
  static bool wait_until(F&& ready) {
    for (auto until = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the condition never came true";
    return false;
  }

  kernel::KernelCtx ctx(std::shared_ptr<kernel::Session> session) {
    return kernel::KernelCtx{dir_.path(), std::move(session), net_.subscribe(), http_};
  }

  SyncService start(Disk disk, std::shared_ptr<kernel::Session> session, std::optional<std::string> server,
                    service::ServiceOptions options = {}) {
    auto started = on_rt(SyncService::start(rt_.executor(), ctx(std::move(session)), std::move(disk),
                                            std::move(server), [](const Json&) { return false; },
                                            std::move(options)));
    if (!started) throw std::runtime_error(started.error().message());
    started_.push_back(*started);
    return *started;
  }
  SyncService start_server(service::ServiceOptions options = {}) {
    return start(*disk_, session_, node_.origin(), std::move(options));
  }
  // The service of an account without a node: it runs local-only and no engine runs beside the hooks.
  SyncService start_local() {
    session_->node.reset();
    return start(*disk_, session_, std::nullopt);
  }

  store::Store& store() { return *disk_->store(); }
  // A workspace "w" the user administers, with a page, a task and a folder the node also has.
  void seed_workspace() {
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("PAGE", "p1", Json{{"id", "p1"}, {"title", "Old"}, {"updatedAt", 1'700'000'000'000}}, "w",
                             "w", 3),
                      entity("PROJECTTASK", "t1", Json{{"id", "t1"}, {"title", "Task"}}, "w", "w", 2),
                      entity("FOLDER", "f1", Json{{"id", "f1"}, {"name", "Folder"}}, "w", "w", 1)});
    auto ok = store().with_tx([&](store::Tx& tx) { return store().entities().set_role_tx(tx, "w", "ADMIN"); });
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(store().set_meta("user_id", "u1").has_value());
  }

  std::vector<store::Op> queued_ops() {
    auto ops = store().queue().ops();
    EXPECT_TRUE(ops.has_value());
    return ops ? *ops : std::vector<store::Op>{};
  }

  const std::size_t tasks_at_start_ = kernel::live_tasks();
  kernel::Runtime rt_{2};
  TempDir dir_;
  std::optional<Disk> disk_;
  std::shared_ptr<std::atomic<std::uint64_t>> free_ =
      std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{100} << 30);
  kernel::Watch<kernel::NetState> net_{kernel::NetState::Online};
  std::vector<SyncService> started_;
};

}  // namespace q7::sync::test

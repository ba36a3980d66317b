#include "app/startup.h"

#include "app/app_router.h"
#include "app/app_state.h"
#include "app/constants.h"
#include "app/data_dir.h"
#include "app/http_client_builder.h"
#include "app/late_store.h"
#include "app/launch.h"
#include "app/legacy.h"
#include "app/logging.h"
#include "app/migration_gate.h"
#include "app/probe.h"
#include "app/proxy_fallback.h"
#include "app/secret_choice.h"
#include "app/server.h"
#include "app/shutdown.h"
#include "app/wiring.h"
#include "docs/docs.h"
#include "kernel/lanes.h"
#include "kernel/log.h"
#include "kernel/memory.h"
#include "kernel/optional_view.h"
#include "kernel/panic.h"
#include "kernel/runtime.h"
#include "netstate/netstate.h"
#include "q7/build_info.h"
#include "session/db.h"
#include "session/session_manager.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace q7::desktop {

namespace {

using ServeResult = std::expected<void, std::string>;

kernel::Task<void> serve_until_drained(std::shared_ptr<HttpServer> server,
                                       std::shared_ptr<std::promise<ServeResult>> done) {
  done->set_value(co_await server->serve());
}

// Both listeners stop together: one left accepting during the drain would take requests that the
// end of the process then cuts off.
kernel::Task<void> stop_on_signal(std::shared_ptr<ShutdownSignal> signal,
                                  std::vector<std::shared_ptr<HttpServer>> servers,
                                  std::shared_ptr<App> app) {
  co_await signal->fired();
  on_shutdown();
  // The account's background tasks end with the serving: none starts a node request or a store
  // write while the process is going away.
  wiring::stop_account(*app);
  for (auto& server : servers) server->stop();
}

// Raises the soft limit of open descriptors to the hard one: every connection holds a descriptor,
// and the usual soft limit would refuse windows long before the machine runs short.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::debug("q7_desktop", "предел открытых файлов не поднят",
               {{"error", os_error_text({errno, std::generic_category()})}});
  }
}

}  // namespace

void prepare_clients(const kernel::Http& http) {
  try {
    std::thread([http] {
      kernel::set_thread_name("q7-http-prepare");
      (void)http.client();
    }).detach();
  } catch (const std::system_error& e) {
    log::debug("q7_desktop", "фоновая сборка клиентов не запущена", {{"error", e.what()}});
  }
}

int main_body(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  kernel::set_allocator_rules();
  kernel::Http http = kernel::Http::lazy(&build_http_client);
  prepare_clients(http);
  install_panic_hook();
  const EnvLookup env = process_env();
  std::optional<std::string> q7_log = env("Q7_LOG");
  install_logging(kernel::optional_view(q7_log));

  LaunchOptions options = parse_launch(argc, argv);
  raise_descriptor_limit();
  log::info("q7_desktop", "q7-desktop",
            {{"version", std::string(build::kVersion)},
             {"commit", std::string(build::kCommit)},
             {"dirty", "false"},
             {"user_agent", kernel::user_agent()}});

  if (auto hardened = harden_data_dir(options.data_dir); !hardened) {
    fail_start(kFailDataDir, hardened.error().message, kExitDataDir);
  }
  auto lock = lock_data_dir(options.data_dir);
  if (!lock) fail_start(kFailLock, lock.error().message, kExitLock);

  std::uint16_t range_start = kDefaultPortStart;
  if (auto text = env("OSTREL_HELPER_PORT_START"))
    range_start = parse_port(*text).value_or(kDefaultPortStart);
  auto listeners = bind_loopback(options.port, range_start);
  if (!listeners) fail_start(kFailPort, listeners.error().message, kExitPort);
  const std::uint16_t port = listeners->port;

  auto db = session::db::Db::open(options.data_dir / kAccountsDbName);
  if (!db) fail_start(kFailDatabase, db.error().what(), kExitDatabase);
  ReadyFacts facts;
  facts.port = port;
  facts.disk_read_only = (*db)->read_only();
  if (const auto& recovery = (*db)->recovery()) {
    facts.recovered =
        ReadyFacts::Recovered{recovery->accounts, recovery->moved.string(), recovery->profile_cached};
    wiring::after_desktop_db_recovery(options.data_dir, recovery->accounts);
  }

  SecretChoice secrets = choose_secret_store(options, env);
  auto sessions = session::SessionManager::create(*db, secrets.store, http);
  if (options.forget_secrets) forget_secrets_and_exit(*sessions, secrets, options.data_dir, env);
  if (secrets.keychain) keychain_housekeeping(*sessions, options.data_dir, env);

  netstate::NetMonitor net = netstate::NetMonitor::create();

  std::optional<std::filesystem::path> spa_dir = options.spa_dir;
  if (!spa_dir || !proxy::spa_present(*spa_dir)) {
    spa_dir.reset();
    log::warn("q7_desktop", "SPA не найдена: окно будет открываться с узла");
  }

  std::filesystem::path legacy_root = wiring::legacy_root_for_brand(options.data_dir, env);
  std::optional<std::string> launch_secret = launch_secret_from(env);
  if (!launch_secret) {
    // The shell may start us without one, but then any page of the user's browser may sign in.
    log::warn("q7_desktop", "программа работает без секрета запуска: войти может любой вызывающий");
  }

  auto app = std::make_shared<App>(
      App::Init{options.data_dir, legacy_root, spa_dir, launch_secret, started, sessions, net, http, port});

  // Never destroyed: background work (the probe, blocking jobs, node transfers) may still be out when
  // the server has drained, and would post its completion to a runtime that is gone. Its workers are
  // stopped before the program returns from main.
  static kernel::Runtime* const runtime = new kernel::Runtime();
  runtime->start();
  kernel::Executor ex = runtime->executor();
  // The loopback server's connections are served on lanes: a forwarded call's steps stay on one
  // thread instead of being handed from worker to worker. Never destroyed either, for the same reason.
  static kernel::Lanes* const lanes = new kernel::Lanes();
  lanes->start();
  kernel::spawn(ex, probe_server_alive(net, http, [sessions] { return sessions->server(); }), "q7-probe");
  // The document router, built once over the late-bound content store that each account start fills.
  auto late_store = std::make_shared<wiring::LateStore>();
  app->set_docs(std::make_shared<const Router>(docs::router(app->kernel_ctx(), late_store, ex)));

  auto routes = std::make_shared<const Router>(router(app));
  std::vector<std::shared_ptr<HttpServer>> servers;
  std::vector<std::future<ServeResult>> drained;
  // Once a burst of requests is over: the cached answers held for the next batch are committed, and
  // the heap the burst freed goes back to the system (left alone, the allocator keeps it, and an idle
  // program stays about twice its size after a spell of forwarding).
  ServerOptions server_options;
  server_options.on_idle = [db = *db] {
    db->flush_puts();
    kernel::give_back_freed_memory();
  };
  server_options.connection_executor = [] { return lanes->next(); };
  auto serve = [&](Listener listener, std::string_view name) {
    auto server = HttpServer::create(ex, std::move(listener), routes, server_options);
    auto done = std::make_shared<std::promise<ServeResult>>();
    drained.push_back(done->get_future());
    servers.push_back(server);
    kernel::spawn(ex, serve_until_drained(server, done), name);
  };
  if (listeners->v6) serve(std::move(*listeners->v6), "q7-http-v6");

  wiring::expect_first_migration(legacy_root, options.data_dir);

  facts.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                 .count();
  facts.pid = ::getpid();
  // Armed right before the READY line: until then a signal keeps its default effect and ends the
  // process, rather than being taken in by a program the shell does not know is up; from the line on,
  // a shell that stops us as soon as it reads it gets a clean stop, not a process killed mid-start.
  auto signal = ShutdownSignal::arm(ex, options.watch_stdin);
  write_all_quietly(STDOUT_FILENO, ready_line(facts) + "\n");

  kernel::BlockingPool::shared().submit(
      [db = *db] { (void)db->trim_cache(kCacheTrimBytes, kCacheTrimAgeSeconds); });

  serve(std::move(listeners->v4), "q7-http");
  wiring::start_background(wiring::Wiring{app, ex, late_store});
  kernel::spawn(ex, stop_on_signal(signal, servers, app), "q7-shutdown");
  // The IPv4 server's failure ends the program; the IPv6 one's only ends its own serving.
  ServeResult result = drained.back().get();
  if (!result) fail_start(kFailServer, result.error(), kExitServer);
  for (auto& other : drained) {
    if (other.valid()) other.wait();
  }
  runtime->stop();
  lanes->stop();
  runtime->join();
  lanes->join();
  (*db)->flush_puts();
  return 0;
}

}  // namespace q7::desktop

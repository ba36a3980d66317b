#include "proxy/forward_steps.h"

#include "kernel/node_paths.h"
#include "proxy/constants.h"
#include "proxy/request_target.h"
#include "proxy/road_support.h"
#include "proxy/ui_prefs.h"
#include "session/session_manager.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace q7::proxy {

bool shell_docs_call(const Host& host, const Headers& headers, std::string_view method, const kernel::Target& target) {
  return host.from_shell(headers) && kernel::node_paths::docs_path(method, target) &&
         !(host.sessions->is_local_mode() && kernel::node_paths::node_answer_path(target));
}

bool in_startup_period(const Host& host) { return std::chrono::steady_clock::now() - host.started <= kStartupPeriod; }

bool takes_offline_road(const Host& host, std::string_view method) {
  const kernel::NetState state = host.net.state();
  return state == kernel::NetState::Offline ||
         (state == kernel::NetState::Degraded && is_write(method) && !host.offline_handlers().empty());
}

void note_node_answer(const Host& host, std::uint16_t status) {
  if (!gateway_failure(status)) host.net.report_success();
}

namespace {

bool touch_due(const Host& host, std::string_view path, std::uint16_t status) {
  const bool ok = status >= 200 && status <= 299;
  return ok && !kernel::node_paths::public_path(path) && host.touched && host.sessions->touch_due();
}

}  // namespace

bool stamps_due(const Host& host, std::string_view path, std::uint16_t status) {
  return host.prefs->flag.load() || touch_due(host, path, status);
}

Task<void> stamp_online_work(std::shared_ptr<const Host> host, std::string_view path, std::uint16_t status) {
  // `flush_soon` does nothing while the flag is down.
  if (host->prefs->flag.load()) co_await ui_prefs::flush_soon(host);
  if (touch_due(*host, path, status)) {
    kernel::Executor ex = co_await boost::asio::this_coro::executor;
    host->touched(std::move(ex));
  }
}

}  // namespace q7::proxy

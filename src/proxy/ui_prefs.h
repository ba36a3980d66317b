// Interface preferences written while the node is away: the value goes into the cached answer of
// GET "/v1/ui-prefs" at once (offline reads show it) and into a pending record of the signed-in user
// in the accounts database; the node's later answers start a flush that sends the pending values and
// drops each one the node took unless it was changed meanwhile. Every read-modify-write of the
// record and of the cached preferences runs under one asynchronous lock.
#pragma once
#include "kernel/json.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::proxy::ui_prefs {

// "ui_prefs_pending:{server}#{user id}"; none without a server or a user id. Blocking.
std::optional<std::string> pending_key(const Host& host);
// The pending record of the current user (an empty object when there is none). Blocking.
kernel::json::Json pending(const Host& host);
// Deletes the setting when the record is empty, else writes it. Blocking.
void store_pending(const Host& host, std::string_view key, const kernel::json::Json& record);
// The key of a preference path as the interface sent it ("a%20b"), and as the cached preferences
// name it ("a b": form-decoded, cut at "&", invalid UTF-8 replaced).
std::optional<std::string_view> raw_key(std::string_view path);
std::string decoded_key(std::string_view raw);

// A preference PUT answered without the node.
kernel::Task<void> remember_offline(std::shared_ptr<const Host> host, std::string path, std::string body);
// The node took a PUT of this preference path: it is no longer pending.
kernel::Task<void> forget(std::shared_ptr<const Host> host, std::string path);
// After every node answer: starts a flush when something is pending and none runs.
kernel::Task<void> flush_soon(std::shared_ptr<const Host> host);
// The flush itself (run by `flush_soon` in the background; it clears the flush guard at its end).
kernel::Task<void> flush(std::shared_ptr<const Host> host);
// The walk of a flush over the pending record `key` of `server`, sending only with that server's
// own token.
kernel::Task<void> flush_to(std::shared_ptr<const Host> host, std::string server, std::string key);

}  // namespace q7::proxy::ui_prefs

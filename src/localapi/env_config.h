// GET "/envConfig.js": the script that sets the interface's `window.envConfig`. Its settings come from
// the node's own script, kept per server in the accounts database and answered from there at once
// (a refresh follows in the background), or, in serverless mode, the mode's own; "apiBaseUrl" is
// always empty, so the interface calls this program.
//
// The node is asked only for a stored account's server or for a caller who may sign in: any page in
// the browser could otherwise make the program fetch addresses inside the user's network and fill the
// settings without end. Others get the cached or the empty script. At most 256 KiB of the node's
// script is read.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::localapi {

kernel::Task<kernel::HttpResponse> env_config(std::shared_ptr<const AppView> app, const kernel::HttpRequest& request);

// 200 "window.envConfig = {...};" (an object gets "apiBaseUrl" set to the empty text first).
kernel::HttpResponse js_env_config(kernel::json::Json value);
// The settings object after the word "envConfig" in a script (braces inside strings do not count).
std::optional<kernel::json::Json> parse_env_config(std::string_view script);
// Background: fetches the server's script again and stores what it finds under `key`.
kernel::Task<void> refresh_env_config(std::shared_ptr<const AppView> app, std::string server, std::string key);

}  // namespace q7::localapi

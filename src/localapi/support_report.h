// Support reports and the update status, for the interface:
//   POST /v1/local/support/reports[?telemetryLimit=N]   files the report JSON with the node; when the
//        node gives the report a string "id", the log archive (support_bundle.h) is attached to it.
//        200 with the node's answer, an object gaining "desktopBundleAttached"; refusals are
//        {"code", "message", "success": false}: 403 for a caller that is neither the shell nor a
//        window, 401 without an account or token, 503 offline (nothing sent), 502 when the node does
//        not answer or refuses the report. Nothing is kept and nothing is retried.
//   GET  /v1/local/desktop-updates/status          what the program knows of updates: the shell's
//        version (Q7_APP_VERSION) and the server; updates are the shell's business
//   POST /v1/local/desktop-updates/check, /open-download   refused, pointing to the shell
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "localapi/app_view.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace q7::localapi::support {

// {"code", "message", "success": false} with `status`.
kernel::HttpResponse error(std::uint16_t status, std::string_view message, std::string_view code);

// The folders packed into the archive: "logs" of the data folder, then Q7_SHELL_LOG_DIR when set.
std::vector<std::filesystem::path> log_dirs(const std::filesystem::path& data_dir);

kernel::Task<kernel::HttpResponse> report(std::shared_ptr<const localapi::AppView> app,
                                          const kernel::HttpRequest& request);

kernel::HttpResponse updates_status(const localapi::AppView& app);
kernel::HttpResponse updates_action();

}  // namespace q7::localapi::support

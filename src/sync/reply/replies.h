// Replies built from local data: the local JSON answer, the two error replies (every error of the
// offline answers leaves through one of them) and the file download.
#pragma once
#include "kernel/http.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/error/error.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace q7::sync::reply {

// Status 200, the value as compact JSON (content type application/json), marked
// "x-ostrel-data-source: local". Never fails.
kernel::HttpResponse local_json(const kernel::json::Json& value);
// The same for a JSON text kept as it is (checked when it was stored or read).
kernel::HttpResponse local_json_text(std::string text);
// The same for a text kept elsewhere too: a long one is sent from that buffer, never copied.
kernel::HttpResponse local_json_text(std::shared_ptr<const std::string> text);

// {"code", "message", "offline": true, "success": false} with the status of the error's case: disk
// full 507 "DESKTOP_DISK_FULL", forbidden 403 "ERR403", not found 404, bad request 400, every other
// case 500; the code "DESKTOP_OFFLINE_ERROR" unless named. No data-source header.
kernel::HttpResponse err(const Error& e);

// The error reply of offline reads: a not-found error is 404 {"code": "ERR_NOT_FOUND", "local": true}
// on a local-only account, else (also when the flag cannot be read) 503 "OFFLINE_NOT_CACHED" with
// "offline": true; the message is the text the error carries, without its prefix. Anything else: `err`.
kernel::HttpResponse offline_err(const disk::Disk& disk, const Error& e);

// The stored file as an attachment download: the description's "contentType" (else
// application/octet-stream), its length, an attachment disposition named after "originalFileName",
// else "name", else "file", no caching, no content sniffing, the local-source mark. The body is
// streamed from the file while it is sent, never held in memory. A file that cannot be opened or
// measured is the file error (a full device: DiskFull).
std::expected<kernel::HttpResponse, Error> file_response(const std::filesystem::path& path,
                                                         const kernel::json::Json* description);

// The text can stand as an HTTP header value: visible ASCII, space, tab and bytes above 0x7F, no
// other control character.
bool is_header_value(std::string_view text);

}  // namespace q7::sync::reply

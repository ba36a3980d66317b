// Window uploads. A large attachment upload that a window makes while the
// node is reachable is taken into the blob store and queued instead of going to the node as one long request,
// once the node has shown it takes resumable replacement; the same streaming multipart reader takes uploads
// made while the node cannot be reached. The file part goes to disk chunk by chunk through the blob store's
// streamed writer; text fields are held, each within a limit (sync/api/constants.h).
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/blobs/blob_store.h"
#include "sync/api/constants.h"
#include "sync/api/handle.h"
#include "sync/node/http_remote.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::sync::window_upload {

struct Limits {
  std::uint64_t lower = api::kUploadLowerBound;  // exclusive
  std::uint64_t upper = api::kUploadUpperBound;  // inclusive
  std::chrono::milliseconds queue_wait = api::kUploadQueueWait;
  std::chrono::milliseconds queue_poll = api::kUploadQueuePoll;
};

struct Target {
  std::optional<std::string> id;  // the attachment a replacement replaces; none for a new one
  std::uint64_t length = 0;       // the declared Content-Length
  friend bool operator==(const Target&, const Target&) = default;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Received {
  blobs::Blob blob;
  std::string field_name;
  std::string file_name;
  std::string content_type;
  Pairs fields;  // text fields in arrival order
};

// A Content-Length as the rules read it: trimmed, an optional "+", digits only, no overflow.
std::optional<std::uint64_t> declared_length(const kernel::Headers& headers);
// The Content-Type says multipart/form-data (any letter case).
bool is_form_data(const kernel::Headers& headers);

// Reads a multipart/form-data body: the first file part into the blob store, text fields decoded by
// their charset. A failure is the finished answer for the window (the body is spent by then).
kernel::Task<std::expected<Received, kernel::HttpResponse>> receive(kernel::BodyStream& body,
                                                                    const kernel::Headers& headers,
                                                                    const blobs::BlobStore& blobs);

// The online-write hook: a qualifying upload is received, queued and answered locally (or, when the
// queue refuses it, sent to the node whole); anything else hands the body back untouched.
kernel::Task<kernel::AnswerOrBody> accept(kernel::BodyStreamPtr body, std::shared_ptr<node::HttpRemote> remote,
                                          api::SyncHandle handle,
                                          Limits limits, std::string method, kernel::Target request,
                                          kernel::Headers headers);

}  // namespace q7::sync::window_upload

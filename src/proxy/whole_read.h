// A window's good JSON answer to a cached or detail read, read whole: kept in the response cache for
// the account it was fetched for and amended from local changes.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/forward_steps.h"
#include "proxy/host.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace q7::proxy {

// A JSON answer of plain bytes, not announced past the read limit.
bool readable_json(const kernel::Headers& h, const std::optional<std::uint64_t>& answer_length);

// A window's good JSON answer to a cached or detail read, read whole.
kernel::Task<kernel::HttpResponse> whole_read(std::shared_ptr<const Host> host, const kernel::RequestCtx& ctx,
                                              const Bound& bound, std::optional<std::string> sent_token,
                                              bool cached_read, kernel::StreamedResponse node);

}  // namespace q7::proxy

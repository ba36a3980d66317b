// What the roads that take a request to the node share with the steps after its answer or its
// failure: the kernel's names they speak in, and what is known of the request once it is bound.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/task.h"

#include <memory>
#include <optional>
#include <string>

namespace q7::proxy {

using kernel::Headers;
using kernel::HttpResponse;
using kernel::RequestCtx;
using kernel::Task;

// What forwarding knows of the request once it is bound for the node.
struct Bound {
  std::shared_ptr<const kernel::Target> parts;
  std::string server;                  // the active account's, when the request started
  std::optional<std::string> user_id;  // of that account
  bool window = false;                 // the request has a window session
};

}  // namespace q7::proxy

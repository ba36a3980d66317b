// The program's router is the kernel's path router (kernel/router.h), so that modules below the
// program (the documents) build routers the program serves; these names keep the program's own.
#pragma once
#include "kernel/router.h"

namespace q7::desktop {

using kernel::BodyUse;
using kernel::empty_response;
using kernel::Handler;
using kernel::IncomingRequest;
using kernel::Middleware;
using kernel::Next;
using kernel::PathParams;
using kernel::RouteMatch;
using kernel::RouteOptions;
using kernel::Router;
using kernel::target_path;
using kernel::text_response;

}  // namespace q7::desktop

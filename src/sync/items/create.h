// Items created while the node is away, built exactly as the node would build them: the entity data
// (stored as the entity and sent as its CREATE operation), the detail the node would answer (kept in
// the detail cache) and the reply to the interface. The entity, its operation and its detail are
// written in one transaction, so a failure leaves nothing behind and the interface's retry cannot
// create the item twice. A request repeated with an operation id already queued answers what was
// stored the first time and records nothing.
//
// Tasks, pages and forms are made for every account; sprints, flows and tags only for an account
// without a node (the write dispatcher decides). Also the read-back of sprints and flows made here.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/store/store.h"

#include <optional>
#include <string_view>

namespace q7::sync::items {

// POST /v1/project/task ("PROJECTTASK", status 200), POST /v1/pages/ui ("PAGE", 201: only the new
// id), POST /v1/forms and /v1/forms/ui ("FORM", 200). Any other type is BadRequest
// "создание {type} без сети не поддерживается". Start-up also makes a local account's welcome page
// through it.
store::Result<kernel::HttpResponse> create(disk::Disk& disk, std::string_view entity_type,
                                           const kernel::Headers& headers, std::string_view body);

// POST /v1/project/save/sprint.
store::Result<kernel::HttpResponse> create_sprint(disk::Disk& disk, const kernel::Headers& headers,
                                                  std::string_view body);

// POST /v1/flow.
store::Result<kernel::HttpResponse> create_flow(disk::Disk& disk, const kernel::Headers& headers,
                                                std::string_view body);

// POST /v1/task-tags?parentId=…&parentType=…: no detail and no client operation id; the reply is the
// stored record itself.
store::Result<kernel::HttpResponse> tag_create(disk::Disk& disk, const kernel::Target& target, std::string_view body);

// GET /v1/project/sprint/{uuid} and GET /v1/flow/{uuid} of a live entity with a stored detail: that
// detail. Anything else (another method or path, a trailing "/", an id that is not a UUID, a deleted
// entity, a store failure) is not answered here.
std::optional<kernel::HttpResponse> created_read(const store::Reader& scope, std::string_view method,
                                                 const kernel::Target& target);

}  // namespace q7::sync::items

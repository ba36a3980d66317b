// The copy policy of conflict resolutions (see copy.h).
#include "sync/conflict/copy.h"

#include "kernel/json.h"
#include "kernel/text.h"
#include "sync/perm/field_rights.h"
#include "sync/store/title_name.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace q7::sync::conflict {

namespace json = kernel::json;
using kernel::json::Json;
using store::Conflict;
using store::NameFn;
using store::server_key;

namespace {

constexpr std::string_view kDraftSuffix = "/draftContent";

// Members of a recorded write's body that never go into a copy.
constexpr std::array<std::string_view, 4> kBodySkipped{"mentions", "collabSource", "id", "version"};
constexpr std::array<std::string_view, 3> kBodyMethods{"PUT", "POST", "PATCH"};
// Members that get the copy suffix.
constexpr std::array<std::string_view, 4> kNameMembers{"name", "title", "fileName", "originalFileName"};
// Sharing settings a private copy must not inherit, besides the access keys of field rights.
constexpr std::array<std::string_view, 6> kSharingMembers{"shared",       "sharedWithUser", "sharedWithGroup",
                                                          "publicConfig", "methodChain",    "accessType"};
// Types whose copy takes its access from its place instead.
constexpr std::array<std::string_view, 8> kInheritingTypes{"PAGE",   "TASK",    "FORM",       "FLOW",
                                                           "FOLDER", "PROJECT", "ATTACHMENT", "PROJECTTASK"};

bool is_type(std::string_view type, std::string_view upper) {
  return kernel::text::iequals_ascii(type, upper);
}

bool present(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v && !v->is_null();
}

// Step 2 of a copy: the draft that a recorded draft write carried.
void fold_draft(Json& base, const Json& data) {
  auto path = json::get_str(data, "path");
  if (!path || !path->ends_with(kDraftSuffix) || !base.is_object()) return;
  const Json* body = json::get_object(data, "body");
  if (!body) return;
  if (present(*body, "draftContent")) {
    const Json& draft = (*body)["draftContent"];
    base["contentText"] = draft;
    if (base.contains("content")) base["content"] = draft;
  }
  if (present(*body, "draftPlain")) base["plainText"] = (*body)["draftPlain"];
}

// Step 3 of a copy: the members a recorded PUT, POST or PATCH sent.
void fold_body(Json& base, const Json& data, std::string_view type) {
  auto method = json::get_str(data, "method");
  if (!method || std::find(kBodyMethods.begin(), kBodyMethods.end(), *method) == kBodyMethods.end()) return;
  auto path = json::get_str(data, "path");
  if (path && path->ends_with(kDraftSuffix)) return;
  const Json* body = json::get_object(data, "body");
  if (!body || !base.is_object()) return;
  for (const auto& [key, value] : body->items()) {
    if (std::find(kBodySkipped.begin(), kBodySkipped.end(), key) != kBodySkipped.end()) continue;
    base[server_key(type, key)] = value;
  }
  store::mirror_title_name(type, base, *body);
}

// Step 11 of a copy: a page keeps a title and hangs at its workspace's root unless it had a root of
// its own elsewhere.
void fix_page(Json& base, const Conflict& c, const std::optional<std::string>& ws) {
  auto title = json::get_str(base, "title");
  if ((!title || title->empty()) && json::get_str(base, "name")) base["title"] = base["name"];
  if (!ws) return;
  auto root = json::get_str(base, "rootId");
  if (!root || root->empty() || *root == c.entity_id) base["rootId"] = *ws;
}

// Step 12 of a copy: a private copy is shared with nobody and takes the access of its place.
void make_private(Json& base, std::string_view type) {
  for (auto it = base.begin(); it != base.end();) {
    const std::string& key = it.key();
    bool sharing = perm::field_rights::is_access_key(key) ||
                   std::find(kSharingMembers.begin(), kSharingMembers.end(), key) != kSharingMembers.end();
    it = sharing ? base.erase(it) : std::next(it);
  }
  if (std::any_of(kInheritingTypes.begin(), kInheritingTypes.end(),
                  [&](std::string_view t) { return is_type(type, t); })) {
    base["inheritAccess"] = true;
    base["inheritRoles"] = true;
  }
}

// Steps 2 and 3: what a recorded write carried.
void fold(Json& base, const store::Op* op, std::string_view type) {
  if (!op || op->operation != store::Operation::Http || !op->data || !op->data->is_object()) return;
  fold_draft(base, *op->data);
  fold_body(base, *op->data, type);
}

// The node's identity goes, the names get the copy suffix (through `name_fn`), then steps 11 and 12.
void finish(Json& base, const Conflict& c, const std::optional<std::string>& workspace_id, NameFn name_fn) {
  if (!base.is_object()) return;
  base.erase("id");
  base.erase("version");
  for (std::string_view key : kNameMembers) {
    auto name = json::get_str(base, key);
    if (name) base[std::string(key)] = name_fn(*name);
  }
  if (c.entity_type == "PAGE") fix_page(base, c, workspace_id);
  make_private(base, c.entity_type);
}

constexpr store::CopyPolicy kPolicy{&fold, &finish};

}  // namespace

const store::CopyPolicy& copy_policy() {
  return kPolicy;
}

}  // namespace q7::sync::conflict

#include "support/sim_docs.h"

namespace q7::test {

SimDocs::SimDocs(SimNode& node) {
  std::weak_ptr<State> weak = state_;
  node.on("GET", "/v1/capabilities", [weak](const SimRequest&) {
    auto s = weak.lock();
    if (!s) return SimResponse::text(404, "");
    std::lock_guard lock(s->mutex);
    return SimResponse::json(200, kernel::json::dump(s->capabilities));
  });
  node.on("GET", "/v1/items/tree/{id}", [weak](const SimRequest& r) {
    auto s = weak.lock();
    if (!s) return SimResponse::text(404, "");
    std::lock_guard lock(s->mutex);
    auto it = s->trees.find(r.params.at("id"));
    if (it == s->trees.end()) return SimResponse::json(404, R"({"error":"ERR_NOT_FOUND"})");
    return SimResponse::json(200, kernel::json::dump(it->second));
  });
}

void SimDocs::set_capabilities(kernel::json::Json value) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = std::move(value);
}

void SimDocs::set_tree(std::string id, kernel::json::Json value) {
  std::lock_guard lock(state_->mutex);
  state_->trees[std::move(id)] = std::move(value);
}

}  // namespace q7::test
